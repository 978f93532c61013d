// The geometry of the proxies list: one header and a gap per shown group, and for an
// unfolded group its rows of cards with their gaps. Every row's height is known in
// advance, so offsets are exact prefix sums, the rows in view are found by binary search,
// and the pinned header and the fold jump need no layout of the rows in between.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/models/common.h"

namespace zup::views::proxies {

enum class RowKind { header, gap, cards };

struct ListRow {
  RowKind kind = RowKind::gap;
  int group = 0;       // index among the shown groups
  int firstProxy = 0;  // cards: index of the row's first proxy in the group
  int proxyCount = 0;  // cards: how many proxies the row holds (at most the column count)
  double y = 0;        // from the start of the content, after the top padding
  double height = 0;
};

struct PinnedHeader {
  int index = -1;   // the pinned group among the shown groups, -1 for none
  double push = 0;  // how far the next header pushes it up
};

class ListLayout {
 public:
  ListLayout() = default;
  ListLayout(const models::GroupList& groups, const std::set<std::string>& unfolded, std::int64_t columns,
             double headerHeight, double itemHeight);

  const std::vector<ListRow>& rows() const { return rows_; }
  const std::vector<double>& headerOffsets() const { return headerOffsets_; }
  // The sum of all row heights (without the list's own paddings).
  double extent() const { return extent_; }
  double headerHeight() const { return headerHeight_; }

  // The rows that meet [top, bottom): first index and one past the last.
  std::pair<int, int> visibleRows(double top, double bottom) const;
  // The header of the group over which the offset lies, pushed up by the next header.
  PinnedHeader pinnedHeader(double offset) const;
  // The header offset of the named group (the first group's when it is not shown).
  double groupOffset(const std::string& name) const;
  int groupIndex(const std::string& name) const;

 private:
  std::vector<ListRow> rows_;
  std::vector<double> rowEnds_;
  std::vector<double> headerOffsets_;
  std::vector<std::string> names_;
  double extent_ = 0;
  double headerHeight_ = 0;
};

// Where to jump so that [top, bottom) is in view, the way a header about to fold or unfold
// is brought in: nothing when it already is; else its top, or its bottom at the view's end
// with 24 to spare when that is nearer. Limited to [minExtent, maxExtent].
std::optional<double> scrollToMakeVisibleWithPadding(double viewport, double bottom, double position, double top,
                                                     double minExtent, double maxExtent);

}  // namespace zup::views::proxies

/*
 * Lays the list out once, in the constructor, as rows with running offsets, and answers later
 * questions from the stored arrays. A change of folding, columns or heights therefore needs a new
 * layout. The scroll helper stands apart: it works on plain extents and keeps no state.
 */
#include "client/views/proxies/list_layout.h"

#include <algorithm>
#include <cmath>

#include "client/common/collections.h"
#include "client/views/proxies/proxies_common.h"

namespace zup::views::proxies {

ListLayout::ListLayout(const models::GroupList& groups, const std::set<std::string>& unfolded, std::int64_t columns,
                       double headerHeight, double itemHeight)
    : headerHeight_(headerHeight) {
  // At least one column, because the card loop below advances by `cols` and would never end with
  // 0.
  const int cols = static_cast<int>(std::max<std::int64_t>(1, columns));
  double y = 0;
  auto add = [&](RowKind kind, int group, int first, int count, double h) {
    rows_.push_back({.kind = kind, .group = group, .firstProxy = first, .proxyCount = count, .y = y, .height = h});
    y += h;
    rowEnds_.push_back(y);
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const models::Group& group = groups[g];
    const int gi = static_cast<int>(g);
    names_.push_back(group.name());
    headerOffsets_.push_back(y);
    add(RowKind::header, gi, 0, 0, headerHeight);
    add(RowKind::gap, gi, 0, 0, kProxiesSpacing);
    if (!unfolded.contains(group.name())) continue;
    const int n = static_cast<int>(group.all().size());
    // 100 proxies in 3 columns give 34 rows; the last starts at 99 and holds min(3, 100 - 99) = 1.
    for (int first = 0; first < n; first += cols) {
      if (first > 0) add(RowKind::gap, gi, 0, 0, kProxiesSpacing);
      add(RowKind::cards, gi, first, std::min(cols, n - first), itemHeight);
    }
    if (n > 0) add(RowKind::gap, gi, 0, 0, kProxiesSpacing);
  }
  extent_ = y;
}

// A row that ends exactly at top or starts exactly at bottom is left out. Both searches need ends
// and starts that never decrease, which holds as long as heights are not negative.
std::pair<int, int> ListLayout::visibleRows(double top, double bottom) const {
  if (rows_.empty() || bottom <= top) return {0, 0};
  // The first row that ends after top, through the first row that starts at or after bottom.
  const auto first = std::upper_bound(rowEnds_.begin(), rowEnds_.end(), top) - rowEnds_.begin();
  auto last = first;
  const auto byStart = std::lower_bound(rows_.begin() + first, rows_.end(), bottom,
                                        [](const ListRow& r, double b) { return r.y < b; });
  last = byStart - rows_.begin();
  return {static_cast<int>(first), static_cast<int>(std::max(first, last))};
}

PinnedHeader ListLayout::pinnedHeader(double offset) const {
  PinnedHeader out;
  out.index = common::findInterval(headerOffsets_, offset);
  if (out.index < 0) return out;
  const auto next = static_cast<std::size_t>(out.index) + 1;
  if (next < headerOffsets_.size()) {
    // With a header 70 high, a gap of 8 and the next header at 1000, the band starts at 922, so
    // offset 952 gives a push of 30.
    const double start = headerOffsets_[next] - headerHeight_ - kProxiesSpacing;
    if (start < offset && offset < headerOffsets_[next]) out.push = offset - start;
  }
  out.push = std::max(0.0, out.push);
  return out;
}

int ListLayout::groupIndex(const std::string& name) const {
  auto it = std::find(names_.begin(), names_.end(), name);
  return it == names_.end() ? -1 : static_cast<int>(it - names_.begin());
}

double ListLayout::groupOffset(const std::string& name) const {
  if (headerOffsets_.empty()) return 0;
  const int i = groupIndex(name);
  return headerOffsets_[static_cast<std::size_t>(std::max(0, i))];
}

std::optional<double> scrollToMakeVisibleWithPadding(double viewport, double bottom, double position, double top,
                                                     double minExtent, double maxExtent) {
  const double end = position + viewport;
  if (position <= top && bottom <= end) return std::nullopt;
  double target = top;
  if (bottom > position) {
    const double alternative = bottom - viewport + 24;
    // With a view of 600 at position 0, a header from 3120 to 3190 starts past the end, so the
    // target is 3190 - 600 + 24 = 2614.
    if (top >= end || std::abs(bottom - position) >= std::abs(end - top)) target = alternative;
  }
  // Content shorter than the view can put maxExtent below minExtent, and std::clamp is undefined
  // for such a range.
  return std::clamp(target, minExtent, std::max(minExtent, maxExtent));
}

}  // namespace zup::views::proxies

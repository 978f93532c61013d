#include "client/views/proxies/list_layout.h"

#include <string>

#include <gtest/gtest.h>

#include "client/views/proxies/proxies_common.h"

namespace zup::views::proxies {
namespace list_layout_test {

// Line heights that make every sum easy to check by hand.
const LineHeights kLines{.titleMedium = 24, .bodyMedium = 20, .bodySmall = 16, .labelSmall = 16};

models::GroupList MakeGroups(int groups, int perGroup) {
  models::GroupList out;
  for (int g = 0; g < groups; ++g) {
    models::ProxyList all;
    for (int p = 0; p < perGroup; ++p) all.push_back(models::Proxy({.name = "g" + std::to_string(g) + "p" + std::to_string(p)}));
    out.push_back(models::Group({.all = all, .name = "g" + std::to_string(g)}));
  }
  return out;
}

TEST(ProxiesMeasures, Heights) {
  // expand: 2M + 16 + S + 8 + 4 + L + 6; shrink drops L + 6; min has one name line.
  EXPECT_EQ(getItemHeight(enums::ProxyCardType::expand, kLines), 40 + 16 + 16 + 8 + 4 + 16 + 6);
  EXPECT_EQ(getItemHeight(enums::ProxyCardType::shrink, kLines), 40 + 16 + 16 + 8 + 4);
  EXPECT_EQ(getItemHeight(enums::ProxyCardType::min, kLines), 20 + 16 + 16 + 8 + 4);
  EXPECT_EQ(listHeaderHeight(kLines), 24 + 20 + 4 + 20 + 2);
}

TEST(ProxiesMeasures, ScrollToSelectedOffset) {
  const models::ProxyList shown = MakeGroups(1, 7)[0].all();
  struct Case {
    std::string selected;
    std::int64_t columns;
    double want;
  };
  const Case cases[] = {
      {"g0p0", 2, -8},           // the first row
      {"missing", 2, -8},        // not shown: as the first row
      {"", 3, -8},               // nothing selected
      {"g0p1", 2, -8},           // still the first row
      {"g0p5", 2, 2 * 100 + 8},  // row 2: two rows and one spacing
      {"g0p6", 3, 2 * 100 + 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getScrollToSelectedOffset(shown, c.selected, c.columns, 100), c.want) << c.selected << " " << c.columns;
  }
}

// 50 unfolded groups of 100 proxies in 3 columns: every offset is the exact prefix sum, and
// the rows in view come from a binary search that agrees with a walk over all rows.
TEST(ProxiesListLayout, ExactOffsetsFor5000Proxies) {
  const models::GroupList groups = MakeGroups(50, 100);
  std::set<std::string> unfolded;
  for (const auto& g : groups) unfolded.insert(g.name());
  const double header = listHeaderHeight(kLines);
  const double item = getItemHeight(enums::ProxyCardType::expand, kLines);
  const ListLayout layout(groups, unfolded, 3, header, item);

  // Per group: header, gap, 34 card rows with 33 gaps between them, one gap after.
  const double perGroup = header + 8 + 34 * item + 33 * 8 + 8;
  ASSERT_EQ(layout.headerOffsets().size(), 50u);
  for (int g = 0; g < 50; ++g) EXPECT_DOUBLE_EQ(layout.headerOffsets()[g], g * perGroup) << g;
  EXPECT_DOUBLE_EQ(layout.extent(), 50 * perGroup);
  // The last row of a group holds the one proxy left over.
  int cardRows = 0;
  for (const ListRow& r : layout.rows()) cardRows += r.kind == RowKind::cards;
  EXPECT_EQ(cardRows, 50 * 34);

  for (double top : {0.0, 1.0, perGroup - 1, 12345.5, 20 * perGroup + 3, layout.extent() - 10}) {
    const double bottom = top + 700;
    int wantFirst = -1, wantLast = -1;
    for (std::size_t i = 0; i < layout.rows().size(); ++i) {
      const ListRow& r = layout.rows()[i];
      if (r.y + r.height > top && r.y < bottom) {
        if (wantFirst < 0) wantFirst = static_cast<int>(i);
        wantLast = static_cast<int>(i) + 1;
      }
    }
    const auto [first, last] = layout.visibleRows(top, bottom);
    EXPECT_EQ(first, wantFirst) << top;
    EXPECT_EQ(last, wantLast) << top;
  }
}

// The header of the group under the offset is pinned; within the last header height plus
// one gap before the next header it is pushed up by the distance into that band, and from
// the next header's offset on the next group is pinned.
TEST(ProxiesListLayout, PinnedHeaderPush) {
  const models::GroupList groups = MakeGroups(50, 100);
  std::set<std::string> unfolded;
  for (const auto& g : groups) unfolded.insert(g.name());
  const double header = listHeaderHeight(kLines);
  const ListLayout layout(groups, unfolded, 2, header, 100);
  const double next = layout.headerOffsets()[31];
  const double start = next - header - 8;
  struct Case {
    double offset;
    int index;
    double push;
  };
  const Case cases[] = {
      {-1, -1, 0},
      {0, 0, 0},
      {start, 30, 0},               // the band is open at its start
      {start + 0.5, 30, 0.5},
      {start + 30, 30, 30},
      {next - 0.25, 30, header + 8 - 0.25},
      {next, 31, 0},                // the next group takes over
      {layout.headerOffsets()[49] + 5000, 49, 0},  // the last group is never pushed
  };
  for (const auto& c : cases) {
    const PinnedHeader p = layout.pinnedHeader(c.offset);
    EXPECT_EQ(p.index, c.index) << c.offset;
    EXPECT_DOUBLE_EQ(p.push, c.push) << c.offset;
  }
}

// Folded groups hold only headers and gaps; a header below the view is brought in with its
// bottom 24 above the view's end, one above the view with its top at the view's top, one in
// view stays.
TEST(ProxiesListLayout, FoldJump) {
  const models::GroupList groups = MakeGroups(50, 100);
  const double header = listHeaderHeight(kLines);
  const ListLayout layout(groups, {}, 2, header, 100);
  ASSERT_EQ(layout.rows().size(), 100u);
  EXPECT_DOUBLE_EQ(layout.extent(), 50 * (header + 8));
  const double viewport = 600;
  const double maxExtent = layout.extent() + 32 - viewport;
  const double top40 = layout.groupOffset("g40");
  EXPECT_DOUBLE_EQ(top40, 40 * (header + 8));

  auto below = scrollToMakeVisibleWithPadding(viewport, top40 + header, 0, top40, 0, maxExtent);
  ASSERT_TRUE(below);
  EXPECT_DOUBLE_EQ(*below, top40 + header - viewport + 24);

  const double top2 = layout.groupOffset("g2");
  auto above = scrollToMakeVisibleWithPadding(viewport, top2 + header, top40, top2, 0, maxExtent);
  ASSERT_TRUE(above);
  EXPECT_DOUBLE_EQ(*above, top2);

  EXPECT_FALSE(scrollToMakeVisibleWithPadding(viewport, top2 + header, 0, top2, 0, maxExtent));
  // Limited to the extents.
  const double top49 = layout.groupOffset("g49");
  auto last = scrollToMakeVisibleWithPadding(viewport, top49 + header, 0, top49, 0, maxExtent);
  ASSERT_TRUE(last);
  EXPECT_LE(*last, maxExtent);
  // An unknown name is the first group.
  EXPECT_EQ(layout.groupOffset("nope"), 0);
  EXPECT_EQ(layout.groupIndex("g7"), 7);
}

}  // namespace list_layout_test
}  // namespace zup::views::proxies

/*
 * Checks the grid arithmetic without items or a window. One test runs placeGrid over a table of
 * columns, spacings and child counts and compares offsets, sizes and the wanted height; the other
 * gives gridOrigin bare column heights to pin down ties, tolerance and spans.
 */
#include "client/widgets/display/grid_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zup::display {
namespace {

struct GridCase {
  std::string name;
  int columns;
  double mainSpacing, crossSpacing, width;
  std::vector<GridChildSpec> children;
  std::vector<QPointF> offsets;
  std::vector<QSizeF> sizes;
  double wantedHeight;
};

// In the spacing case the pitch is (190 + 10) / 2 = 100, so the first two tiles are 90 and 190
// tall and raise the columns to 100 and 200. The third goes to column 0 at 100 and ends the column
// at 200, which less the spacing of 10 gives 190.
TEST(GridPlacement, Table) {
  const std::vector<GridCase> cases = {
      {"span 1, 1, 2 in 2 columns: a row of two, then the wide one",
       2, 0, 0, 200, {{1, 1}, {1, 1}, {2, 1}},
       {{0, 0}, {100, 0}, {0, 100}}, {{100, 100}, {100, 100}, {200, 100}}, 200},
      {"span 2 after span 1 in 3 columns takes columns 1 and 2 of the first row",
       3, 0, 0, 300, {{1, 1}, {2, 1}},
       {{0, 0}, {100, 0}}, {{100, 100}, {200, 100}}, 100},
      {"a span beyond the column count is cut to it",
       2, 0, 0, 200, {{5, 1}},
       {{0, 0}}, {{200, 100}}, 100},
      {"spacings: pitch is (W + cross) / n, cells as tall as the pitch less the main spacing",
       2, 10, 10, 190, {{1, 1}, {1, 2}, {1, 1}},
       {{0, 0}, {100, 0}, {0, 100}}, {{90, 90}, {90, 190}, {90, 90}}, 190},
      {"no counts: one column, natural height",
       2, 0, 0, 200, {{std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}},
       {{0, 0}, {100, 0}}, {{100, 50}, {100, 50}}, 50},
      {"no children: height is 0 less the main spacing",
       3, 8, 8, 300, {}, {}, {}, -8},
  };
  for (const GridCase& c : cases) {
    // The natural height of 50 differs from the 100 of a square cell in the case without counts,
    // so a mix-up of the two would show.
    const GridResult r = placeGrid(c.columns, c.mainSpacing, c.crossSpacing, c.width, c.children,
                                   [](std::size_t, double) { return 50.0; });
    // Stops here on a wrong count, before the loop indexes past the end.
    ASSERT_EQ(r.children.size(), c.offsets.size()) << c.name;
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_DOUBLE_EQ(r.children[i].offset.x(), c.offsets[i].x()) << c.name << " child " << i;
      EXPECT_DOUBLE_EQ(r.children[i].offset.y(), c.offsets[i].y()) << c.name << " child " << i;
      EXPECT_DOUBLE_EQ(r.children[i].width, c.sizes[i].width()) << c.name << " child " << i;
      EXPECT_DOUBLE_EQ(r.children[i].height, c.sizes[i].height()) << c.name << " child " << i;
    }
    EXPECT_DOUBLE_EQ(r.wantedHeight, c.wantedHeight) << c.name;
  }
}

TEST(GridPlacement, OriginTolerance) {
  struct Case {
    std::vector<double> heights;
    int span;
    GridOrigin want;
  };
  // In the last case height 0 fits no two neighbours, 100 first gives column 0, and 50 then
  // replaces it with columns 2 and 3.
  const Case cases[] = {
      // Heights within 2.0000000001 are level: the leftmost wins.
      {{10, 8.5, 9}, 1, {0, 10}},
      {{10, 7.9, 9}, 1, {1, 7.9}},
      {{0, 0, 0}, 3, {0, 0}},
      // A run may pass over a column a little higher than its start.
      {{5, 6.9, 0}, 2, {0, 5}},
      // The lowest place that fits two columns.
      {{0, 100, 0, 0}, 2, {2, 0}},
      {{0, 100, 0, 50}, 2, {2, 50}},
  };
  for (const Case& c : cases) {
    const GridOrigin got = gridOrigin(c.heights, c.span);
    EXPECT_EQ(got.column, c.want.column) << ::testing::PrintToString(c.heights) << " span " << c.span;
    EXPECT_DOUBLE_EQ(got.offset, c.want.offset) << ::testing::PrintToString(c.heights) << " span " << c.span;
  }
}

}  // namespace
}  // namespace zup::display

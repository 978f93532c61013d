#include "client/widgets/super_grid/super_grid_layout.h"

#include <cmath>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "client/common/debouncer.h"
#include "client/testing/fake_clock.h"
#include "client/widgets/super_grid/super_grid_items.h"

namespace zup::supergrid {
namespace {

std::string describe(const std::vector<Point>& ps) {
  std::string out;
  for (const Point& p : ps) out += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
  return out;
}

TEST(SuperGridLayout, SkylinePlacesHighestThenLeftmost) {
  struct Case {
    const char* name;
    std::vector<Size> sizes;
    double width;
    std::vector<Point> want;
  };
  // Grid 300 wide, spacing 10: two half tiles share a row, a full one goes below.
  const Case cases[] = {
      {"two halves then a full row", {{145, 80}, {145, 80}, {300, 50}}, 300, {{0, 0}, {155, 0}, {0, 90}}},
      {"narrow after tall fills the lower gap on the right",
       {{145, 176}, {145, 80}, {145, 80}},
       300,
       {{0, 0}, {155, 0}, {155, 90}}},
      // A gap of 143.5 takes a tile of 145: less than the tolerance short.
      {"gap within the tolerance counts as wide enough", {{146.5, 80}, {145, 80}}, 300, {{0, 0}, {156.5, 0}}},
      {"gap short by more than the tolerance goes below", {{148, 80}, {145, 80}}, 300, {{0, 0}, {0, 90}}},
      // The first tile is tall, the second fills the right; the third goes under the second,
      // left of nothing taller, and a fourth, full-width one below everything.
      {"full width after mixed heights goes below the tallest",
       {{145, 176}, {145, 80}, {145, 80}, {300, 40}},
       300,
       {{0, 0}, {155, 0}, {155, 90}, {0, 186}}},
      {"a tile left of earlier tiles", {{93, 80}, {93, 30}, {93, 80}, {93, 20}}, 300,
       {{0, 0}, {103, 0}, {206, 0}, {103, 40}}},
      {"empty", {}, 300, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(c.sizes.size()); ++i) order.push_back(i);
    auto got = skylineLayout(c.sizes, order, c.width, 10000, 10, 10);
    EXPECT_EQ(got, c.want) << c.name << ": " << describe(got);
  }
}

TEST(SuperGridLayout, LayoutFollowsTheOrder) {
  // Item 1 first: it takes the top-left, item 0 goes right of it.
  std::vector<Size> sizes{{145, 80}, {145, 40}, {300, 20}};
  auto got = skylineLayout(sizes, {1, 0, 2}, 300, 10000, 10, 10);
  EXPECT_EQ(got, (std::vector<Point>{{0, 0}, {155, 0}, {0, 90}})) << describe(got);
}

TEST(SuperGridLayout, MoveInOrder) {
  struct Case {
    std::vector<int> order;
    int dragged, from, to;
    std::vector<int> want;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4}, 3, 3, 1, {0, 3, 1, 2, 4}},  // towards the start: the others shift right
      {{0, 1, 2, 3, 4}, 1, 1, 3, {0, 2, 3, 1, 4}},  // towards the end: the others shift left
      {{0, 1, 2, 3}, 0, 0, 3, {1, 2, 3, 0}},
      {{0, 1, 2, 3}, 3, 3, 0, {3, 0, 1, 2}},
      {{1, 0, 2}, 0, 1, 1, {1, 0, 2}},  // same place: unchanged
      {{0, 1, 2}, 2, 2, 7, {0, 1, 2}},  // out of range: unchanged
      // A second hover starts from the tentative order of the first.
      {{0, 3, 1, 2, 4}, 3, 1, 4, {0, 1, 2, 4, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(moveInOrder(c.order, c.dragged, c.from, c.to), c.want)
        << c.dragged << " from " << c.from << " to " << c.to;
  }
}

TEST(SuperGridLayout, MoveItemAfterDrop) {
  using V = std::vector<std::string>;
  EXPECT_EQ(moveItem(V{"a", "b", "c", "d"}, 0, 2), (V{"b", "c", "a", "d"}));
  EXPECT_EQ(moveItem(V{"a", "b", "c", "d"}, 3, 0), (V{"d", "a", "b", "c"}));
  // A drop without hover: the target is the dragged index, the list stays equal.
  EXPECT_EQ(moveItem(V{"a", "b", "c"}, 1, 1), (V{"a", "b", "c"}));
  EXPECT_EQ(moveItem(V{"a"}, 0, 5), (V{"a"}));
}

TEST(SuperGridLayout, DropSpringIsUnderdampedAndSettles) {
  Spring s;
  EXPECT_TRUE(s.underdamped());
  EXPECT_DOUBLE_EQ(s.x(0), 0);
  EXPECT_NEAR(s.dx(0), 0, 1e-12);
  // First overshoot at pi / omega_d with 1 + exp(-5 t).
  const double peak = M_PI / std::sqrt(75.0);
  EXPECT_NEAR(s.x(peak), 1 + std::exp(-5 * peak), 1e-9);
  EXPECT_NEAR(s.dx(peak), 0, 1e-9);
  EXPECT_FALSE(s.isDone(0.05));
  EXPECT_TRUE(s.isDone(3.0));
  EXPECT_NEAR(s.x(3.0), 1, 1e-5);
  // The numeric slope matches the closed form.
  const double t = 0.2, h = 1e-6;
  EXPECT_NEAR((s.x(t + h) - s.x(t - h)) / (2 * h), s.dx(t), 1e-5);
  Spring over(1, 100, 30), critical(1, 100, 20);
  EXPECT_FALSE(over.underdamped());
  for (const Spring* sp : {&over, &critical}) {
    EXPECT_NEAR(sp->x(0), 0, 1e-12);
    EXPECT_NEAR(sp->dx(0), 0, 1e-9);
    EXPECT_NEAR(sp->x(5), 1, 1e-4);
  }

  // Stepped by frames it ends exactly at 1 and says so once.
  DropSpring drop;
  int finished = 0;
  QObject::connect(&drop, &DropSpring::finished, [&] { ++finished; });
  drop.start();
  double highest = 0;
  for (int i = 0; i < 600 && drop.running(); ++i) {
    drop.advance(1.0 / 60);
    highest = std::max(highest, drop.value());
  }
  EXPECT_FALSE(drop.running());
  EXPECT_EQ(drop.value(), 1);
  EXPECT_EQ(finished, 1);
  EXPECT_GT(highest, 1.1) << "the underdamped spring overshoots";
}

TEST(SuperGridLayout, HoverDebounceKeepsTheLastEntryAndDropsOnCancel) {
  testing::ScopedFakeClock clock;
  std::vector<int> fired;
  HoverDebounce hover;
  QObject::connect(&hover, &HoverDebounce::fired, [&](int i) { fired.push_back(i); });
  // Several tiles within 300 ms: one reorder, for the last entered, 300 ms after it.
  hover.call(1);
  clock->advance(common::Milliseconds(200));
  hover.call(2);
  clock->advance(common::Milliseconds(299));
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(hover.pending());
  clock->advance(common::Milliseconds(1));
  EXPECT_EQ(fired, std::vector<int>{2});
  EXPECT_FALSE(hover.pending());
  // Ending the drag within the delay drops the pending reorder.
  hover.call(3);
  clock->advance(common::Milliseconds(100));
  hover.cancel();
  clock->advance(common::Milliseconds(1000));
  EXPECT_EQ(fired, std::vector<int>{2});
  // A grid that goes away takes its pending hover with it.
  {
    HoverDebounce gone;
    gone.call(4);
  }
  EXPECT_FALSE(common::debouncer().isPending(enums::FunctionTag::handleWill));
}

}  // namespace
}  // namespace zup::supergrid

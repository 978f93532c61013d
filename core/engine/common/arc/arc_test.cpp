#include "core/engine/common/arc/arc.h"

#include <gtest/gtest.h>

#include <string>

namespace engine::common::arc {
namespace {

using Shape = ARC<std::string, int>::Shape;
const SystemTime kExp = SystemTime(std::chrono::seconds(100));

TEST(ARC, AdaptiveWalk) {
  ARC<std::string, int> c(WithSize(2));
  c.SetWithExpire("a", 1, kExp);
  c.SetWithExpire("b", 2, kExp);
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  EXPECT_STREQ(c.WhereForTesting("a"), "t2");
  c.SetWithExpire("c", 3, kExp);  // T1 (b) is longer than p = 0: b becomes a ghost
  EXPECT_STREQ(c.WhereForTesting("b"), "b1");
  EXPECT_EQ(c.ShapeForTesting(), (Shape{0, 1, 1, 1, 0}));
  EXPECT_EQ(c.Len(), 2);

  // A ghost hit misses, raises p and demotes T2's back (a) to B2.
  EXPECT_EQ(c.Get("b"), std::make_pair(0, false));
  EXPECT_EQ(c.ShapeForTesting(), (Shape{1, 1, 0, 1, 1}));
  EXPECT_STREQ(c.WhereForTesting("b"), "t2");
  EXPECT_STREQ(c.WhereForTesting("a"), "b2");
  EXPECT_EQ(c.Len(), 1);

  // Giving the ghost in T2 a value needs no further replacement.
  c.SetWithExpire("b", 20, kExp);
  EXPECT_EQ(c.ShapeForTesting(), (Shape{1, 1, 0, 1, 1}));
  EXPECT_EQ(c.Get("b"), std::make_pair(20, true));
  EXPECT_EQ(c.Len(), 2);

  // Storing a B2 ghost brings it back into T2 and lowers p.
  c.SetWithExpire("a", 10, kExp);
  EXPECT_STREQ(c.WhereForTesting("a"), "t2");
  EXPECT_EQ(c.ShapeForTesting().p, 0);
  EXPECT_EQ(c.Get("a"), std::make_pair(10, true));
  EXPECT_LE(c.Len(), 2);
}

TEST(ARC, LenNeverExceedsCapacityAndExpiryIsIgnored) {
  ARC<std::string, int> c(WithSize(8));
  for (int i = 0; i < 200; i++) {
    c.SetWithExpire(std::to_string(i % 23), i, kExp);
    if (i % 3 == 0) c.Get(std::to_string(i % 7));
    ASSERT_LE(c.Len(), 8) << i;
    auto s = c.ShapeForTesting();
    ASSERT_LE(s.t1 + s.t2, 8) << i;
    ASSERT_LE(s.t1 + s.b1 + s.t2 + s.b2, 16) << i;
  }
  // An expiry long past is still returned.
  c.SetWithExpire("old", 1, SystemTime(std::chrono::seconds(1)));
  auto [v, exp, ok] = c.GetWithExpire("old");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, SystemTime(std::chrono::seconds(1)));
}

TEST(ARC, ClearKeepsCapacity) {
  ARC<std::string, int> c(WithSize(2));
  c.SetWithExpire("a", 1, kExp);
  c.SetWithExpire("b", 2, kExp);
  c.Get("a");
  c.SetWithExpire("c", 3, kExp);
  c.Get("b");
  ASSERT_EQ(c.ShapeForTesting().p, 1);
  c.Clear();
  EXPECT_EQ(c.ShapeForTesting(), (Shape{0, 0, 0, 0, 0}));
  EXPECT_EQ(c.Len(), 0);
  for (int i = 0; i < 10; i++) c.SetWithExpire(std::to_string(i), i, kExp);
  EXPECT_EQ(c.Len(), 2);
}

TEST(ARC, CapacityBelowOneHoldsOne) {
  ARC<std::string, int> c(WithSize(0));
  for (int i = 0; i < 10; i++) c.SetWithExpire(std::to_string(i), i, kExp);
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Get("9"), std::make_pair(9, true));
}

}  // namespace
}  // namespace engine::common::arc

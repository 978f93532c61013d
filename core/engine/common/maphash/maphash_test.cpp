#include "core/engine/common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace engine::common::maphash {
namespace {

TEST(MapHash, SeedsAreRandomAndNonZero) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 64; i++) {
    uint64_t s = MakeSeed();
    EXPECT_NE(s, 0u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(MapHash, AgreesWithEqualityAndDependsOnSeed) {
  const uint64_t a = 0x1234, b = 0x9876;
  std::string s1 = "example.com", s2 = "example.com";
  EXPECT_EQ(Comparable(a, s1), Comparable(a, s2));
  EXPECT_EQ(Comparable(a, s1), Comparable(a, std::string_view(s2)));
  EXPECT_NE(Comparable(a, s1), Comparable(b, s1));
  EXPECT_NE(Comparable(a, std::string("a")), Comparable(a, std::string("b")));
  EXPECT_EQ(Comparable(a, uint16_t{80}), Uint64(a, 80));
  // The integer 0 is the folds of the seed itself.
  EXPECT_EQ(Uint64(a, 0), Fold(Fold(a, 0x2d358dccaa6c78a5ULL), 0x8bb84b93962eacc9ULL));
}

TEST(MapHash, LowAndHighBitsSpread) {
  // The low 7 bits choose a tag and the rest the bucket: both must vary across keys.
  std::set<uint64_t> low, high;
  uint64_t seed = MakeSeed();
  for (int i = 0; i < 1000; i++) {
    uint64_t h = Comparable(seed, std::to_string(i));
    low.insert(h & 0x7f);
    high.insert((h >> 7) & 0x3f);
    uint64_t hi = Comparable(seed, static_cast<uint32_t>(i));
    low.insert(hi & 0x7f);
  }
  EXPECT_EQ(low.size(), 128u);
  EXPECT_EQ(high.size(), 64u);
}

}  // namespace
}  // namespace engine::common::maphash

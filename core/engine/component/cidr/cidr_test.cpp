/*
 * Checks the range set against fixed prefixes with known bounds, then against random IPv4
 * prefixes, address by address, with Prefix::Contains as the reference. Both tests add, merge and
 * then query, the order the set needs.
 */
#include "core/engine/component/cidr/cidr.h"

#include <gtest/gtest.h>

#include <random>

namespace engine::component::cidr {
namespace {

TEST(IpCidrSet, MergeAndContain) {
  IpCidrSet s;
  EXPECT_TRUE(s.AddIpCidrForString("192.0.2.128/25"));
  EXPECT_TRUE(s.AddIpCidrForString("192.0.2.0/25"));
  // The host bits are masked off, so the range starts at .0 and not at .7.
  EXPECT_TRUE(s.AddIpCidrForString("198.51.100.7/24"));
  EXPECT_TRUE(s.AddIpCidrForString("2001:db8::/32"));
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.1"));
  EXPECT_FALSE(s.AddIpCidrForString("fe80::1%eth0/64"));
  EXPECT_TRUE(s.Merge());
  // Four prefixes were accepted; the two /25 halves touch at .127 and .128 and join, which leaves
  // three ranges.
  ASSERT_EQ(s.Ranges().size(), 3u);
  EXPECT_EQ(s.Ranges()[0].from.String(), "192.0.2.0");
  EXPECT_EQ(s.Ranges()[0].to.String(), "192.0.2.255");
  EXPECT_EQ(s.Ranges()[1].from.String(), "198.51.100.0");
  EXPECT_EQ(s.Ranges()[1].to.String(), "198.51.100.255");
  EXPECT_TRUE(s.IsContain(IP::MustParse("192.0.2.200")));
  EXPECT_FALSE(s.IsContain(IP::MustParse("192.0.3.0")));
  EXPECT_FALSE(s.IsContain(IP::MustParse("::ffff:192.0.2.1")));  // mapped form is IPv6 here
  EXPECT_TRUE(s.IsContain(IP::MustParse("2001:db8:1::1%eth0")));
  EXPECT_FALSE(s.IsContain(IP::MustParse("2001:db9::")));
  IpCidrSet empty;
  EXPECT_FALSE(empty.MatchIp(IP::V4(1, 1, 1, 1)));
}

// Random prefixes in a small IPv4 space against a brute-force reference.
TEST(IpCidrSet, AgreesWithBruteForce) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    IpCidrSet s;
    std::vector<Prefix> added;
    int n = 1 + rng() % 30;
    for (int i = 0; i < n; i++) {
      Prefix p(IP::V4(10, 0, rng() % 4, rng() % 256), 22 + rng() % 11);
      added.push_back(p);
      EXPECT_TRUE(s.AddIpCidr(p));
    }
    EXPECT_TRUE(s.Merge());
    for (size_t k = 1; k < s.Ranges().size(); k++) {
      EXPECT_LT(s.Ranges()[k - 1].to.Next(), s.Ranges()[k].from);  // disjoint, not touching
    }
    for (int c = 0; c < 4; c++) {
      for (int d = 0; d < 256; d++) {
        IP ip = IP::V4(10, 0, c, d);
        bool want = false;
        for (const auto& p : added) want = want || p.Contains(ip);
        EXPECT_EQ(s.IsContain(ip), want) << ip.String();
      }
    }
  }
}

}  // namespace
}  // namespace engine::component::cidr

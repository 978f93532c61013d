/*
 * Pins down the text forms, classification and arithmetic of the address types, mostly through
 * tables of inputs and expected results. Each row is parsed or split; an accepted row must produce
 * the expected text, while a rejected address row only has to come back empty and a rejected
 * host-and-port row must carry its exact error message. The tests share no state, so they can run
 * in any order.
 */
#include "core/engine/common/netip/netip.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(NetIP, ParseAndText) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view text;
    int bits;
  };
  const Case cases[] = {
      {"1.2.3.4", true, "1.2.3.4", 32},
      {"0.0.0.0", true, "0.0.0.0", 32},
      {"255.255.255.255", true, "255.255.255.255", 32},
      {"10.0.100.9", true, "10.0.100.9", 32},
      {"192.168.20.201", true, "192.168.20.201", 32},
      {"01.2.3.4", false, "", 0},
      {"1.2.3", false, "", 0},
      {"1.2.3.256", false, "", 0},
      {"1.2.3.4.", false, "", 0},
      {"::1", true, "::1", 128},
      {"0:0:0:0:0:0:0:1", true, "::1", 128},
      {"2001:DB8::0:1", true, "2001:db8::1", 128},
      {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4", 128},
      {"::ffff:01.2.3.4", false, "", 0},
      {"fe80::1%eth0", true, "fe80::1%eth0", 128},
      {"fe80::1%", false, "", 0},
      {"1.2.3.4%eth0", false, "", 0},
      {"", false, "", 0},
      {"example.com", false, "", 0},
      {":::", false, "", 0},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    // Fatal on a mismatch, because the checks below dereference the optional; the remaining rows
    // are then not run.
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(ip->String(), c.text) << c.in;
    EXPECT_EQ(ip->BitLen(), c.bits) << c.in;
    EXPECT_EQ(IP::Parse(ip->String()), ip) << c.in;  // the text form parses back
  }
  EXPECT_EQ(IP().String(), "invalid IP");
  EXPECT_EQ(IP::MustParse("::1").StringExpanded(), "0000:0000:0000:0000:0000:0000:0000:0001");
}

TEST(NetIP, MappedAndProperties) {
  IP mapped = IP::MustParse("::ffff:1.2.3.4");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IP::V4(1, 2, 3, 4));
  // Equality includes the stored family, so a mapped address and its plain IPv4 form stay
  // different values, also as hash keys, until Unmap is applied.
  EXPECT_NE(mapped, IP::V4(1, 2, 3, 4));
  EXPECT_EQ(IP::V4(1, 2, 3, 4).Unmap(), IP::V4(1, 2, 3, 4));
  EXPECT_TRUE(IP::MustParse("10.1.2.3").IsPrivate());
  EXPECT_TRUE(IP::MustParse("172.31.0.1").IsPrivate());
  EXPECT_FALSE(IP::MustParse("172.32.0.1").IsPrivate());
  EXPECT_TRUE(IP::MustParse("fd00::1").IsPrivate());
  EXPECT_TRUE(IP::MustParse("127.0.0.2").IsLoopback());
  EXPECT_TRUE(IP::MustParse("::").IsUnspecified());
  EXPECT_TRUE(IP::MustParse("fe80::1").IsLinkLocalUnicast());
  EXPECT_TRUE(IP::MustParse("224.0.0.1").IsMulticast());
  EXPECT_EQ(IP::MustParse("1.2.3.255").Next(), IP::V4(1, 2, 4, 0));
  EXPECT_FALSE(IP::MustParse("255.255.255.255").Next().IsValid());
  EXPECT_EQ(IP::MustParse("::1").Prev(), IP::MustParse("::"));
  EXPECT_LT(IP::V4(1, 2, 3, 4), IP::V4(1, 2, 3, 5));
  EXPECT_LT(IP::V4(255, 2, 3, 4), IP::MustParse("::"));  // IPv4 sorts before IPv6
  EXPECT_NE(IP::MustParse("fe80::1%a"), IP::MustParse("fe80::1%b"));
}

TEST(NetIP, AddrPortAndPrefix) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view text;
  };
  // Brackets are required around IPv6 and refused around IPv4. 65536 is one past the largest
  // 16-bit port, and an empty port is an error rather than 0.
  const Case addrs[] = {
      {"1.2.3.4:80", true, "1.2.3.4:80"},
      {"[::1]:443", true, "[::1]:443"},
      {"[fe80::1%eth0]:53", true, "[fe80::1%eth0]:53"},
      {"::1:443", false, ""},
      {"[1.2.3.4]:80", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:", false, ""},
      {"1.2.3.4", false, ""},
  };
  for (const auto& c : addrs) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_EQ(ap.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(ap->String(), c.text) << c.in;
    }
  }
  const Case prefixes[] = {
      {"10.0.0.0/8", true, "10.0.0.0/8"},
      {"10.1.2.3/8", true, "10.1.2.3/8"},
      {"::/0", true, "::/0"},
      {"1.2.3.4/33", false, ""},
      {"1.2.3.4/08", false, ""},
      {"1.2.3.4", false, ""},
  };
  for (const auto& c : prefixes) {
    auto p = Prefix::Parse(c.in);
    ASSERT_EQ(p.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(p->String(), c.text) << c.in;
    }
  }
  auto p = *Prefix::Parse("10.1.2.3/12");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/12");
  EXPECT_TRUE(p.Contains(IP::V4(10, 15, 255, 255)));
  EXPECT_FALSE(p.Contains(IP::V4(10, 16, 0, 0)));
  // A mapped address counts as IPv6 here, so it must be unmapped before it can match an IPv4
  // prefix.
  EXPECT_FALSE(p.Contains(IP::MustParse("::ffff:10.1.2.3")));
  EXPECT_TRUE(Prefix::Parse("2001:db8::/32")->Contains(IP::MustParse("2001:db8:ffff::1")));
  EXPECT_TRUE(p.Overlaps(*Prefix::Parse("10.8.0.0/16")));
  EXPECT_FALSE(p.Overlaps(*Prefix::Parse("11.0.0.0/8")));
}

TEST(NetIP, SplitJoinHostPort) {
  struct Case {
    std::string_view in, host, port, err;
  };
  // Splitting looks only at the punctuation: the port may be a word such as http, the host may be
  // empty, and brackets are removed from the result.
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {":53", "", "53", ""},
      {"example.com:http", "example.com", "http", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1:443", "", "", "address [::1:443: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // A host containing colons gets brackets, without which the joined text could not be split
  // again.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "443"), "a.b:443");
  auto n = NetAddr::Parse("tcp", "[::1]:80");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->IsIP());
  EXPECT_EQ(n->String(), "[::1]:80");
  auto h = NetAddr::Parse("udp", "dns.google:853");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->IsHost());
  EXPECT_EQ(h->String(), "dns.google:853");
  EXPECT_EQ(NetAddr().String(), "<nil>");
}

}  // namespace
}  // namespace engine

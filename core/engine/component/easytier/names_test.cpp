/*
 * Pins down how overlay names are normalised, matched against a zone, looked up in both directions
 * and parsed from address text. The tests are independent of each other and need no network, since
 * the node list is built in place. Inputs vary in case, spacing and final dots to show that both
 * sides of a comparison are normalised.
 */
#include "core/engine/component/easytier/names.h"

#include <gtest/gtest.h>

namespace engine::component::easytier {
namespace {

TEST(EasyTierNames, Normalising) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  Alpha.Lab.  ", "alpha.lab"},
      {"alpha..", "alpha."},  // only one final dot goes
      {"ÄLPHA.Lab", "älpha.lab"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130: full mapping gives i + U+0307
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},                   // final sigma by context
      {"", ""},
  };
  for (const auto& tc : cases) {
    // Adds the input to a failure message, as the loop's cases share one source line.
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(NormalizeDNSName(tc.in), tc.want);
  }
  EXPECT_EQ(NormalizeZone("  "), "et.net");
  EXPECT_EQ(NormalizeZone("Lab."), "lab");
}

TEST(EasyTierNames, OverlayNamesAndMagicDNS) {
  EXPECT_EQ(OverlayNames("alpha", "lab"), (std::vector<std::string>{"alpha", "alpha.lab"}));
  // Once both are normalised the hostname already ends in ".lab", so no second name such as
  // "alpha.lab.lab" is made.
  EXPECT_EQ(OverlayNames("Alpha.LAB", "lab."), (std::vector<std::string>{"alpha.lab"}));
  EXPECT_EQ(OverlayNames("lab", "lab"), (std::vector<std::string>{"lab"}));
  // Ending in the zone's letters is not enough: without a dot before "lab" the host counts as
  // outside and gets the zone appended.
  EXPECT_EQ(OverlayNames("xlab", "lab"), (std::vector<std::string>{"xlab", "xlab.lab"}));
  EXPECT_TRUE(OverlayNames(" ", "lab").empty());
  EXPECT_EQ(OverlayNames("beta", ""), (std::vector<std::string>{"beta", "beta.et.net"}));
  EXPECT_TRUE(IsMagicDNS("lab", "lab"));
  EXPECT_TRUE(IsMagicDNS("X.Lab.", "lab"));
  EXPECT_FALSE(IsMagicDNS("xlab", "lab"));
  EXPECT_FALSE(IsMagicDNS("", "lab"));
}

TEST(EasyTierNames, Lookups) {
  // The order of the entries is part of the test: two nodes named alpha show that the first with
  // an address wins, and the nameless node stands before gamma with the same address.
  const std::vector<Node> nodes = {
      {"alpha", IP()},  // no address: never matches, even by name
      {"alpha", IP::MustParse("10.144.144.2")},
      {"alpha", IP::MustParse("10.144.144.3")},
      {"", IP::MustParse("10.144.144.4")},
      {"gamma", IP::MustParse("10.144.144.4")},
      {"v6", IP::MustParse("fd00::1")},
  };
  EXPECT_EQ(LookupOverlayHost("ALPHA.lab.", "lab", nodes), IP::MustParse("10.144.144.2"));
  EXPECT_EQ(LookupOverlayHost("alpha", "lab", nodes), IP::MustParse("10.144.144.2"));
  // The name matches, but the node holds an IPv6 address, which the forward lookup skips.
  EXPECT_FALSE(LookupOverlayHost("v6.lab", "lab", nodes));
  EXPECT_FALSE(LookupOverlayHost("", "lab", nodes));
  EXPECT_FALSE(LookupOverlayHost("delta.lab", "lab", nodes));
  EXPECT_EQ(LookupOverlayPTR(IP::MustParse("10.144.144.2"), "lab", nodes), "alpha.lab.");
  // A node without a hostname is passed over.
  EXPECT_EQ(LookupOverlayPTR(IP::MustParse("10.144.144.4"), "lab", nodes), "gamma.lab.");
  EXPECT_FALSE(LookupOverlayPTR(IP::MustParse("fd00::1"), "lab", nodes));
  EXPECT_FALSE(LookupOverlayPTR(IP::MustParse("10.144.144.9"), "lab", nodes));
}

TEST(EasyTierNames, Addresses) {
  // The prefix length goes but the host bits stay; a masked result would be 10.144.144.0.
  EXPECT_EQ(*ParseNodeIPv4(" 10.144.144.1/24 "), IP::MustParse("10.144.144.1"));
  EXPECT_EQ(*ParseNodeIPv4("10.144.144.1"), IP::MustParse("10.144.144.1"));
  EXPECT_EQ(*ParseNodeIPv4("::ffff:10.0.0.1"), IP::MustParse("10.0.0.1"));
  // Despite the function's name, an IPv6 address is accepted and comes back as IPv6.
  EXPECT_EQ(*ParseNodeIPv4("fd00::5/64"), IP::MustParse("fd00::5"));
  EXPECT_EQ(ParseNodeIPv4("  ").error().Message(), "easytier: empty overlay IPv4 address");
  EXPECT_FALSE(ParseNodeIPv4("10.0.0"));

  struct Case {
    std::string name;
    std::optional<IP> want;
  };
  // The refused names cover, in order, too few labels, too many, an octet above 255, an empty
  // label, a sign and a foreign suffix.
  const std::vector<Case> cases = {
      {"5.0.0.10.in-addr.arpa.", IP::MustParse("10.0.0.5")},
      {"5.0.0.10.IN-ADDR.ARPA", IP::MustParse("10.0.0.5")},
      {"0.0.10.in-addr.arpa.", std::nullopt},
      {"1.0.0.0.10.in-addr.arpa.", std::nullopt},
      {"256.0.0.10.in-addr.arpa.", std::nullopt},
      {"5..0.10.in-addr.arpa.", std::nullopt},
      {"-1.0.0.10.in-addr.arpa.", std::nullopt},
      {"5.0.0.10.ip6.arpa.", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ParsePTRIPv4(tc.name), tc.want);
  }
  // Byte by byte, 0x0A is 10, 0x90 is 144 twice, and 0x01 is 1.
  EXPECT_EQ(IPv4FromUint32(0x0A909001), IP::MustParse("10.144.144.1"));
}

}  // namespace
}  // namespace engine::component::easytier

// Matcher lists: plain patterns and prefixes with geo and rule-set references.

#include "core/engine/config/matchers.h"

#include <gtest/gtest.h>

#include "core/engine/config/testutil_test.h"

namespace engine::config::matchers_test {

using adapter::provider::RuleBehavior;

// One provider for each behaviour, plus a second domain one so that "d1,d2" can be seen to give
// two separate matchers. The classical one holds a domain rule and an address rule, so both
// parsers can use it.
RuleProviderMap TestProviders() {
  return config_test::Providers({{"d1", RuleBehavior::Domain, {"d1.test"}},
                                 {"d2", RuleBehavior::Domain, {"d2.test"}},
                                 {"ip", RuleBehavior::IPCIDR, {"10.9.0.0/16"}},
                                 {"cl", RuleBehavior::Classical, {"DOMAIN,cl.test", "IP-CIDR,10.8.0.0/16"}}});
}

TEST(EntryNames, BetweenFirstAndSecondColon) {
  using V = std::vector<std::string>;
  // The upper-case prefix makes no difference here: the function looks only for colons and commas,
  // and callers check the prefix.
  EXPECT_EQ(detail::EntryNames("GEOSITE:cn,private"), (V{"cn", "private"}));
  EXPECT_EQ(detail::EntryNames("geosite:a:b"), (V{"a"}));
  // Spaces around names are kept, so " a" and "a" would be different names.
  EXPECT_EQ(detail::EntryNames("rule-set: a,b "), (V{" a", "b "}));
}

TEST(ParseDomain, GeoAndRuleSetFirstThenOneDomainSet) {
  // The geo data has to be written before parsing, because a geosite matcher loads its list when
  // it is made.
  config_test::GeoHome().WriteGeoSite({{"x", {"x.test"}}, {"y", {"y.test"}}});
  auto providers = TestProviders();
  auto r = parseDomain({"a.example", "geosite:x", "Rule-Set:d1,d2", "b.example", "GEOSITE:y"}, nullptr, "sniffer.skip-domain",
                       providers);
  ASSERT_TRUE(r) << r.error().Message();
  // Five matchers: x, d1, d2 and y in list order, then one set for both plain patterns although
  // they stand apart in the input.
  ASSERT_EQ(r->size(), 5u);
  EXPECT_TRUE((*r)[0]->MatchDomain("www.x.test"));
  EXPECT_TRUE((*r)[1]->MatchDomain("d1.test"));
  // d1 and d2 came from one entry; this shows that they were not joined into one matcher.
  EXPECT_FALSE((*r)[1]->MatchDomain("d2.test"));
  EXPECT_TRUE((*r)[2]->MatchDomain("d2.test"));
  EXPECT_TRUE((*r)[3]->MatchDomain("y.test"));
  EXPECT_TRUE((*r)[4]->MatchDomain("a.example"));
  EXPECT_TRUE((*r)[4]->MatchDomain("b.example"));
  EXPECT_FALSE((*r)[4]->MatchDomain("c.example"));

  // A rule-set matcher asks the provider table of the moment: a provider gone matches nothing.
  config_test::Providers({});
  EXPECT_FALSE((*r)[1]->MatchDomain("d1.test"));
}

TEST(ParseDomain, BuilderAndEmptyLists) {
  config_test::GeoHome().WriteGeoSite({{"x", {"x.test"}}});
  // No entries means an empty result, not an error and not an empty set.
  EXPECT_TRUE(parseDomain({}, nullptr, "l", {})->empty());
  auto geo_only = parseDomain({"geosite:x"}, nullptr, "l", {});
  ASSERT_TRUE(geo_only) << geo_only.error().Message();
  // Without a plain pattern no set is added after the geo matcher.
  EXPECT_EQ(geo_only->size(), 1u);

  component::trie::DomainSetBuilder b;
  // A pattern inserted before the call has to end up in the same set as the parsed one, hence a
  // single matcher that answers for both.
  ASSERT_TRUE(b.Insert("given.test"));
  auto r = parseDomain({"+.own.test"}, &b, "l", {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0]->MatchDomain("given.test"));
  EXPECT_TRUE((*r)[0]->MatchDomain("x.own.test"));
}

TEST(ParseDomain, Errors) {
  config_test::GeoHome().WriteGeoSite({{"x", {"x.test"}}});
  auto providers = TestProviders();
  // The index in a message is the position in the whole list, so a reference after a plain pattern
  // reports [1]. The third case has two bad patterns and expects only the first, as parsing stops
  // there.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"ok.test", "rule-set:none"}, "dns.fake-ip-filter[1] \"rule-set:none\": not found rule-set: none"},
      {{"rule-set:ip"}, "dns.fake-ip-filter[0] \"rule-set:ip\": rule provider type error, expect domain,actual IPCIDR"},
      {{"a.test", "a..test", "b..test"}, "dns.fake-ip-filter[1]: invalid domain \"a..test\": label 2 is empty"},
  };
  for (const auto& [entries, want] : cases) {
    auto r = parseDomain(entries, nullptr, "dns.fake-ip-filter", providers);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
  auto geo = parseDomain({"geosite:\"none\""}, nullptr, "l", providers);
  ASSERT_FALSE(geo);
  // Only the start of the message is compared, which is the part parseDomain adds: label, index
  // and the entry with its inner quotes escaped. The rest comes from the geo code.
  EXPECT_TRUE(geo.error().Message().starts_with("l[0] \"geosite:\\\"none\\\"\": ")) << geo.error().Message();
  // A classical provider is taken (with a warning): it matches its domain rules.
  auto cl = parseDomain({"rule-set:cl"}, nullptr, "l", providers);
  ASSERT_TRUE(cl) << cl.error().Message();
  EXPECT_TRUE((*cl)[0]->MatchDomain("cl.test"));
}

TEST(ParseIPCIDR, MergedSetLastAndErrorsUnwrapped) {
  auto providers = TestProviders();
  auto r = parseIPCIDR({"10.1.0.0/16", "geoip:lan", "10.0.0.0/8", "rule-set:ip"}, nullptr, "sniffer.skip-dst-address",
                       providers);
  ASSERT_TRUE(r) << r.error().Message();
  // Three matchers: lan, the provider, then one set for both prefixes.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0]->MatchIp(IP::MustParse("192.168.1.1")));  // geoip lan
  EXPECT_FALSE((*r)[0]->MatchIp(IP::MustParse("8.8.8.8")));
  EXPECT_TRUE((*r)[1]->MatchIp(IP::MustParse("10.9.1.1")));
  EXPECT_FALSE((*r)[1]->MatchIp(IP::MustParse("10.1.1.1")));
  EXPECT_TRUE((*r)[2]->MatchIp(IP::MustParse("10.200.0.1")));
  EXPECT_TRUE((*r)[2]->MatchIp(IP::MustParse("10.1.0.1")));
  EXPECT_FALSE((*r)[2]->MatchIp(IP::MustParse("11.0.0.1")));

  auto missing = parseIPCIDR({"rule-set:none"}, nullptr, "l", providers);
  ASSERT_FALSE(missing);
  // Unlike parseDomain, the message carries no label, index or entry.
  EXPECT_EQ(missing.error().Message(), "not found rule-set: none");
  auto domain = parseIPCIDR({"rule-set:d1"}, nullptr, "l", providers);
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().Message(), "rule provider type error, expect ipcidr,actual Domain");
  // An IPv4 prefix has at most 32 bits, so /33 has to fail the call instead of being skipped.
  auto bad = parseIPCIDR({"10.0.0.0/33"}, nullptr, "l", providers);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(parseIPCIDR({}, nullptr, "l", providers)->empty());
  auto cl = parseIPCIDR({"rule-set:cl"}, nullptr, "l", providers);
  ASSERT_TRUE(cl) << cl.error().Message();
  // The address rule of the classical provider answers here, as its domain rule does for
  // parseDomain.
  EXPECT_TRUE((*cl)[0]->MatchIp(IP::MustParse("10.8.0.1")));
}

}  // namespace engine::config::matchers_test

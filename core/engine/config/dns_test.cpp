// The dns section: the checks in their order, ranges, pools, the fake-IP filter and the
// fallback filters.

#include "core/engine/config/dns.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/config/testutil_test.h"

namespace engine::config::dns_test {

using adapter::provider::RuleBehavior;

// A document that does not parse records a failure here and the default configuration stands in,
// so the calling test goes on to its own checks instead of reading an empty result.
RawConfig RawOf(const std::string& yaml) {
  auto raw = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? std::move(*raw) : DefaultRawConfig();
}

// Runs the coroutine on a loop for at most 60 seconds and hands its result out through `out`. An
// empty `out` means the parse never got as far as the emplace. It comes back as an error, so a
// caller's ASSERT_TRUE stops the test and a caller that expects a failure sees the wrong message.
Result<DNS> Parse(const RawConfig& raw, const adapter::provider::RuleProviderMap& providers = {},
                  component::profile::cachefile::CacheFilePtr cache = nullptr) {
  std::optional<Result<DNS>> out;
  bool done = RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
    Result<DNS> r = co_await parseDNS(raw, providers, cache);
    out.emplace(std::move(r));
  });
  EXPECT_TRUE(done);
  if (!out) return NewError("parse did not finish");
  return std::move(*out);
}

// The default section is disabled, yet its servers and its fake-IP range are parsed and filled in.
// The mode is Mapping, so the range is kept without a pool or a filter being made from it.
TEST(ParseDNS, DefaultSection) {
  auto d = Parse(DefaultRawConfig());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE(d->Enable);
  EXPECT_EQ(d->Resolver.NameServer.size(), 2u);
  EXPECT_EQ(d->Resolver.DefaultNameserver.size(), 4u);
  ASSERT_TRUE(d->FakeIPRange);
  EXPECT_EQ(d->FakeIPRange->String(), "198.18.0.1/16");
  EXPECT_FALSE(d->FakeIPRange6);
  EXPECT_FALSE(d->FakeIPPool);
  EXPECT_FALSE(d->FakeIPSkipper);
  EXPECT_EQ(d->EnhancedMode, constant::DNSMode::Mapping);
  EXPECT_TRUE(d->UseHosts && d->UseSystemHosts);
  EXPECT_EQ(d->IPv6Timeout, 100u);
}

TEST(ParseDNS, ChecksInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"dns: {enable: true, nameserver: [], fallback: [192.0.2.1], default-nameserver: []}",
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {respect-rules: true, nameserver: [sdns://x]}",
       "if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"},
      {"dns: {nameserver: [192.0.2.1, sdns://x]}", "DNS NameServer[1] unsupport scheme: sdns"},
      {"dns: {fallback: [rcode://x]}", "DNS NameServer[0] format error: unsupported RCode type: x"},
      {"dns: {nameserver-policy: {\"a..test\": 192.0.2.1}}", "dns.nameserver-policy[0]: invalid domain \"a..test\": label 2 is empty"},
      {"dns: {proxy-server-nameserver-policy: {a.test: 192.0.2.1}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"dns: {proxy-server-nameserver-policy: {a.test: sdns://x}, direct-nameserver: [sdns://y]}",
       "DNS NameServer[0] unsupport scheme: sdns"},
      {"dns: {direct-nameserver: [ts://], default-nameserver: []}", "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: [tls://dns.test]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: [dhcp://eth0]}", "default nameserver should be pure IP"},
      {"dns: {fake-ip-range: 2001:db8::/64}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {fake-ip-range6: 10.0.0.0/8}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"dns: {fake-ip-range: 10.0.0.0}", "netip.ParsePrefix(\"10.0.0.0\"): invalid prefix"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"dns: {fallback: [192.0.2.1], fallback-filter: {geoip: false, ipcidr: [10.0.0.0/8, 1.0.0.0/8, bad]}}",
       "DNS FallbackIP[2] format error: netip.ParsePrefix(\"bad\"): invalid prefix"},
      {"dns: {fallback: [192.0.2.1], fallback-filter: {geoip: false, domain: [a.test, a..test]}}",
       "DNS FallbackDomain[1] format error: invalid domain \"a..test\": label 2 is empty"},
  };
  // Only the first row sets `enable`, so the other rows also show that a disabled section is
  // refused for its mistakes.
  for (const auto& [yaml, want] : cases) {
    auto d = Parse(RawOf(yaml));
    ASSERT_FALSE(d) << yaml;
    // The whole text is compared, index included. Indexes count from zero within their own list:
    // `bad` is the third `ipcidr` entry and is reported as FallbackIP[2].
    EXPECT_EQ(d.error().Message(), want) << yaml;
  }
}

TEST(ParseDNS, PureIPDefaultServersPass) {
  auto d = Parse(RawOf("dns: {default-nameserver: [192.0.2.1, 'tls://192.0.2.1', 'https://192.0.2.1/dns-query', "
                       "'[2001:db8::1]:53', system]}"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Resolver.DefaultNameserver.size(), 5u);
}

// Sets nearly every plain option to something other than its default, so a field that is not
// carried over into the record shows up.
TEST(ParseDNS, RecordFields) {
  auto d = Parse(RawOf(R"(
dns:
  enable: true
  prefer-h3: true
  ipv6: true
  listen: 127.0.0.1:1053
  listen-routing-mark: 7
  respect-rules: true
  nameserver: [tls://192.0.2.1]
  proxy-server-nameserver: [192.0.2.2]
  direct-nameserver: [192.0.2.3]
  direct-nameserver-follow-policy: true
  cache-algorithm: arc
  cache-max-size: 10
  nameserver-policy: {b.test: 192.0.2.4, a.test: 192.0.2.5}
  fallback: [192.0.2.6]
  fallback-lazy-query: true
  fallback-filter: {geoip: true, geoip-code: lan}
)"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->Enable && d->PreferH3 && d->IPv6);
  EXPECT_EQ(d->Listen, "127.0.0.1:1053");
  EXPECT_EQ(d->ListenRoutingMark, 7);
  const dns::Config& c = d->Resolver;
  // `respect-rules` marks the main servers, and the policy servers checked below, with the proxy
  // name RULES. The proxy-server nameservers stay unmarked, and an enabled `respect-rules` demands
  // that they exist.
  EXPECT_EQ(c.NameServer[0].ProxyName, "RULES");
  // The section-wide `prefer-h3` is copied to each server's record, even to a `tls` one.
  EXPECT_TRUE(c.NameServer[0].PreferH3);
  EXPECT_EQ(c.ProxyServerNameserver[0].ProxyName, "");
  // A server given as a bare address gets port 53.
  EXPECT_EQ(c.DirectNameServer[0].Addr, "192.0.2.3:53");
  EXPECT_TRUE(c.DirectFollowPolicy);
  EXPECT_EQ(c.CacheAlgorithm, "arc");
  EXPECT_EQ(c.CacheMaxSize, 10);
  ASSERT_EQ(c.NameServerPolicy.size(), 2u);
  // Policies keep the order of the document, b.test before a.test. Passing them through a sorted
  // container would break this.
  EXPECT_EQ(c.NameServerPolicy[0].Domain, "b.test");
  EXPECT_EQ(c.NameServerPolicy[0].NameServers[0].ProxyName, "RULES");
  EXPECT_EQ(c.NameServerPolicy[1].Domain, "a.test");
  EXPECT_TRUE(c.FallbackLazyQuery);
  ASSERT_EQ(c.FallbackIPFilter.size(), 1u);
  // "lan" as the code: every address outside the LAN ranges is untrusted.
  EXPECT_TRUE(c.FallbackIPFilter[0]->MatchIp(IP::MustParse("8.8.8.8")));
  // A match marks an answer as untrusted, so with the code `lan` a private address has to miss.
  EXPECT_FALSE(c.FallbackIPFilter[0]->MatchIp(IP::MustParse("192.168.0.1")));
}

TEST(ParseDNS, FallbackFilters) {
  // The database has to be written before the parse, because the parse itself turns the `geosite`
  // names g1 and g2 into matchers.
  config_test::GeoHome().WriteGeoSite({{"g1", {"g1.test"}}, {"g2", {"g2.test"}}});
  auto d = Parse(RawOf(R"(
dns:
  fallback: [192.0.2.6]
  fallback-filter:
    geoip: false
    ipcidr: [10.0.0.0/8, 10.1.0.0/16]
    domain: [+.d.test]
    geosite: [g1, g2]
)"));
  ASSERT_TRUE(d) << d.error().Message();
  const dns::Config& c = d->Resolver;
  ASSERT_EQ(c.FallbackIPFilter.size(), 1u);
  EXPECT_TRUE(c.FallbackIPFilter[0]->MatchIp(IP::MustParse("10.2.0.1")));
  // The `domain` list makes one matcher and each `geosite` name adds its own after it: 1 + 2 = 3,
  // in that order.
  ASSERT_EQ(c.FallbackDomainFilter.size(), 3u);
  EXPECT_TRUE(c.FallbackDomainFilter[0]->MatchDomain("x.d.test"));
  EXPECT_TRUE(c.FallbackDomainFilter[1]->MatchDomain("g1.test"));
  EXPECT_TRUE(c.FallbackDomainFilter[2]->MatchDomain("g2.test"));
  EXPECT_FALSE(c.FallbackLazyQuery);

  // Without fallback servers the filters are not read at all.
  auto none = Parse(RawOf("dns: {fallback-filter: {ipcidr: [bad]}}"));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Resolver.FallbackIPFilter.empty());
}

// The mode is written in capitals on purpose: its name is read without regard to case.
TEST(ParseDNS, FakeIPModePoolsAndFilter) {
  auto d = Parse(RawOf(R"(
dns:
  enhanced-mode: FAKE-IP
  fake-ip-range: 198.18.0.1/16
  fake-ip-range6: fdfe:dcba:9876::1/64
  fake-ip-ttl: 3
  fake-ip-filter: [+.keep.test]
  fallback: [tls://fallback.test, 192.0.2.9]
  fallback-filter: {geoip: false}
)"));
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->FakeIPPool && d->FakeIPPool6);
  EXPECT_EQ(d->FakeIPPool->IPNet().String(), "198.18.0.1/16");
  EXPECT_EQ(d->FakeIPTTL, 3);
  ASSERT_TRUE(d->FakeIPSkipper);
  // The document names no filter mode, so the black list applies: a name that matches is skipped,
  // meaning it gets no fake address.
  EXPECT_EQ(d->FakeIPSkipper->Mode, constant::FilterMode::BlackList);
  EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("a.keep.test"));
  // Fallback servers named by host are kept out of fake addresses.
  EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("fallback.test:853"));
  EXPECT_FALSE(d->FakeIPSkipper->ShouldSkipped("other.test"));

  // Outside fake-ip mode the filter is not read.
  auto redir = Parse(RawOf("dns: {fake-ip-filter-mode: rule, fake-ip-filter: [plain.test]}"));
  // In rule mode `plain.test` would be refused for its missing action. Success here means that the
  // entries were not looked at.
  ASSERT_TRUE(redir) << redir.error().Message();
  EXPECT_FALSE(redir->FakeIPSkipper);
}

TEST(ParseDNS, FakeIPPoolInCacheFile) {
  // Declared first and therefore destroyed last, after the cache and the parse results that use
  // the file in it.
  config_test::gt::TempDir dir;
  std::string path = dir.path() + "/cache.db";
  auto cache = component::profile::cachefile::CacheFile::Open(path);
  ASSERT_TRUE(cache && cache->IsOpen());
  RawConfig raw = RawOf("dns: {enhanced-mode: fake-ip, fake-ip-range: 198.19.0.1/24}\nprofile: {store-fake-ip: true}");
  IP first;
  {
    // The block ends the life of the first record and its pool before the second parse, so the
    // mapping found later can only come from the cache and not from a pool still in memory.
    auto d = Parse(raw, {}, cache);
    ASSERT_TRUE(d) << d.error().Message();
    auto pool = d->FakeIPPool;
    // `first` is written by the coroutine, so the loop has to run it to its end before the address
    // is used below.
    RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> { first = co_await pool->Lookup("kept.test"); });
  }
  // A second parse over the same file finds the mapping the first one stored.
  auto again = Parse(raw, {}, cache);
  ASSERT_TRUE(again) << again.error().Message();
  auto back = again->FakeIPPool->LookBack(first);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "kept.test");
  EXPECT_TRUE(again->FakeIPPool->Exist(first));
}

// One provider for each behavior: domain and classical sets are accepted in the filter, while an
// address set is refused, since only a name is known when the filter is asked.
TEST(ParseFakeIPRules, ActionsKindsAndProviders) {
  auto providers = config_test::Providers({{"dom", RuleBehavior::Domain, {"dom.test"}},
                                           {"ip", RuleBehavior::IPCIDR, {"10.0.0.0/8"}},
                                           {"cl", RuleBehavior::Classical, {"DOMAIN,cl.test"}}});
  // Rule types and actions are read without regard to case: `REAL-IP` comes out as the adapter
  // `real-ip`. MATCH has no payload, so its action is the second field.
  auto ok = parseFakeIPRules({"DOMAIN-SUFFIX,lan,real-ip", "rule-set,dom,REAL-IP", "RULE-SET,cl,fake-ip", "MATCH,fake-ip"},
                             providers);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[0]->Adapter(), "real-ip");
  EXPECT_EQ((*ok)[1]->Adapter(), "real-ip");
  EXPECT_EQ((*ok)[3]->RuleType(), constant::RuleType::Match);

  // `plain.test` has no comma and so an empty action. The index is the position in the list: the
  // valid MATCH at 0 moves the bad DIRECT line to 1.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"plain.test"}, "dns.fake-ip-filter[0] [plain.test] error: invalid action '', must be 'fake-ip' or 'real-ip'"},
      {{"MATCH,fake-ip", "DOMAIN,a.test,DIRECT"},
       "dns.fake-ip-filter[1] [DOMAIN,a.test,DIRECT] error: invalid action 'DIRECT', must be 'fake-ip' or 'real-ip'"},
      {{"IP-CIDR,10.0.0.0/8,real-ip"},
       "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,real-ip] error: rule type 'IP-CIDR' not supported, only domain-based "
       "rules allowed"},
      {{"RULE-SET,none,real-ip"}, "dns.fake-ip-filter[0] [RULE-SET,none,real-ip] error: rule-set 'none' not found"},
      {{"RULE-SET,ip,real-ip"},
       "dns.fake-ip-filter[0] [RULE-SET,ip,real-ip] error: rule-set behavior is IPCIDR, must be domain or classical"},
  };
  for (const auto& [entries, want] : cases) {
    auto r = parseFakeIPRules(entries, providers);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
  // The end of this message is the regex library's own wording, so only the part in front of it is
  // compared.
  auto bad = parseFakeIPRules({"DOMAIN-REGEX,(,real-ip"}, providers);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("dns.fake-ip-filter[0] [DOMAIN-REGEX,(,real-ip] error: "))
      << bad.error().Message();
}

TEST(ParseDNS, RuleModeFilterInFakeIPMode) {
  // No filter is given, so the default entries remain. They are not rule lines, and the first of
  // them already fails in rule mode.
  auto bad = Parse(RawOf("dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule}"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("dns.fake-ip-filter[0] [")) << bad.error().Message();
  auto d = Parse(RawOf("dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
                       "['DOMAIN-SUFFIX,lan,real-ip', 'MATCH,fake-ip']}"));
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->FakeIPSkipper);
  EXPECT_EQ(d->FakeIPSkipper->Rules.size(), 2u);
  // `host.lan` meets the suffix rule first and its `real-ip` action means skipped. `host.test`
  // falls through to MATCH, whose `fake-ip` action means not skipped.
  EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("host.lan"));
  EXPECT_FALSE(d->FakeIPSkipper->ShouldSkipped("host.test"));
}

}  // namespace engine::config::dns_test

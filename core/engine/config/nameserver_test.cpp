// DNS server texts and the policy tables of the dns section.

#include "core/engine/config/nameserver.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/yaml.h"
#include "core/engine/config/testutil_test.h"

namespace engine::config::nameserver_test {

namespace structure = engine::common::structure;

TEST(ParsePureDNSServer, ShortForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"system", "system://"},
      {"192.0.2.1", "udp://192.0.2.1"},
      {"2001:db8::1", "udp://[2001:db8::1]"},
      {"192.0.2.1:5353", "udp://192.0.2.1:5353"},
      {"dns.test", "udp://dns.test"},
      {"tls://dns.test", "tls://dns.test"},
  };
  // Each row streams its input, since the expected text alone would not tell which short form
  // failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(parsePureDNSServer(in), want) << in;
}

TEST(HostWithDefaultPort, SplitsAndJoins) {
  EXPECT_EQ(*hostWithDefaultPort("dns.test", "53"), "dns.test:53");
  EXPECT_EQ(*hostWithDefaultPort("dns.test:5353", "53"), "dns.test:5353");
  EXPECT_EQ(*hostWithDefaultPort("[2001:db8::1]", "853"), "[2001:db8::1]:853");
  EXPECT_EQ(*hostWithDefaultPort("[2001:db8::1]:99", "853"), "[2001:db8::1]:99");
  // Without brackets the last group of an IPv6 address can't be told from a port, so the split
  // refuses it. The same literal given to parseNameServer does parse, as the table below shows.
  auto bad = hostWithDefaultPort("2001:db8::1", "53");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address 2001:db8::1: too many colons in address");
}

TEST(ParseNameServer, SchemeTable) {
  // The default member values let rows leave out the proxy and the parameters; such a row then
  // demands that both are empty, not that they are ignored.
  struct Case {
    const char* text;
    const char* net;
    const char* addr;
    const char* proxy = "";
    std::map<std::string, std::string> params = {};
  };
  // The port follows the scheme: 53 for tcp and udp, 853 for tls and quic, 443 for https, 80 for
  // http. Both web schemes give Net "https" and lose their query, while user info stays in the
  // address. For dhcp the fragment stays in Addr and also names the proxy.
  const Case cases[] = {
      {"192.0.2.1", "", "192.0.2.1:53"},
      {"2001:db8::1", "", "[2001:db8::1]:53"},
      {"system", "system", ""},
      {"system://", "system", ""},
      {"tcp://192.0.2.1", "tcp", "192.0.2.1:53"},
      {"TLS://192.0.2.1", "tls", "192.0.2.1:853"},
      {"tls://192.0.2.1:8853", "tls", "192.0.2.1:8853"},
      {"quic://dns.example", "quic", "dns.example:853"},
      {"https://doh.test/dns-query?x=1#PROXY&h3=true", "https", "https://doh.test:443/dns-query", "PROXY",
       {{"h3", "true"}}},
      {"http://doh.test/dns-query?x=1#PROXY&h3=true", "https", "http://doh.test:80/dns-query", "PROXY",
       {{"h3", "true"}}},
      {"https://u:p@[2001:db8::2]:8443/q", "https", "https://u:p@[2001:db8::2]:8443/q"},
      {"dhcp://system", "system", ""},
      {"dhcp://eth0", "dhcp", "eth0"},
      {"dhcp://eth0#PROXY", "dhcp", "eth0#PROXY", "PROXY"},
      {"rcode://refused", "rcode", "refused"},
      {"et://net1", "easytier", "net1"},
      {"easytier://net1", "easytier", "net1"},
      {"ts://tail", "tailscale", "tail"},
      {"tailscale://tail", "tailscale", "tail"},
      // The last item without "=" names the proxy; a value keeps its own "=".
      {"tls://192.0.2.9#a&b&ecs=1.2.3.0/24&k=v=w", "tls", "192.0.2.9:853", "b", {{"ecs", "1.2.3.0/24"}, {"k", "v=w"}}},
      {"udp://192.0.2.1#p%20x", "", "192.0.2.1:53", "p x"},
  };
  for (const auto& c : cases) {
    // Each text is parsed alone, so the dropping of duplicates can't hide a row. prefer_h3 is on
    // and respect_rules off, which leaves a missing proxy name empty.
    auto r = parseNameServer({c.text}, false, true);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 1u) << c.text;
    const dns::NameServer& ns = (*r)[0];
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    // The whole map is compared, so a stray parameter fails the row just as a missing one does.
    EXPECT_EQ(ns.Params, c.params) << c.text;
    // The flag reaches the record whatever the transport, rcode and dhcp included; an "h3" item in
    // the fragment is kept apart from it, in Params.
    EXPECT_TRUE(ns.PreferH3) << c.text;
  }
}

TEST(ParseNameServer, ErrorsCarryThePosition) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"sdns://x"}, "DNS NameServer[0] unsupport scheme: sdns"},
      {{"192.0.2.1", "rcode://blocked"}, "DNS NameServer[1] format error: unsupported RCode type: blocked"},
      {{"ts://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"et://"}, "DNS NameServer[0] format error: missing EasyTier proxy name"},
      {{"tls://dns.test:abc"}, "DNS NameServer[0] format error: parse \"tls://dns.test:abc\": invalid port \":abc\" after host"},
      {{"://x"}, "DNS NameServer[0] format error: parse \"://x\": missing protocol scheme"},
      // The URL takes ":6" as the port; the host split then refuses the rest.
      {{"a", "tcp://1.2.3.4:5:6"}, "DNS NameServer[1] format error: address 1.2.3.4:5:6: too many colons in address"},
      {{"udp://192.0.2.1#%zz"}, "DNS NameServer[0] format error: parse \"udp://192.0.2.1#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [texts, want] : cases) {
    auto r = parseNameServer(texts, false, false);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(ParseNameServer, DuplicatesAndRespectRules) {
  auto r = parseNameServer({"tls://192.0.2.1", "tls://192.0.2.1:853", "tls://192.0.2.1#P", "192.0.2.2"}, false, false);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].ProxyName, "");
  EXPECT_EQ((*r)[1].ProxyName, "P");
  EXPECT_EQ((*r)[2].Addr, "192.0.2.2:53");

  // respect_rules fills in only a missing proxy name. The first server becomes "RULES" and the
  // explicit DIRECT is kept, so the two records differ and both remain.
  auto rules = parseNameServer({"tls://192.0.2.1", "tls://192.0.2.1#DIRECT"}, true, false);
  ASSERT_TRUE(rules) << rules.error().Message();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].ProxyName, "RULES");
  EXPECT_EQ((*rules)[1].ProxyName, "DIRECT");
}

TEST(ParseNameServer, InstalledAsTheEngineHook) {
  // The hook has to be installed before it is called. It takes nothing but the list, so the two
  // flags are fixed by the installed function.
  InitNameServerListParser();
  auto r = dns::NameServerListParser({"192.0.2.1", "tls://192.0.2.1"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Addr, "192.0.2.1:853");
  EXPECT_EQ((*r)[1].ProxyName, "");  // both flags off
  EXPECT_FALSE(dns::NameServerListParser({"sdns://x"}));
}

// Goes through the YAML loader and the map's own decoder, so the keys arrive in document order,
// which the expansion test relies on. The checks are EXPECT because ASSERT can only be used in a
// function that returns void.
NameServerPolicyMap Policies(const std::string& yaml) {
  NameServerPolicyMap m;
  auto v = structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << v.error().Message();
  structure::Decoder d(structure::ProviderSettings());
  auto r = m.DecodeValue(d, "", *v);
  EXPECT_TRUE(r) << r.error().Message();
  return m;
}

TEST(ParseNameServerPolicy, ExpansionAndOrder) {
  // The geo list has to be in place before the parse, since geosite entries load it while they are
  // being built.
  config_test::GeoHome().WriteGeoSite({{"cn", {"example.cn"}}, {"private", {"lan.test"}}});
  auto providers = config_test::Providers({{"ads", adapter::provider::RuleBehavior::Domain, {"ads.test"}}});
  auto m = Policies(R"(
c.test: 192.0.2.3
"a.test,b.test": [192.0.2.1, "tls://192.0.2.1"]
GEOSITE:cn,private: 192.0.2.4
geosite:cn: 192.0.2.5
rule-set:ads: 192.0.2.6
"+.b.test": system
)");
  auto r = parseNameServerPolicy(m, "dns.nameserver-policy", providers, false, false);
  ASSERT_TRUE(r) << r.error().Message();
  // Six keys give eight entries: 1 for c.test, 2 for the comma key, 2 for "cn,private", and 1 each
  // for the second geosite key, the rule set and the wildcard.
  ASSERT_EQ(r->size(), 8u);
  const char* domains[] = {"c.test", "a.test", "b.test", "", "", "", "", "+.b.test"};
  for (size_t i = 0; i < r->size(); i++) {
    EXPECT_EQ((*r)[i].Domain, domains[i]) << i;
    // An entry has either a domain or a matcher: the four empty texts in the table mark the
    // entries that must carry a matcher.
    EXPECT_EQ((*r)[i].Matcher == nullptr, domains[i][0] != '\0') << i;
  }
  EXPECT_EQ((*r)[1].NameServers.size(), 2u);
  EXPECT_EQ((*r)[2].NameServers.size(), 2u);
  EXPECT_TRUE((*r)[3].Matcher->MatchDomain("www.example.cn"));
  // Shows that "cn,private" became two separate matchers: lan.test is missed by entry 3 and found
  // by entry 4.
  EXPECT_FALSE((*r)[3].Matcher->MatchDomain("lan.test"));
  EXPECT_TRUE((*r)[4].Matcher->MatchDomain("lan.test"));
  EXPECT_TRUE((*r)[5].Matcher->MatchDomain("example.cn"));
  // The cn list named a second time is not merged with entry 3; it keeps its own place and its own
  // server.
  EXPECT_EQ((*r)[5].NameServers[0].Addr, "192.0.2.5:53");
  EXPECT_TRUE((*r)[6].Matcher->MatchDomain("ads.test"));
  EXPECT_FALSE((*r)[6].Matcher->MatchDomain("other.test"));
  EXPECT_EQ((*r)[7].NameServers[0].Net, "system");
}

TEST(ParseNameServerPolicy, Errors) {
  // The "ip" set does exist, so the last row fails on its behavior and not on a missing name.
  auto providers = config_test::Providers({{"ip", adapter::provider::RuleBehavior::IPCIDR, {"10.0.0.0/8"}}});
  // The [1] in the first row counts expanded patterns, not keys, as that table has a single key.
  // The other rows fail without the label in front.
  const std::pair<const char*, const char*> cases[] = {
      // Parts are not trimmed: the blank makes the second pattern invalid.
      {"\"a.test, b.test\": 192.0.2.1",
       "dns.nameserver-policy[1]: invalid domain \" b.test\": leading whitespace is not allowed"},
      {"a.test: sdns://x", "DNS NameServer[0] unsupport scheme: sdns"},
      {"a.test: {x: y}", "value format error, must be string or array"},
      {"rule-set:none: 192.0.2.1", "not found rule-set: none"},
      {"rule-set:ip: 192.0.2.1", "rule provider type error, expect domain,actual IPCIDR"},
  };
  for (const auto& [yaml, want] : cases) {
    auto r = parseNameServerPolicy(Policies(yaml), "dns.nameserver-policy", providers, false, false);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().Message(), want) << yaml;
  }
  // An empty table is a success with no entries, not an error.
  EXPECT_TRUE(parseNameServerPolicy(NameServerPolicyMap(), "x", providers, false, false)->empty());
}

TEST(ParseNameServerPolicy, RespectRulesReachesPolicyServers) {
  // No rule-set key is used, so an empty provider map is enough here.
  auto r = parseNameServerPolicy(Policies("a.test: tls://192.0.2.1"), "dns.nameserver-policy", {}, true, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].NameServers[0].ProxyName, "RULES");
  EXPECT_TRUE((*r)[0].NameServers[0].PreferH3);
}

}  // namespace engine::config::nameserver_test

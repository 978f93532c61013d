/*
 * Pins down the text and JSON forms of the settings records: core configuration, proxy groups,
 * rule lines, bypass rules, overwrites and profiles. Most tests read a short JSON text or rule
 * line, compare the record with an expected one, and write it again to show that nothing is lost
 * or that the output takes its normal form. Lists of bad inputs fix which mistakes must raise an
 * error and which fall back to defaults. A change of a key, a default or an error text therefore
 * shows up here.
 */
#include <gtest/gtest.h>
#include "client/models/test_json.h"

#include "client/common/json_read.h"
#include "client/models/engine_settings.h"
#include "client/models/overwrite.h"
#include "client/models/parsed_rule.h"
#include "client/models/profile.h"

namespace zup::models {
namespace {

using enums::RuleAction;

using test::J;

TEST(OrvexConfigRecord, DefaultsAndWriter) {
  EXPECT_EQ(OrvexConfig::fromJson(J("{}")), OrvexConfig());
  // The keys are collected in iteration order, so the comparison below fails when a key moves as
  // well as when one is missing.
  Json written = OrvexConfig().toJson();
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "mixed-port", "socks-port", "port", "redir-port", "tproxy-port", "mode", "allow-lan",
                      "log-level", "ipv6", "find-process-mode", "keep-alive-interval", "unified-delay",
                      "tcp-concurrent", "tun", "dns", "geox-url", "geodata-loader", "proxy-groups", "rule",
                      "global-ua", "external-controller", "hosts"}));
  // Unset values are still written: the user agent as null, the closed controller as an empty
  // text. The read-back below proves that the reader takes both forms.
  EXPECT_EQ(written["global-ua"], nullptr);
  EXPECT_EQ(written["external-controller"], "");
  EXPECT_EQ(written["mode"], "rule");
  EXPECT_EQ(written["geodata-loader"], "memconservative");
  EXPECT_EQ(OrvexConfig::fromJson(written), OrvexConfig());
}

TEST(OrvexConfigRecord, Reader) {
  // A fractional port is cut, not rounded: 7890.9 gives 7890.
  EXPECT_EQ(OrvexConfig::fromJson(J(R"({"mixed-port": 7890.9})")).mixedPort(), 7890);
  EXPECT_EQ(OrvexConfig::fromJson(J(R"({"find-process-mode": "strict"})")).findProcessMode(),
            enums::FindProcessMode::always);
  EXPECT_EQ(OrvexConfig::fromJson(J(R"({"find-process-mode": "off"})")).findProcessMode(), enums::FindProcessMode::off);
  // The controller is an address text read as one of a fixed set of states: the loopback address
  // means open, while the same port on all interfaces is among the refused inputs below.
  EXPECT_EQ(OrvexConfig::fromJson(J(R"({"external-controller": "127.0.0.1:9090"})")).externalController(),
            enums::ExternalControllerStatus::open);
  // A try block is used instead of EXPECT_THROW because the kind and the exact message matter too;
  // ADD_FAILURE covers the case where nothing is thrown. Mode names are case-sensitive.
  try {
    OrvexConfig::fromJson(J(R"({"mode": "Rule"})"));
    ADD_FAILURE() << "a capital mode was read";
  } catch (const common::JsonReadError& e) {
    EXPECT_EQ(e.kind(), common::JsonReadError::Kind::argument);
    EXPECT_STREQ(e.what(), "`Rule` is not one of the supported values: rule, global, direct");
  }
  // Wrong JSON types of top-level keys fail the whole read; inside the safe sections they
  // give that section's complete defaults.
  for (const char* bad : {R"({"mixed-port": "7890"})", R"({"allow-lan": 1})", R"({"tun": []})", R"({"dns": "x"})",
                          R"({"rule": [1]})", R"({"hosts": {"a": 1}})", R"({"proxy-groups": [{"type": "select"}]})",
                          R"({"external-controller": "0.0.0.0:9090"})"}) {
    EXPECT_THROW(OrvexConfig::fromJson(J(bad)), common::JsonReadError) << bad;
  }
  // Each of the three sections holds one bad value next to a good one. The good neighbours
  // (`listen`, `enable`, `mmdb`) are dropped with it, while the port outside the sections is still
  // read.
  OrvexConfig safe = OrvexConfig::fromJson(
      J(R"({"dns": {"listen": "127.0.0.1:53", "nameserver": 5}, "tun": {"enable": true, "stack": "lwip"},
            "geox-url": {"mmdb": "http://m", "asn": false}, "socks-port": 1080})"));
  EXPECT_EQ(safe.dns(), Dns());
  EXPECT_EQ(safe.tun(), Tun());
  EXPECT_EQ(safe.geoXUrl(), GeoXUrl());
  EXPECT_EQ(safe.socksPort(), 1080);
  EXPECT_EQ(OrvexConfig::fromJson(J(R"({"geox-url": {"mmdb": "http://m"}})")).geoXUrl().mmdb(), "http://m");
  // Hosts keep the order of the input: "z.lan" stays in front, where a sorted map would put
  // "a.lan" first.
  OrvexConfig hosts = OrvexConfig::fromJson(J(R"({"hosts": {"z.lan": "10.0.0.2", "a.lan": "10.0.0.1"}})"));
  EXPECT_EQ(hosts.hosts().front().first, "z.lan");
  // Passing an empty optional to copyWith clears the field, which is different from leaving the
  // field out of the argument.
  EXPECT_EQ(hosts.copyWith({.globalUa = "ua"}).copyWith({.globalUa = std::optional<std::string>()}).globalUa(),
            std::nullopt);
}

TEST(OrvexConfigRecord, ProxyGroups) {
  Json stored = J(R"({"proxy-groups": [
      {"name": "Auto", "type": "url-test", "proxies": ["a", "b"], "interval": 300.5, "exclude-type": "direct",
       "expected-filter": "HK", "expected-status": "200/204", "lazy": true},
      {"name": "Pick", "type": "select", "use": ["prov"], "expected-status": 204}]})");
  OrvexConfig read = OrvexConfig::fromJson(stored);
  // ASSERT ends the test here, so the indexing below can't run past a shorter list.
  ASSERT_EQ(read.proxyGroups().size(), 2u);
  const ProxyGroup& g = read.proxyGroups()[0];
  EXPECT_EQ(g.type(), enums::GroupType::URLTest);
  EXPECT_EQ(g.interval(), 300);
  EXPECT_EQ(g.excludeFilter(), "HK");
  // The expected status may be a text or a number, and each keeps its own type: "200/204" stays
  // text, 204 stays a number.
  EXPECT_EQ(g.expectedStatus().value, "200/204");
  EXPECT_EQ(read.proxyGroups()[1].expectedStatus().value, 204);
  // A group is written with all of its keys, the unset ones as null. The type is read as
  // "url-test" but written as "URLTest", so the reader has to accept both spellings for the round
  // trip below.
  Json written = g.toJson();
  EXPECT_EQ(written.size(), 15u);
  EXPECT_EQ(written["type"], "URLTest");
  EXPECT_EQ(written["use"], nullptr);
  // What the writer emits reads back as the same groups.
  EXPECT_EQ(OrvexConfig::fromJson(read.toJson()), read);
  EXPECT_THROW(ProxyGroup::fromJson(J(R"({"name": "x", "type": "chain"})")), common::JsonReadError);
}

TEST(ParsedRuleLine, RoundTrips) {
  // The fields show where each part of a line ends up: a RULE-SET name goes to `provider`, the
  // last part of a SUB-RULE to `sub`, and commas inside parentheses don't split the content. An
  // empty content, as in the DOMAIN-SUFFIX line, differs from the absent one of MATCH.
  struct Case {
    const char* line;
    RuleAction kind;
    std::optional<std::string> content, target, provider, sub;
    bool noResolve, src;
    const char* written;  // nullptr: the line itself
  } cases[] = {
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", RuleAction::IP_CIDR, "10.0.0.0/8", "DIRECT", {}, {}, true, false, nullptr},
      {"GEOIP,CN,DIRECT,src,no-resolve", RuleAction::GEOIP, "CN", "DIRECT", {}, {}, true, true, nullptr},
      {"GEOIP,CN,DIRECT,no-resolve,src", RuleAction::GEOIP, "CN", "DIRECT", {}, {}, true, true,
       "GEOIP,CN,DIRECT,src,no-resolve"},
      {"RULE-SET,ads,REJECT,src", RuleAction::RULE_SET, {}, "REJECT", "ads", {}, false, true, nullptr},
      {"AND,((DOMAIN,baidu.com),(NETWORK,UDP)),REJECT", RuleAction::AND, "((DOMAIN,baidu.com),(NETWORK,UDP))",
       "REJECT", {}, {}, false, false, nullptr},
      {"SUB-RULE,(NETWORK,tcp),sub1", RuleAction::SUB_RULE, "(NETWORK,tcp)", {}, {}, "sub1", false, false, nullptr},
      {"PROCESS-NAME,curl,Proxy,no-resolve", RuleAction::PROCESS_NAME, "curl", "Proxy", {}, {}, true, false,
       "PROCESS-NAME,curl,Proxy"},
      {"MATCH,DIRECT", RuleAction::MATCH, {}, "DIRECT", {}, {}, false, false, nullptr},
      {"DOMAIN-SUFFIX,,DIRECT", RuleAction::DOMAIN_SUFFIX, "", "DIRECT", {}, {}, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ParsedRule r = ParsedRule::parseString(c.line);
    EXPECT_EQ(r, ParsedRule({.ruleAction = c.kind, .content = c.content, .ruleTarget = c.target,
                             .ruleProvider = c.provider, .subRule = c.sub, .noResolve = c.noResolve, .src = c.src}));
    // Written text may differ from the line read: `src` is put before `no-resolve`, and
    // PROCESS-NAME loses its `no-resolve` although the parsed record holds it.
    EXPECT_EQ(r.value(), c.written != nullptr ? c.written : c.line);
  }
}

TEST(ParsedRuleLine, RefusedLines) {
  // An unknown or lower-case kind is refused instead of turning into a DOMAIN rule.
  for (const char* bad : {"domain,a.com,DIRECT", "DOMAINX,a.com,DIRECT", "", "DIRECT", "src,no-resolve",
                          "GEOIP,src"}) {
    // Lines made of flags alone, or of a kind followed by just a flag, are refused as well.
    EXPECT_THROW(ParsedRule::parseString(bad), RuleSyntaxError) << bad;
  }
  // The offered kinds start with DOMAIN and leave out MATCH; adding a kind to the list means
  // raising the count.
  auto actions = addedRuleActions();
  EXPECT_EQ(actions.size(), 30u);
  EXPECT_EQ(actions.front(), RuleAction::DOMAIN);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), RuleAction::MATCH), 0);
  EXPECT_EQ(ruleActionText(RuleAction::SRC_IP_ASN), "SRC-IP-ASN");
}

TEST(BypassRules, Hosts) {
  // Ten hosts give four rules, in input order. Plain addresses get a full-length prefix, /32 or
  // /128, and brackets around IPv6 are dropped; a name is trimmed and becomes a DOMAIN rule.
  // Entries with a port, a slash, a zone suffix or an unclosed bracket, and blank ones, give no
  // rule.
  EXPECT_EQ(bypassRuleStrings({"1.2.3.4", "[2001:db8::1]", " panel.example.com ", "host:8443", "a/b", "fe80::1%eth0",
                               "", "  ", "2001:db8::2", "[bad"}),
            (std::vector<std::string>{"IP-CIDR,1.2.3.4/32,DIRECT,no-resolve",
                                      "IP-CIDR6,2001:db8::1/128,DIRECT,no-resolve", "DOMAIN,panel.example.com,DIRECT",
                                      "IP-CIDR6,2001:db8::2/128,DIRECT,no-resolve"}));
  EXPECT_TRUE(bypassRuleStrings({}).empty());
}

TEST(OverwriteRecords, DefaultsAndRules) {
  Overwrite empty = Overwrite::fromJson(J("{}"));
  EXPECT_EQ(empty, Overwrite());
  // Both sections are written whichever type is in force.
  EXPECT_EQ(empty.toJson(), J(R"({"type": "standard", "standardOverwrite": {"addedRules": [], "disabledRuleIds": []},
                                   "scriptOverwrite": {"scriptId": null}})"));
  EXPECT_EQ(OverrideData::fromJson(J("{}")).rule().type(), enums::OverrideRuleType::added);

  Rule own({.id = "own", .value = "DOMAIN,own,DIRECT"});
  Rule a({.id = "a", .value = "DOMAIN,a,DIRECT"});
  Rule b({.id = "b", .value = "DOMAIN,b,DIRECT"});
  Rule c({.id = "c", .value = "DOMAIN,c,DIRECT"});
  Overwrite standard({.standardOverwrite = StandardOverwrite({.addedRules = {own}, .disabledRuleIds = {"b"}})});
  // The overwrite's own rules come first, then the given ones without the disabled ids: a, b, c
  // without b, after own, gives own, a, c.
  EXPECT_EQ(standard.addedRules({a, b, c}), (RuleList{own, a, c}));
  EXPECT_EQ(standard.script({}), nullptr);

  Script s({.id = "s1", .label = "S", .content = "function main(c) { return c }"});
  Script blank({.id = "s2", .label = "B", .content = ""});
  auto scripted = [](const char* id) {
    return Overwrite({.type = enums::OverwriteType::script, .scriptOverwrite = ScriptOverwrite({.scriptId = id})});
  };
  // With a script in force the result is empty: even the rules passed in are left out.
  EXPECT_TRUE(scripted("s1").addedRules({a}).empty());
  // The list has a name because script() returns a pointer into it, which is compared by address.
  // An unknown id and a script with empty content both give null.
  std::vector<Script> scripts{s, blank};
  EXPECT_EQ(scripted("s1").script(scripts), &scripts[0]);
  EXPECT_EQ(scripted("nope").script(scripts), nullptr);
  EXPECT_EQ(scripted("s2").script(scripts), nullptr);

  for (const char* bad : {R"({"type": "js"})", R"({"standardOverwrite": {"addedRules": [{"id": "x"}]}})",
                          R"({"standardOverwrite": {"disabledRuleIds": [1]}})"}) {
    // Errors deep inside the nested records reach the caller here; no section falls back to its
    // defaults.
    EXPECT_THROW(Overwrite::fromJson(J(bad)), common::JsonReadError) << bad;
  }
  EXPECT_THROW(OverrideData::fromJson(J(R"({"rule": {"type": "replace"}})")), common::JsonReadError);
}

TEST(ProfileRecord, JsonForms) {
  Profile p({.id = "1700000000000",
             .label = "Plan",
             .url = "https://panel/api/sub?token=secret-token",
             .lastUpdateDate = common::DateTime::local(2024, 5, 6, 7, 8, 9, 123456),
             .autoUpdateDuration = std::chrono::hours(1),
             .subscriptionInfo = SubscriptionInfo({.upload = 1, .total = 3}),
             .selectedMap = {{"Proxy", "HK 1"}},
             .unfoldSet = {"Proxy"}});
  Json written = p.toJson();
  // Fields left unset above are written too, so the count covers the whole record.
  EXPECT_EQ(written.size(), 12u);
  // The duration is stored in microseconds: 1 hour is 3600 s times 1,000,000. The time is written
  // as local time with six decimals and no zone.
  EXPECT_EQ(written["autoUpdateDuration"], 3600000000LL);
  EXPECT_EQ(written["lastUpdateDate"], "2024-05-06T07:08:09.123456");
  EXPECT_EQ(Profile::fromJson(written), p);
  // The printable form must not show the token of the URL, while the JSON form keeps the full URL,
  // or the record would not read back equal.
  EXPECT_EQ(p.toString().find("secret-token"), std::string::npos);
  EXPECT_EQ(written["url"], "https://panel/api/sub?token=secret-token");

  // The id and the update duration are both required, and the id must be a text; the other entries
  // each break one further field.
  for (const char* bad : {R"({"autoUpdateDuration": 1})", R"({"id": 5, "autoUpdateDuration": 1})",
                          R"({"id": "x"})", R"({"id": "x", "autoUpdateDuration": "1h"})",
                          R"({"id": "x", "autoUpdateDuration": 1, "lastUpdateDate": "yesterday"})",
                          R"({"id": "x", "autoUpdateDuration": 1, "selectedMap": {"g": 1}})"}) {
    EXPECT_THROW(Profile::fromJson(J(bad)), common::JsonReadError) << bad;
  }
  EXPECT_EQ(getProfile({p}, std::nullopt), nullptr);
  // getProfile returns a pointer into the list it is given, so the list needs a name for the
  // address comparison.
  std::vector<Profile> list{p};
  EXPECT_EQ(getProfile(list, "1700000000000"), &list[0]);

}

}  // namespace
}  // namespace zup::models

/*
 * Exercises the way from a YAML entry to a working provider: construction errors, the settings
 * that reach the health check, the proxies parser, the override block, subscription figures, and
 * loading from a file, inline and over HTTP. Small helpers turn YAML text into values, parsers and
 * override blocks, so that a case is mostly text in and names or messages out. The tests share
 * process-wide state: the home directory, the statistics manager, the entity tag switch and the
 * cache file. The HTTP tests talk to an nginx server, and one also runs the age programs.
 */
#include "core/engine/adapter/provider/parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/adapter/provider/nginx_test.h"
#include "core/engine/adapter/provider/testutil_test.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/tunnel/statistic/manager.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::provider {
namespace parse_test {

using namespace std::chrono_literals;
using testing::LogLines;
namespace structure = common::structure;

// The home directory is the one the program's environment (vehicle_test.cpp) set up.
std::string Home() { return constant::Path().HomeDir(); }

// A text that does not load is recorded as a failure, but the caller goes on with a default Value,
// so the later errors of such a test follow from the first.
structure::Value Yaml(const std::string& text) {
  auto v = structure::LoadYAML(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : structure::Value();
}

// Passes no tunnel. The default name matters only where a test looks at messages, ProviderName or
// stored figures, and those tests give their own.
Result<ProxyProviderPtr> Parse(const std::string& yaml, const std::string& name = "sub") {
  return ParseProxyProvider(name, Yaml(yaml), nullptr);
}

// Gives a flow mapping, which fits both a block list item and an inline payload list. The name
// stands in single quotes, so it must not contain one itself.
std::string SS(const std::string& name, int port = 8388) {
  return "{name: '" + name + "', type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
         ", cipher: aes-128-gcm, password: p}";
}

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// Settings by position: filter, exclude-filter, exclude-type, dialer proxy, override.
ProxiesParserSettings PS(std::string filter = "", std::string exclude_filter = "", std::string exclude_type = "",
                         std::string dialer_proxy = "", overrideSchema override_block = {}) {
  // The tunnel and the age key keep their defaults, so parsers made from these settings run
  // without either.
  ProxiesParserSettings s;
  s.name = "sub";
  s.filter = std::move(filter);
  s.exclude_filter = std::move(exclude_filter);
  s.exclude_type = std::move(exclude_type);
  s.dialer_proxy = std::move(dialer_proxy);
  s.override_ = std::move(override_block);
  return s;
}

// Returns null after recording the failure; most callers assert the pointer before they use it.
ProxiesParserPtr MakeParser(ProxiesParserSettings s) {
  auto p = NewProxiesParser(std::move(s));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? *p : nullptr;
}

// Uses the same decoder settings as ParseProxyProvider, so patterns and expressions are compiled
// here and the block behaves as one read from an entry.
overrideSchema DecodeOverride(const std::string& yaml) {
  overrideSchema o;
  auto r = structure::Decoder(structure::ProviderSettings()).Decode(Yaml(yaml), &o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return o;
}

// Checks that a faulty entry yields no provider and that its message names the fault. Messages
// built from a library's or the path check's wording are matched in part, the others in full, so a
// change of prefix or key name shows up here.
TEST(ParseProxyProvider, ConstructionErrors) {
  struct Case {
    std::string yaml;
    std::string want;  // whole message, or a part of it after "~"
  };
  // A backtick separates the patterns of a filter, so 'HK`(unclosed' is one good pattern followed
  // by one that cannot compile. The expected-status row is a disabled check, which must still
  // fail. In the override-expr row the first expression is valid, and the message has to carry
  // index 1.
  const Case cases[] = {
      {"{url: http://x.example}", "'' has unset fields: type"},
      {"{type: HTTP, url: http://x.example}", "unsupport vehicle type: HTTP"},
      {"{type: file, path: /etc/passwd}", "~path is not subpath of home directory or SAFE_PATHS: /etc/passwd"},
      {"{type: http, url: http://x.example, path: ../outside}", "~path is not subpath of home directory"},
      {"{type: http, url: http://x.example, health-check: {url: http://t.example}}", "~unset fields: enable"},
      {"{type: http, url: http://x.example, health-check: {enable: true, interval: -5}}",
       "health-check.interval must not be negative: -5"},
      {"{type: http, url: http://x.example, health-check: {enable: true, timeout: -1}}",
       "health-check.timeout must not be negative: -1"},
      {"{type: http, url: http://x.example, health-check: {enable: false, expected-status: 'abc'}}", "~abc"},
      {"{type: http, url: http://x.example, filter: 'HK`(unclosed'}", "~invalid filter regex: "},
      {"{type: http, url: http://x.example, exclude-filter: '[z-a]'}", "~invalid excludeFilter regex: "},
      {"{type: http, url: http://x.example, age-secret-key: not-a-key}", "~invalid age-secret-key: "},
      {"{type: inline}", "file doesn't have any proxy"},
      {"{type: inline, filter: HK, payload: [" + SS("US 1") + "]}", "doesn't match any proxy, please check your filter"},
      {"{type: http, url: http://x.example, override: {proxy-name: [{pattern: a}]}}", "~unset fields: target"},
      {"{type: http, url: http://x.example, override: {proxy-name: [{pattern: '(', target: b}]}}",
       "~cannot parse 'override.proxy-name[0].pattern' as *regexp2.Regexp: "},
      {"{type: http, url: http://x.example, override: {override-expr: ['.udp = true', '.a = (']}}",
       "~cannot parse 'override.override-expr[1]' as provider.OverrideExpr: "},
      {"{type: inline, payload: [{name: a, type: ss}]}", "~proxy 0 error: "},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.yaml);
    ASSERT_FALSE(got.has_value()) << c.yaml;
    const std::string msg = got.error().Message();
    // The marker is cut off before the search; without it the rest must appear somewhere in the
    // message.
    if (c.want.starts_with("~")) {
      EXPECT_NE(msg.find(c.want.substr(1)), std::string::npos) << c.yaml << " gave " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.yaml;
    }
  }
}

// Follows the settings from the entry to the finished provider, once with most of them left out,
// once with odd spelling, once with the health check disabled, and once inline.
TEST(ParseProxyProvider, KindsPathsAndHealthCheckSettings) {
  const std::string url = "http://sub.example/api?token=1";
  // The interval of 3600 belongs to the provider. The health check has none of its own, which is
  // why 300 seconds is expected from it below.
  auto http = Parse("{type: http, url: '" + url + "', interval: 3600, health-check: {enable: true, url: " +
                    "http://t.example/204}}");
  ASSERT_TRUE(http.has_value()) << http.error().Message();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*http);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->VehicleType(), VehicleType::HTTP);
  // The path is checked against the path function and also spelled out, so that a change in the
  // directory or in the hash would be noticed: files already stored under the old name would no
  // longer be found.
  EXPECT_EQ(set->Path(), constant::Path().GetPathByHash("proxies", url));
  EXPECT_EQ(set->Path(), Home() + "/proxies/" + common::utils::MakeHash(url).String());
  const auto& hc = set->Base()->HealthCheck();
  EXPECT_EQ(hc->Interval(), 300s);  // enabled without an interval
  EXPECT_TRUE(hc->Lazy());
  // The entry gives no timeout and ParseProxyProvider hands on 0; the 5000 ms are put in by the
  // health check itself.
  EXPECT_EQ(hc->Timeout(), 5000ms);
  EXPECT_EQ(set->HealthCheckURL(), "http://t.example/204");

  // Keys in any letter case; numbers as text; an absent block: no periodic check, lazy kept.
  auto weak = Parse("{TYPE: http, URL: http://a.example, Interval: '60', path: subs/a.yaml}");
  ASSERT_TRUE(weak.has_value()) << weak.error().Message();
  auto ws = std::dynamic_pointer_cast<ProxySetProvider>(*weak);
  // A relative path is resolved against the home directory.
  EXPECT_EQ(ws->Path(), Home() + "/subs/a.yaml");
  EXPECT_FALSE(ws->Base()->HealthCheck()->Auto());
  EXPECT_TRUE(ws->Base()->HealthCheck()->Lazy());

  // A disabled block keeps its URL for on-demand checks but has no interval.
  auto off = Parse("{type: file, path: a.yaml, health-check: {enable: false, url: http://t.example, interval: 60, "
                   "lazy: false, timeout: 700, expected-status: '200/204'}}");
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  auto fs = std::dynamic_pointer_cast<ProxySetProvider>(*off);
  EXPECT_EQ(fs->VehicleType(), VehicleType::File);
  EXPECT_EQ(fs->Path(), Home() + "/a.yaml");
  // The block asks for 60 seconds, but a disabled check is handed an interval of 0, so nothing
  // runs periodically. The remaining settings must still arrive, as the next lines check.
  EXPECT_FALSE(fs->Base()->HealthCheck()->Auto());
  EXPECT_FALSE(fs->Base()->HealthCheck()->Lazy());
  EXPECT_EQ(fs->Base()->HealthCheck()->Timeout(), 700ms);
  EXPECT_EQ(fs->Base()->HealthCheck()->ExpectedStatus().String(), "200/204");
  EXPECT_EQ(fs->HealthCheckURL(), "http://t.example");

  // Inline proxies are there as soon as parsing returns, with no Initial call, and carry the
  // provider's own name.
  auto inl = Parse("{type: inline, payload: [" + SS("a") + ", " + SS("b") + "]}", "mine");
  ASSERT_TRUE(inl.has_value()) << inl.error().Message();
  EXPECT_EQ((*inl)->VehicleType(), VehicleType::Inline);
  EXPECT_EQ(Names((*inl)->Proxies()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*inl)->Proxies()[0]->ProxyInfo().ProviderName, "mine");
}

// Feeds one parser with the kinds of content a subscription may deliver: a YAML document, share
// links, and the same links wrapped in base64. The error rows keep three cases apart: no proxies
// field, an empty list, and content that fits none of the forms.
TEST(ProxiesParser, ContentForms) {
  auto parser = MakeParser(PS());
  ASSERT_TRUE(parser);
  struct Case {
    std::string content;
    std::vector<std::string> want;
    std::string error;  // a part of the message
  };
  // In each link the part before the @ is the base64 form of cipher and password, and the text
  // after the # becomes the proxy's name, so the expected names are one and two.
  const std::string links = "ss://" + common::encoding::base64::StdEncoding.EncodeToString("aes-128-gcm:p") +
                            "@127.0.0.1:8388#one\nss://" +
                            common::encoding::base64::StdEncoding.EncodeToString("aes-128-gcm:p") +
                            "@127.0.0.1:8389#two\n";
  const Case cases[] = {
      {"proxies:\n  - " + SS("a") + "\n  - " + SS("b") + "\n", {"a", "b"}, ""},
      {common::encoding::base64::StdEncoding.EncodeToString(links), {"one", "two"}, ""},
      {links, {"one", "two"}, ""},
      {"other: 1\n", {}, "file must have a `proxies` field"},
      {"", {}, "file must have a `proxies` field"},
      {"proxies: []\n", {}, "file doesn't have any proxy"},
      // Neither YAML of the format nor share links: both reasons, YAML's first.
      {"proxies: 5\n", {}, "yaml: unmarshal errors: cannot unmarshal int into []map[string]interface {}, "},
      {"just words", {}, "yaml: unmarshal errors: cannot unmarshal string into provider.ProxySchema, "},
  };
  for (const auto& c : cases) {
    auto got = parser->Parse(c.content);
    // An empty error text marks a row that must succeed; only then are the names compared.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().Message();
      EXPECT_EQ(Names(*got), c.want) << c.content;
    } else {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.content << " gave "
                                                                         << got.error().Message();
    }
  }
}

// One content with every awkward kind of item goes through different filters. The expected lists
// show both which mappings are kept and in which order.
TEST(ProxiesParser, FiltersInOrderTypesDuplicatesAndNameless) {
  // Counted from 0 the items are US 1, HK 1, JP vm, HK 2, the second US 1, the nameless one, the
  // typeless one and the null. The position of the typeless one, 6, is what the last check of this
  // test expects in its message.
  const std::string content = "proxies:\n"
                              "  - " + SS("US 1") + "\n"
                              "  - " + SS("HK 1") + "\n"
                              "  - {name: 'JP vm', type: vmess, server: 127.0.0.1, port: 1, uuid: "
                              "b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto}\n"
                              "  - " + SS("HK 2") + "\n"
                              "  - " + SS("US 1") + "\n"  // a duplicate: silently dropped
                              "  - {type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n"
                              "  - {name: 'typeless', server: 127.0.0.1}\n"
                              "  - ~\n";
  struct Case {
    ProxiesParserSettings settings;
    std::vector<std::string> want;
  };
  // Filter patterns are taken in turn, each over the whole list: HK`US gives HK 1 and HK 2 and
  // then US 1, although US 1 is written first. In exclude-filter the patterns only remove, so
  // less$ drops typeless and ^JP drops JP vm.
  const Case cases[] = {
      {PS("HK`US"), {"HK 1", "HK 2", "US 1"}},
      {PS("US`HK"), {"US 1", "HK 1", "HK 2"}},
      {PS("", "less$`^JP"), {"US 1", "HK 1", "HK 2"}},
      // Excluded types ignore case; without a type a mapping is dropped once types are excluded.
      {PS("", "", "VMess|SS"), {}},
      {PS("", "", "vmess"), {"US 1", "HK 1", "HK 2"}},
      {PS("HK", "2$"), {"HK 1"}},
  };
  for (const auto& c : cases) {
    auto parser = MakeParser(c.settings);
    ASSERT_TRUE(parser);
    auto got = parser->Parse(content);
    // Excluding both types leaves nothing, and the message is the one for an empty list.
    // ConstructionErrors has the other message, for a filter that matches no proxy.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "file doesn't have any proxy");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.settings.filter << ": " << got.error().Message();
    EXPECT_EQ(Names(*got), c.want) << c.settings.filter << "/" << c.settings.exclude_filter << "/"
                                   << c.settings.exclude_type;
  }
  // A typeless mapping with a name fails as a proxy when nothing filters it out.
  auto plain = MakeParser(PS());
  auto got = plain->Parse(content);
  ASSERT_FALSE(got.has_value());
  // The index counts items as they stand in the content, including the duplicate and the nameless
  // one that were dropped before it.
  EXPECT_EQ(got.error().Message().substr(0, 15), "proxy 6 error: ");
}

TEST(ProxiesParser, DialerProxyOverrideAndRenamedNames) {
  // The provider's dialer proxy comes first, the override after it; names are filtered as
  // written, and a renamed proxy is not taken a second time by a later filter.
  auto parser = MakeParser(PS("^a`^x", "", "", "relay", DecodeOverride("{additional-prefix: 'x-'}")));
  ASSERT_TRUE(parser);
  auto got = parser->Parse("proxies:\n  - " + SS("a") + "\n  - " + SS("b") + "\n");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Names(*got), std::vector<std::string>{"x-a"});
  // The override has no dialer-proxy key, so the provider's value stays.
  EXPECT_EQ((*got)[0]->ProxyInfo().DialerProxy, "relay");

  // udp: false wins over a mapping that enables it.
  auto no_udp = MakeParser(PS("", "", "", "", DecodeOverride("{udp: false}")));
  auto u = no_udp->Parse("proxies:\n  - {name: u, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, "
                         "password: p, udp: true}\n");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_FALSE((*u)[0]->SupportUDP());

  // An empty text is a present value, so the override writes it over the relay that the provider
  // set just before.
  auto cleared = MakeParser(PS("", "", "", "relay", DecodeOverride("{dialer-proxy: ''}")));
  auto c = cleared->Parse("proxies:\n  - " + SS("a") + "\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)[0]->ProxyInfo().DialerProxy, "");
}

// The names 1 and 2 convert to numbers and pass; c does not, so the failure must point to proxy 2
// and to expression 0 with its source quoted. What follows the first 62 characters is the
// evaluator's own wording and is left open.
TEST(ProxiesParser, OverrideFailureNamesProxyAndExpression) {
  auto parser = MakeParser(PS("", "", "", "", DecodeOverride("{override-expr: ['.name |= tonumber']}")));
  ASSERT_TRUE(parser);
  auto got = parser->Parse("proxies:\n  - " + SS("1") + "\n  - " + SS("2") + "\n  - " + SS("c") + "\n");
  ASSERT_FALSE(got.has_value());
  const std::string msg = got.error().Message();
  EXPECT_EQ(msg.substr(0, 62), "proxy 2 override error: override-expr[0] \".name |= tonumber\": ") << msg;
}

// Expects one summary line per parsed content instead of one per proxy, and no line at all when
// every proxy verifies certificates.
TEST(ProxiesParser, InsecureProxiesAreCountedOncePerLoad) {
  ProxiesParserSettings named = PS();
  named.name = "subx";
  auto parser = MakeParser(named);
  const std::string trojan = "{name: t%d, type: trojan, server: 127.0.0.1, port: 443, password: p, "
                             "skip-cert-verify: %s}";
  std::string content = "proxies:\n";
  // Proxies 0 and 1 skip verification and proxy 2 does not, which gives the 2 of 3 in the expected
  // line.
  for (int i = 0; i < 3; ++i) content += "  - " + Sprintf(trojan, i, i < 2 ? "true" : "false") + "\n";
  LogLines logs;
  auto got = parser->Parse(content);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(logs.Count("[Provider] subx: 2 of its 3 proxies skip certificate verification"), 1);
  auto secure = parser->Parse("proxies:\n  - " + Sprintf(trojan, 9, "false") + "\n");
  ASSERT_TRUE(secure.has_value());
  // Still 1: the count covers both loads, so the second one, with a single verifying proxy, has
  // added nothing.
  EXPECT_EQ(logs.Count("skip certificate verification"), 1);
}

// Applies decoded blocks straight to mappings, without a parser, and compares the JSON text, so
// the order of keys is checked along with the values.
TEST(OverrideBlock, ApplyOrderAndOptionalValues) {
  struct Case {
    std::string block;
    std::string mapping;
    std::string want;  // the mapping's JSON form after Apply
  };
  // Keys that the mapping already has keep their place and new ones are appended in the order
  // Apply sets them. So interface-name comes before routing-mark in the first row, although the
  // block writes them the other way round. In the last row hk-12 becomes 12.hk, then n12.hk, then
  // [n12.hk], and the expression copies that finished name into seen.
  const Case cases[] = {
      // false, 0 and "" are applied; absent and null are not.
      {"{udp: false, routing-mark: 0, interface-name: '', tfo: ~}", "{name: a, udp: true, tfo: true}",
       R"({"name":"a","udp":false,"tfo":true,"interface-name":"","routing-mark":0})"},
      {"{tfo: true, mptcp: false, udp-over-tcp: true, up: '10', down: '20 Mbps', skip-cert-verify: true, "
       "name-cert-verify: n.example, ip-version: ipv4}",
       "{name: a}",
       R"({"name":"a","tfo":true,"mptcp":false,"udp-over-tcp":true,"up":"10","down":"20 Mbps",)"
       R"("skip-cert-verify":true,"name-cert-verify":"n.example","ip-version":"ipv4"})"},
      // Renaming rules run in turn, then the prefix and suffix, then the expressions.
      {"{proxy-name: [{pattern: '^(\\w+)-(\\d+)$', target: '$2.$1'}, {pattern: '(?<num>\\d+)', target: 'n${num}'}], "
       "additional-prefix: '[', additional-suffix: ']', override-expr: ['.seen = .name']}",
       "{name: hk-12}", R"({"name":"[n12.hk]","seen":"[n12.hk]"})"},
  };
  for (const auto& c : cases) {
    overrideSchema o = DecodeOverride(c.block);
    structure::Map m = Yaml(c.mapping).AsMap();
    auto r = o.Apply(m);
    ASSERT_TRUE(r.has_value()) << c.block << ": " << r.error().Message();
    structure::JSONWriter w;
    w.Write(structure::Value(m));
    EXPECT_EQ(w.Text(), c.want) << c.block;
  }
  // A replacement the engine refuses (no group 7) is the renaming error.
  overrideSchema bad = DecodeOverride("{proxy-name: [{pattern: 'a', target: '$7'}]}");
  structure::Map m = Yaml("{name: a}").AsMap();
  auto r = bad.Apply(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().substr(0, 27), "proxy name replace error: u") << r.error().Message();
}

// Reads the figures out of a subscription header. The expected values stand in the order upload,
// download, total, expire, and a figure that is missing or cannot be read stays 0.
TEST(SubscriptionInfo, HeaderAndValues) {
  struct Case {
    std::string header;
    SubscriptionInfo want;
    int warnings;
  };
  // Fractions are cut towards zero: 2.9 gives 2 and -3.9 gives -3. Exponent form is accepted, so
  // 1.7e9 is 1700000000. Key names ignore letter case and surrounding spaces, and the two useless
  // parts in the second row cost one warning between them without touching the other figures.
  const Case cases[] = {
      {"upload=1; download=2.9; total=10; expire=", {1, 2, 10, 0}, 1},
      {"UPLOAD = 5 ;Total=7;noise;other=x", {5, 0, 7, 0}, 1},
      {"expire=1.7e9; download=-3.9", {0, -3, 0, 1700000000}, 0},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    // A new capture for every row, so that the count belongs to that row's header alone.
    LogLines logs;
    EXPECT_EQ(NewSubscriptionInfo(c.header), c.want) << c.header;
    EXPECT_EQ(logs.Count("[Provider] get subscription-userinfo: failed to parse value '"), c.warnings) << c.header;
  }
  // Called directly for the limits: a leading plus is fine, while 1e400, which is beyond the range
  // of a double, and nan are errors and not huge or undefined figures.
  EXPECT_EQ(*parseValue("+42"), 42);
  EXPECT_EQ(parseValue("1e400").error().Message(), "failed to parse value '1e400'");
  EXPECT_EQ(parseValue("nan").error().Message(), "failed to parse value 'nan'");
  EXPECT_EQ(SubscriptionInfo({1, 2, 10, 0}).MarshalJSON(), R"({"Upload":1,"Download":2,"Total":10,"Expire":0})");
}

// A live connection as the statistics manager lists it, through the given providers.
class FakeTracker final : public tunnel::statistic::Tracker {
 public:
  // The provider names become the provider chain, which is what ties this connection to a
  // provider.
  FakeTracker(std::string id, std::vector<std::string> providers) : id_(std::move(id)) {
    providers_.assign(providers.begin(), providers.end());
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return providers_; }
  std::string RemoteDestination() const override { return "t.example:443"; }
  // Records the call and takes the tracker out of the global manager, so that no later test finds
  // it in the list.
  Result<void> Close() override {
    closed = true;
    tunnel::statistic::GlobalManager().Leave(*this);
    return Ok();
  }
  std::string ID() const override { return id_; }
  tunnel::statistic::TrackerInfoPtr Info() const override { return nullptr; }
  bool closed = false;

 private:
  std::string id_;
  constant::Chain chain_, providers_;
};

// Takes a file provider through its life: payload, first load, pushed content, refused content,
// close. Two joined connections show which ones a first load ends.
TEST(ProxySetProvider, FileProviderLoadsUpdatesAndSideLoads) {
  // The provider made below is called local. The first tracker names it in its chain and the
  // second does not, so only the first may be closed.
  auto through = std::make_shared<FakeTracker>("parse-test-1", std::vector<std::string>{"group", "local"});
  auto other = std::make_shared<FakeTracker>("parse-test-2", std::vector<std::string>{"elsewhere"});
  tunnel::statistic::GlobalManager().Join(through);
  tunnel::statistic::GlobalManager().Join(other);
  const std::string path = Home() + "/local-provider.yaml";
  { std::ofstream(path) << "proxies:\n  - " << SS("one") << "\n"; }
  // The payload and the file hold different names, which lets the checks tell the seed list from
  // the loaded one.
  auto got = Parse("{type: file, path: local-provider.yaml, payload: [" + SS("seed") + "]}", "local");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto p = std::dynamic_pointer_cast<ProxySetProvider>(*got);
  // The payload is the list until the first load, at version 0.
  EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"seed"});
  EXPECT_EQ(p->Version(), 0u);
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto init = co_await p->Initial();
    EXPECT_TRUE(init.has_value()) << (init ? "" : init.error().Message());
    EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"one"});
    EXPECT_EQ(p->Version(), 1u);
    // Content handed in directly replaces the list just as a load does and raises the version from
    // 1 to 2.
    auto side = co_await p->SideUpdate("proxies:\n  - " + SS("pushed") + "\n");
    EXPECT_TRUE(side.has_value());
    EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"pushed"});
    EXPECT_EQ(p->Version(), 2u);
    // Content that fails to parse leaves the list in place.
    auto broken = co_await p->SideUpdate("proxies: []\n");
    EXPECT_FALSE(broken.has_value());
    EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"pushed"});
  }));
  // The first load ended the connections made through this provider's earlier proxies.
  EXPECT_TRUE(through->closed);
  // Had the provider closed connections without looking at their chains, this one would be closed
  // too. It is then closed by hand to leave the manager as it was.
  EXPECT_FALSE(other->closed);
  (void)other->Close();
  auto json = p->MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->substr(0, 60), R"({"name":"local","type":"Proxy","vehicleType":"File","proxies)");
  // A file brings no subscription figures, and the key is then left out altogether.
  EXPECT_EQ(json->find("subscriptionInfo"), std::string::npos);
  EXPECT_TRUE(p->Close().has_value());
}

// An inline provider has no source to read again, so Update must leave the version and the proxies
// as they are and move only the time.
TEST(InlineProvider, UpdateOnlyStampsTheTime) {
  auto got = Parse("{type: inline, payload: [" + SS("a") + "]}");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto p = std::dynamic_pointer_cast<InlineProvider>(*got);
  const SystemTime before = p->UpdatedAt();
  const uint32_t version = p->Version();
  auto first = p->Proxies()[0];
  // The comparison below is strict, so the loop lets the clock move past the creation time first;
  // on a coarse clock both readings could otherwise be equal.
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    while (std::chrono::system_clock::now() == before) co_await Yield();
    auto up = co_await p->Update();
    EXPECT_TRUE(up.has_value());
  }));
  EXPECT_GT(p->UpdatedAt(), before);
  EXPECT_EQ(p->Version(), version);
  // Compares the proxy itself and not its name, so a list rebuilt with equal content would fail
  // here.
  EXPECT_EQ(p->Proxies()[0], first);
  auto json = p->MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("vehicleType":"Inline")"), std::string::npos);
  // The entry has no expected-status, which is shown as a star. The time follows it directly, so
  // no subscription figures stand between them.
  EXPECT_NE(json->find(R"("expectedStatus":"*","updatedAt":")"), std::string::npos) << *json;
}

// Loads from a real server twice and checks that the second answer, a 304, changes neither list
// nor version. A second provider then has to get both its list and its figures from what the first
// one stored.
TEST(ProxySetProvider, HttpSubscriptionWithEntityTagsAndFigures) {
  testing::FileServer nginx(
      "  location = /list.yaml { add_header subscription-userinfo \"upload=1; download=2.9; total=10; expire=\"; }");
  ZUP_NEED_PEER(nginx.Ok(), nginx.Why());
  // Switched on for this test and off again at its end; without it the second request would not be
  // answered with 304.
  SetETag(true);
  nginx.Serve("list.yaml", "proxies:\n  - " + SS("a") + "\n  - " + SS("b") + "\n");
  auto got = Parse("{type: http, url: '" + nginx.Url("list.yaml") + "', interval: 0}", "figures");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto p = std::dynamic_pointer_cast<ProxySetProvider>(*got);
  // A copy left by an earlier run would satisfy the first load without a request, and the server's
  // log would not show the expected 200.
  std::filesystem::remove(p->Path());
  LogLines logs;
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto init = co_await p->Initial();
    EXPECT_TRUE(init.has_value()) << (init ? "" : init.error().Message());
    auto same = co_await p->Update();  // answered 304: same list, same version
    EXPECT_TRUE(same.has_value());
  }));
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"a", "b"}));
  // One change of content, one version: the 304 has not raised it.
  EXPECT_EQ(p->Version(), 1u);
  auto sub = p->GetSubscriptionInfo();
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(*sub, (SubscriptionInfo{1, 2, 10, 0}));
  // One warning for the empty expire value per reading: the two responses; the first load
  // had figures from its response and did not read the stored text back.
  EXPECT_EQ(logs.Count("[Provider] get subscription-userinfo: failed to parse value ''"), 2);
  auto json = p->MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("subscriptionInfo":{"Upload":1,"Download":2,"Total":10,"Expire":0}})"), std::string::npos)
      << *json;
  // The log proves that both requests reached the server, first with a full answer and then with
  // an unchanged one.
  auto log = nginx.LogOf(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, 4), "200 ");
  EXPECT_EQ(log[1].substr(0, 4), "304 ");

  // A provider made afresh finds the stored figures in the cache file at its first load; the
  // responses' store runs on its own, so wait until it has landed.
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto cache = co_await component::profile::cachefile::CacheAsync();
    while (cache && cache->GetSubscriptionInfo("figures").empty()) co_await SleepFor(10ms);
  }));
  // The same URL leads to the same local file and the same name to the same stored figures, so
  // this provider finds what the first one left.
  auto again = Parse("{type: http, url: '" + nginx.Url("list.yaml") + "'}", "figures");
  auto p2 = std::dynamic_pointer_cast<ProxySetProvider>(*again);
  // The stored figures are not read at construction, so there are none until the first load.
  EXPECT_FALSE(p2->GetSubscriptionInfo().has_value());
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto init = co_await p2->Initial();  // from the local file: no request
    EXPECT_TRUE(init.has_value());
  }));
  ASSERT_TRUE(p2->GetSubscriptionInfo().has_value());
  EXPECT_EQ(*p2->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 10, 0}));
  // Still the two requests of the first provider; loading the second one added none.
  EXPECT_EQ(nginx.Log().size(), 2u);
  SetETag(false);
}

// Serves content that has to be unwrapped before it can be parsed: an age-encrypted list, read
// with and without the key, and share links in base64.
TEST(ProxySetProvider, ArmouredAndBase64Content) {
  testing::FileServer nginx;
  ZUP_NEED_PEER(nginx.Ok(), nginx.Why());
  ZUP_NEED_PROGRAMS("age", "age-keygen");
  zup::interop::dialer::TempDir dir;
  // The output holds both keys, each at the end of a line of its own. They are cut out by their
  // known beginnings, AGE-SECRET-KEY- and age1, up to the line break.
  std::string keys = zup::interop::dialer::CommandOutput("age-keygen 2>/dev/null");
  std::string secret = keys.substr(keys.find("AGE-SECRET-KEY-"));
  secret = secret.substr(0, secret.find('\n'));
  std::string pub = keys.substr(keys.find("age1"));
  pub = pub.substr(0, pub.find('\n'));
  std::string plain = dir.Write("plain.yaml", "proxies:\n  - " + SS("sealed") + "\n");
  // The option -a asks for the armoured text form and -r names the public key to encrypt for.
  std::string armoured = zup::interop::dialer::CommandOutput("age -a -r " + pub + " " + plain);
  ASSERT_NE(armoured.find("-----BEGIN AGE ENCRYPTED FILE-----"), std::string::npos) << armoured;
  nginx.Serve("sealed.age", armoured);
  const std::string links = "ss://" + common::encoding::base64::StdEncoding.EncodeToString("aes-128-gcm:p") +
                            "@127.0.0.1:8388#linked\n";
  nginx.Serve("links.txt", common::encoding::base64::StdEncoding.EncodeToString(links));

  auto sealed = Parse("{type: http, url: '" + nginx.Url("sealed.age") + "', age-secret-key: " + secret + "}", "s1");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  // Construction succeeds without the key because content is not looked at until Initial; the
  // failure is expected there.
  auto wrong = Parse("{type: http, url: '" + nginx.Url("sealed.age") + "'}", "s2");
  auto linked = Parse("{type: http, url: '" + nginx.Url("links.txt") + "'}", "s3");
  ASSERT_TRUE(wrong.has_value() && linked.has_value());
  // Removes copies of an earlier run. The key pair is new each time, so an old encrypted file
  // could not be opened with this one.
  for (const auto& p : {*sealed, *wrong, *linked}) {
    std::filesystem::remove(std::dynamic_pointer_cast<ProxySetProvider>(p)->Path());
  }
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto a = co_await (*sealed)->Initial();
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
    auto b = co_await (*wrong)->Initial();
    EXPECT_FALSE(b.has_value());
    if (!b) {
      EXPECT_EQ(b.error().Message().substr(0, 22), "decrypt config error: ") << b.error().Message();
    }
    auto c = co_await (*linked)->Initial();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  }));
  EXPECT_EQ(Names((*sealed)->Proxies()), std::vector<std::string>{"sealed"});
  // The failed load leaves the provider usable but empty, with nothing of the encrypted text taken
  // as a proxy.
  EXPECT_EQ((*wrong)->Count(), 0);
  EXPECT_EQ(Names((*linked)->Proxies()), std::vector<std::string>{"linked"});
}

}  // namespace parse_test
}  // namespace engine::adapter::provider

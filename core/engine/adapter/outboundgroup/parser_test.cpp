// ParseProxyGroup: every message, the removed keys, include-all, expected statuses, the
// group's own provider and its health-check settings, used providers and their test URLs,
// and the kind dispatch.

#include <gtest/gtest.h>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outboundgroup/parser.h"
#include "core/engine/adapter/outboundgroup/testutil_test.h"
#include "core/engine/adapter/provider/proxy_provider.h"
#include "core/engine/common/structure/yaml.h"

namespace engine::adapter::outboundgroup {
namespace parser_test {

using testing::FakeProviderPtr;
using testing::LogCapture;
using testing::MakeProvider;
using testing::MakeProxy;

// A configuration's maps: three proxies, the built-ins, one provider and one group.
struct Config {
  // DIRECT and COMPATIBLE go into this map but not into allProxies, so include-all does not pick
  // them up.
  ProxyMap proxies;
  provider::ProxyProviderMap providers;
  std::vector<std::string> allProxies{"HK-1", "JP-1", "US-1"};
  std::vector<std::string> allProviders{"sub"};
  // The same object as providers["sub"], kept under its concrete type so that tests can change its
  // url and read what was registered on it.
  FakeProviderPtr sub;

  Config() {
    for (const auto& n : allProxies) proxies[n] = MakeProxy(n);
    proxies["DIRECT"] = MakeProxy("DIRECT", AdapterType::Direct);
    // The default empty fallback; without this entry, any configuration that sets no
    // empty-fallback of its own fails.
    proxies["COMPATIBLE"] = MakeProxy("COMPATIBLE", AdapterType::Compatible);
    sub = MakeProvider("sub", {MakeProxy("sub-1"), MakeProxy("sub-2")});
    // Not empty, so a group that uses this provider and has no url adopts this one.
    sub->url = "http://sub.example/check";
    providers["sub"] = sub;
  }

  Result<ProxyGroupPtr> Parse(std::string_view yaml) {
    auto v = common::structure::LoadYAML(yaml);
    EXPECT_TRUE(v && v->IsMap()) << yaml;
    // EXPECT_TRUE does not stop the function, so this return keeps AsMap from being called on a
    // failed or non-map value.
    if (!v || !v->IsMap()) return NewError("bad test yaml");
    return ParseProxyGroup(v->AsMap(), proxies, providers, allProxies, allProviders);
  }
  // Parses and adds the group to the proxy map, as the configuration parser does.
  ProxyGroupPtr Add(std::string_view yaml) {
    // Parse alone leaves the proxy map unchanged, though it may add the group's own provider to
    // providers.
    auto g = Parse(yaml);
    // The streamed part is evaluated only if the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(g) << yaml << ": " << g.error().Message();
    // Covers a relay as well, which parses without an error but yields no group.
    if (!g || !*g) return nullptr;
    // From here on, later entries can name this group under `proxies`. A proxy already stored
    // under that name would be replaced.
    proxies[(*g)->Name()] = NewProxy(*g);
    return *g;
  }
};

std::vector<std::string> MemberNames(const ProxyGroupPtr& g) { return g->Proxies()->Names(); }

// Works only for groups with proxies of their own; for others at() throws, as no provider carries
// the group's name. The local pointer ends with the call, but the map's own share keeps the
// provider alive.
const provider::HealthCheck& OwnCheck(const Config& c, const std::string& name) {
  auto h = std::dynamic_pointer_cast<provider::providerHandle>(c.providers.at(name));
  return *h->Base()->HealthCheck();
}

// The wanted texts with a "g: " prefix pin errors that name the group; those without it are
// returned as the decoder, the load-balance constructor or the final type check gives them. The
// filter '(x' without include-all is not compiled by ParseProxyGroup itself, so that case reaches
// the selector's constructor, which has to give the same message.
TEST(GroupParser, Messages) {
  struct Case {
    std::string yaml, want;
  };
  const Case cases[] = {
      {"{type: select, proxies: [HK-1]}", "format error"},
      {"{name: g, proxies: [HK-1]}", "format error"},
      {"{name: '', type: select, proxies: [HK-1]}", "format error"},
      {"{name: g, type: [a], proxies: [HK-1]}", "format error"},
      {"{name: g, type: select, proxies: [HK-1], empty-fallback: other}", "g: empty fallback proxy 'other' not found"},
      {"{name: g, type: select, proxies: [HK-1], empty-fallback: grp}", "g: empty fallback proxy 'grp' not found"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [], use: []}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [HK-1], expected-status: 'x'}", "g: "},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [grp]}", "g: proxy group grp can't contains in `use`"},
      {"{name: g, type: select, proxies: [HK-1, nope]}", "g: 'nope' not found"},
      {"{name: sub, type: select, proxies: [HK-1]}", "sub: duplicate provider name"},
      {"{name: g, type: Select, proxies: [HK-1]}", "unsupported type: Select"},
      {"{name: g, type: load-balance, proxies: [HK-1], strategy: rr}", "unsupported strategy: rr"},
      {"{name: g, type: load-balance, proxies: [HK-1], strategy: round-robin, hash-key: in-user}",
       "unsupported hash-key: round-robin does not hash"},
      {"{name: g, type: select, proxies: [HK-1], filter: '(x'}", "g: invalid filter regex: `(x`: "},
      {"{name: g, type: select, include-all-proxies: true, filter: 'a`(x'}", "g: invalid filter regex: `(x`: "},
      {"{name: g, type: select, proxies: [HK-1], default-selected: {a: 1}}", "'default-selected' expected type"},
  };
  for (const auto& c : cases) {
    // A fresh Config per case, because parsing can add providers and would let one case turn the
    // next into a duplicate-name error.
    Config cfg;
    // Puts grp in both maps: as a group among the proxies, for the empty-fallback case, and as a
    // compatible provider, for the `use` case.
    ASSERT_TRUE(cfg.Add("{name: grp, type: select, proxies: [HK-1]}"));
    auto g = cfg.Parse(c.yaml);
    ASSERT_FALSE(g) << c.yaml;
    // A substring is enough here, since some messages end in text from the regex library or the
    // decoder.
    EXPECT_NE(g.error().Message().find(c.want), std::string::npos) << c.yaml << " gave " << g.error().Message();
    // Texts that begin with the group's name must also stand at the very start of the message, so
    // another prefix in front of them would fail.
    if (c.want.find(": ") != std::string::npos && c.want.rfind("g: ", 0) == 0) {
      EXPECT_EQ(g.error().Message().rfind(c.want, 0), 0u) << c.yaml << " gave " << g.error().Message();
    }
  }
  Config cfg;
  auto missing = cfg.Parse("{name: g, type: select}");
  // Matches the error value rather than its text, which works only while the group name is added
  // by wrapping.
  EXPECT_TRUE(Is(missing.error(), errMissProxy));
  auto dup = cfg.Parse("{name: sub, type: select, proxies: [HK-1]}");
  EXPECT_TRUE(Is(dup.error(), errDuplicateProvider));
  // The decoder's own text is not shown for the common options.
  auto fmt = cfg.Parse("{name: g, type: select, proxies: [HK-1], interval: [1]}");
  ASSERT_FALSE(fmt);
  EXPECT_EQ(fmt.error().Message(), "format error");
  // The default empty fallback must exist too.
  cfg.proxies.erase("COMPATIBLE");
  // The fallback is looked up although the group has a member and would not need it.
  auto nofb = cfg.Parse("{name: g, type: select, proxies: [HK-1]}");
  ASSERT_FALSE(nofb);
  EXPECT_EQ(nofb.error().Message(), "g: empty fallback proxy 'COMPATIBLE' not found");
}

TEST(GroupParser, RemovedKeysAreLoggedAndIgnored) {
  Config cfg;
  // Created before the group is parsed, so that the warnings fall within the capture.
  LogCapture logs;
  auto g = cfg.Add("{name: g, type: select, proxies: [HK-1], interface-name: eth0, routing-mark: 5, dialer-proxy: x}");
  ASSERT_TRUE(g);
  EXPECT_EQ(logs.Count("The group [g] with interface-name configuration was removed, please set it directly on the "
                       "proxy instead"),
            1);
  EXPECT_EQ(logs.Count("The group [g] with routing-mark configuration was removed, please set it directly on the "
                       "proxy instead"),
            1);
  EXPECT_EQ(logs.Count("The group [g] with dialer-proxy configuration is not allowed, please set it directly on the "
                       "proxy instead"),
            1);
  // The eth0 of the entry must not reach the group, not even as information.
  EXPECT_EQ(g->ProxyInfo().Interface, "");
}

TEST(GroupParser, EmptyFallbackAndIncludeAll) {
  {
    Config cfg;
    // The filter matches no proxy, and HK-1 still stays: filters apply to included names, not to
    // those listed under `proxies`.
    auto g = cfg.Add("{name: g, type: select, proxies: [HK-1], empty-fallback: DIRECT, filter: nothing}");
    ASSERT_TRUE(g);
    EXPECT_EQ(MemberNames(g), std::vector<std::string>{"HK-1"});  // own proxies are not filtered
  }
  {
    Config cfg;
    // Nothing is left to include and no provider is used, so the fallback's name becomes the only
    // member.
    cfg.allProxies.clear();
    auto g = cfg.Add("{name: g, type: select, include-all-proxies: true}");
    ASSERT_TRUE(g);
    EXPECT_EQ(MemberNames(g), std::vector<std::string>{"COMPATIBLE"});
  }
  {
    Config cfg;
    // The backquote separates two patterns, HK and -1. HK-1 matches both and appears twice; JP-1
    // and US-1 match only the second.
    auto g = cfg.Add("{name: g, type: select, include-all-proxies: true, filter: 'HK`-1'}");
    ASSERT_TRUE(g);
    EXPECT_EQ(MemberNames(g), (std::vector<std::string>{"HK-1", "HK-1", "JP-1", "US-1"}));
  }
  {
    Config cfg;
    auto g = cfg.Add("{name: g, type: select, proxies: [US-1], include-all-proxies: true}");
    ASSERT_TRUE(g);
    // The named US-1 comes first, then the three included names follow, with US-1 again. Repeats
    // are not removed.
    EXPECT_EQ(MemberNames(g), (std::vector<std::string>{"US-1", "HK-1", "JP-1", "US-1"}));
  }
  {
    Config cfg;
    auto g = cfg.Add("{name: g, type: select, include-all: true}");
    ASSERT_TRUE(g);
    // The three proxies come from the group's own provider, which stands before sub, and the last
    // two from sub.
    EXPECT_EQ(MemberNames(g), (std::vector<std::string>{"HK-1", "JP-1", "US-1", "sub-1", "sub-2"}));
    EXPECT_EQ(g->Providers().size(), 2u);
    EXPECT_EQ(g->Providers()[0]->Name(), "g");
    // Compares pointers: the group shares the provider from the map and does not build another.
    EXPECT_EQ(g->Providers()[1], cfg.sub);
  }
  {
    Config cfg;
    auto g = cfg.Add("{name: g, type: select, include-all-providers: true}");
    ASSERT_TRUE(g);
    EXPECT_EQ(MemberNames(g), (std::vector<std::string>{"sub-1", "sub-2"}));
    // With no proxies named or included, step 10 is skipped and the group gets no provider of its
    // own.
    EXPECT_EQ(cfg.providers.count("g"), 0u);
  }
}

TEST(GroupParser, ExpectedStatusAndIntervals) {
  struct Case {
    std::string yaml;
    // Left empty to skip the JSON check for that case.
    std::string status;   // the group's text
    std::string ranges;   // the own health check's ranges
    int64_t interval_s;
    std::string url;
  };
  const std::string def = DefaultTestURL();
  // The first case shows both forms of a status: the text is only trimmed, while the parsed ranges
  // print with a slash. The select case keeps interval 0, and the load-balance one has -5, which
  // misses the default of 300 and is clamped to 0.
  const Case cases[] = {
      {"{name: g, type: url-test, proxies: [HK-1], expected-status: ' 200,204 '}", "200,204", "200/204", 300, def},
      {"{name: g, type: fallback, proxies: [HK-1], expected-status: '  '}", "*", "*", 300, def},
      {"{name: g, type: select, proxies: [HK-1], url: 'http://t/204'}", "", "*", 0, "http://t/204"},
      {"{name: g, type: url-test, proxies: [HK-1], url: 'http://t/204', interval: 60}", "*", "*", 60, "http://t/204"},
      {"{name: g, type: load-balance, proxies: [HK-1], url: 'http://t/204', interval: -5}", "*", "*", 0,
       "http://t/204"},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto g = cfg.Add(c.yaml);
    ASSERT_TRUE(g) << c.yaml;
    const auto& hc = OwnCheck(cfg, "g");
    EXPECT_EQ(hc.URL(), c.url) << c.yaml;
    EXPECT_EQ(hc.ExpectedStatus().String(), c.ranges) << c.yaml;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(hc.Interval()).count(), c.interval_s) << c.yaml;
    // No case sets lazy, so this pins the default of true.
    EXPECT_TRUE(hc.Lazy()) << c.yaml;
    auto json = g->MarshalJSON();
    ASSERT_TRUE(json);
    if (!c.status.empty()) {
      EXPECT_NE(json->find("\"expectedStatus\":\"" + c.status + "\""), std::string::npos) << *json;
    }
  }
  Config cfg;
  // The timeout is read as milliseconds, unlike the interval, which the cases above compare in
  // seconds.
  ASSERT_TRUE(cfg.Add("{name: g, type: url-test, proxies: [HK-1], lazy: false, timeout: 1500}"));
  EXPECT_FALSE(OwnCheck(cfg, "g").Lazy());
  EXPECT_EQ(OwnCheck(cfg, "g").Timeout(), std::chrono::milliseconds(1500));
}

TEST(GroupParser, UsedProvidersAndTheirURLs) {
  {
    Config cfg;
    auto g = cfg.Add("{name: g, type: url-test, use: [sub]}");
    ASSERT_TRUE(g);
    EXPECT_NE(g->MarshalJSON()->find(R"("testUrl":"http://sub.example/check")"), std::string::npos);
    // Adopting the provider's URL must not register a second check on it.
    EXPECT_TRUE(cfg.sub->registered.empty());
  }
  {
    Config cfg;
    // The change reaches the parser because the map holds the same object. With no URL from the
    // group or the provider, the default one is left.
    cfg.sub->url = "";
    auto g = cfg.Add("{name: g, type: fallback, use: [sub]}");
    ASSERT_TRUE(g);
    EXPECT_NE(g->MarshalJSON()->find("\"testUrl\":\"" + DefaultTestURL() + "\""), std::string::npos);
  }
  {
    Config cfg;
    auto g = cfg.Add(
        "{name: g, type: url-test, use: [sub], url: 'http://g/204', filter: 'sub', interval: 30, "
        "expected-status: '204'}");
    ASSERT_TRUE(g);
    // A url on the group registers exactly one task, carrying the group's filter, interval and
    // statuses along with it.
    ASSERT_EQ(cfg.sub->registered.size(), 1u);
    EXPECT_EQ(cfg.sub->registered[0].url, "http://g/204");
    EXPECT_EQ(cfg.sub->registered[0].expected, "204");
    EXPECT_EQ(cfg.sub->registered[0].filter, "sub");
    EXPECT_EQ(cfg.sub->registered[0].interval, 30u);
  }
  {
    // Named proxies and used providers: the own provider first.
    Config cfg;
    auto g = cfg.Add("{name: g, type: select, proxies: [JP-1], use: [sub]}");
    ASSERT_TRUE(g);
    EXPECT_EQ(MemberNames(g), (std::vector<std::string>{"JP-1", "sub-1", "sub-2"}));
    // This vehicle type is what makes getProviders reject the group's name in a later `use` list.
    EXPECT_EQ(cfg.providers.at("g")->VehicleType(), provider::VehicleType::Compatible);
  }
}

TEST(GroupParser, Kinds) {
  // One Config for the whole test, since later groups refer to earlier ones.
  Config cfg;
  auto sel = cfg.Add("{name: s, type: select, proxies: [HK-1, JP-1], default-selected: JP-1}");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Type(), AdapterType::Selector);
  // JP-1 is the second member, so this shows that default-selected took effect rather than the
  // list order.
  EXPECT_EQ(sel->Now(), "JP-1");
  EXPECT_NE(std::dynamic_pointer_cast<SelectAble>(sel), nullptr);
  auto ut = cfg.Add("{name: u, type: url-test, proxies: [HK-1], tolerance: 80, hidden: true, icon: x}");
  ASSERT_TRUE(ut);
  EXPECT_EQ(ut->Type(), AdapterType::URLTest);
  EXPECT_TRUE(ut->Hidden());
  EXPECT_EQ(ut->Icon(), "x");
  // Resolves s and u as proxies, which works only because Add has stored both groups before.
  auto fb = cfg.Add("{name: f, type: fallback, proxies: [s, u]}");
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->Type(), AdapterType::Fallback);
  EXPECT_EQ(MemberNames(fb), (std::vector<std::string>{"s", "u"}));
  auto lb = cfg.Add("{name: l, type: load-balance, proxies: [HK-1, US-1], strategy: sticky-sessions, disable-udp: true}");
  ASSERT_TRUE(lb);
  EXPECT_EQ(lb->Type(), AdapterType::LoadBalance);
  EXPECT_FALSE(lb->SupportUDP());
  // Unlike the selector, a load-balance group offers no manual selection, and callers find that
  // out by this cast.
  EXPECT_EQ(std::dynamic_pointer_cast<SelectAble>(lb), nullptr);
  // Keys in any letter case, as the group decoder reads them.
  auto upper = cfg.Add("{NAME: upper, Type: select, Proxies: [US-1]}");
  ASSERT_TRUE(upper);
  EXPECT_EQ(MemberNames(upper), std::vector<std::string>{"US-1"});

  LogCapture logs;
  // Uses Parse because there is no group to add. The result counts as a success although the
  // pointer in it is null.
  auto relay = cfg.Parse("{name: r, type: relay, proxies: [HK-1, JP-1]}");
  ASSERT_TRUE(relay);
  EXPECT_EQ(*relay, nullptr);
  // The relay's own provider was stored before the type was looked at, so the name r is taken
  // among the providers.
  EXPECT_EQ(cfg.providers.count("r"), 1u);
  EXPECT_EQ(logs.Count("The group [r] with relay type was removed, please using dialer-proxy instead"), 1);
  // A group that still names the dropped relay fails: members are looked up in the proxy map, and
  // the provider called r does not count.
  auto later = cfg.Parse("{name: after, type: select, proxies: [r]}");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "after: 'r' not found");
}

}  // namespace parser_test
}  // namespace engine::adapter::outboundgroup

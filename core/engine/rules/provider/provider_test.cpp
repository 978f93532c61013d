/*
 * Tests rule providers from configuration text to match results. Parse feeds a YAML entry through
 * ParseRuleProvider, and the tests then load, update and query the provider, inside RunFor where a
 * step has to be awaited. Files live under one temporary home directory, downloads come from a
 * local nginx server, and FakeTunnel supplies the provider map and the update callback. The
 * tunnel, the home directory and the entity-tag switch are shared by the whole process, so tests
 * that change the tunnel or turn the switch on put them back at the end.
 */
#include "core/engine/rules/provider/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/engine/adapter/provider/nginx_test.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/rule_set.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/rules/provider/testutil_test.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::rules::provider {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Every test of this program shares one home directory.
class HomeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<zup::interop::dialer::TempDir>();
    // Relative provider paths and the hashed cache paths both start at the home directory, so it
    // has to be set before a provider is parsed.
    constant::Path().SetHomeDir(dir->path());
  }
  void TearDown() override { dir.reset(); }
  static inline std::unique_ptr<zup::interop::dialer::TempDir> dir;
};
// Registered during static initialization, so SetUp runs before the first test. GoogleTest takes
// ownership of the object, and it must not be deleted here.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnv);

std::string Home() { return constant::Path().HomeDir(); }

class FakeTunnel : public P::Tunnel {
 public:
  std::shared_ptr<const P::ProxyProviderMap> Providers() const override {
    return std::make_shared<const P::ProxyProviderMap>();
  }
  // Returns a snapshot: Set puts a new map in place and does not edit the old one, so a rule still
  // holding the earlier map can go on reading it without the lock.
  std::shared_ptr<const P::RuleProviderMap> RuleProviders() const override {
    std::lock_guard lk(mu_);
    return map_;
  }
  engine::common::utils::Callback<P::RuleProviderPtr>& RuleUpdateCallback() override { return cb_; }
  void Set(P::RuleProviderMap m) {
    std::lock_guard lk(mu_);
    map_ = std::make_shared<const P::RuleProviderMap>(std::move(m));
  }

 private:
  mutable std::mutex mu_;
  // Starts as an empty map, not null, so a lookup made before Set finds nothing and has no null
  // pointer to follow.
  std::shared_ptr<const P::RuleProviderMap> map_ = std::make_shared<const P::RuleProviderMap>();
  engine::common::utils::Callback<P::RuleProviderPtr> cb_;
};

// Dereferences the result unchecked, so the text must be valid YAML.
engine::common::structure::Value Yaml(const std::string& text) { return *engine::common::structure::LoadYAML(text); }

// Without a bundle opener, a path-in-bundle key would be accepted but have no effect.
Result<P::RuleProviderPtr> Parse(const std::string& name, const std::string& yaml) {
  return ParseRuleProvider(name, Yaml(yaml), ParseRule, nullptr);
}

bool MatchHost(const P::RuleProviderPtr& p, const std::string& host) {
  // Needs a named variable because Match takes the metadata by non-const reference. The empty
  // helper has no resolver, which is enough for domain sets.
  auto m = HostMeta(host);
  return p->Match(m, {});
}

// Waits on the loop until cond holds or the limit passes.
template <class F>
awaitable<bool> Eventually(F cond, Duration limit = 5s) {
  auto until = SteadyClock::now() + limit;
  // The condition is tested before the clock, so a condition that already holds returns at once,
  // and a false result can come up to one sleep later than the limit.
  while (!cond()) {
    if (SteadyClock::now() > until) co_return false;
    // Suspending hands the loop back, so work waiting there can make the condition true.
    co_await SleepFor(20ms);
  }
  co_return true;
}

TEST(ParseRuleProvider, Errors) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // The rows follow the order of the checks: required keys, then behavior, format and type, then
  // the path. Missing required keys are listed together in the message. "File" and "Domain" fail
  // on letter case alone, and the inline row shows that a bad format is refused even where it is
  // not used.
  const Case cases[] = {
      {"{url: x}", "'' has unset fields: behavior, type"},
      {"{type: file}", "'' has unset fields: behavior"},
      {"{type: ftp, behavior: domain}", "unsupported vehicle type: ftp"},
      {"{type: File, behavior: domain, path: a.txt}", "unsupported vehicle type: File"},
      {"{type: file, behavior: Domain, path: a.txt}", "unsupported behavior type: Domain"},
      {"{type: inline, behavior: domain, format: json, payload: [a.test]}", "unsupported format type: json"},
      {"{type: file, behavior: domain, path: /etc/hosts}", "path is not subpath of home directory or SAFE_PATHS"},
      {"{type: http, behavior: domain, url: 'http://x/', path: ../../outside}", "path is not subpath of home directory"},
      {"{type: http, behavior: domain, url: 'http://x/', interval: soon}", "cannot parse 'interval' as int"},
      {"{type: inline, behavior: domain, payload: a.test}", "'payload' is not a slice"},
  };
  for (const auto& c : cases) {
    auto r = Parse("p", c.yaml);
    // Ends the test if a row parses, since the next line needs an error to read.
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.yaml << ": " << r.error().Message();
  }
  auto unsafe = Parse("p", "{type: file, behavior: domain, path: /etc/hosts}");
  ASSERT_FALSE(unsafe);
  // The refused path is also carried as a typed error, so callers can get at it without picking
  // the message apart.
  const auto* detail = As<constant::NotSafePathError>(unsafe.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Path, "/etc/hosts");
}

TEST(ParseRuleProvider, HttpDefaultPathAndWeakNumbers) {
  // Keys in mixed case, a number given as text and a hexadecimal number must all decode.
  auto r = Parse("remote", "{TYPE: http, Behavior: ipcidr, url: 'http://rules.example/cn.txt', interval: '3600', "
                           "size-limit: 0x10, format: text, header: {X-A: [b, c]}}");
  ASSERT_TRUE(r) << r.error().Message();
  // Format and Fetcher belong to the concrete class, not to the interface that ParseRuleProvider
  // returns.
  auto p = std::dynamic_pointer_cast<RuleSetProvider>(*r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->VehicleType(), P::VehicleType::HTTP);
  EXPECT_EQ(p->Behavior(), RuleBehavior::IPCIDR);
  EXPECT_EQ(p->Format(), RuleFormat::TextRule);
  // With no path given, the cache file is the URL's hash inside the rules folder of the home
  // directory.
  EXPECT_EQ(p->Fetcher()->Vehicle()->Path(), Home() + "/rules/" + engine::common::utils::MakeHash("http://rules.example/cn.txt").String());
  EXPECT_EQ(p->Fetcher()->Vehicle()->Url(), "http://rules.example/cn.txt");

  auto own = Parse("own", "{type: http, behavior: domain, url: 'http://x/', path: ./mine/x.yaml}");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<RuleSetProvider>(*own)->Fetcher()->Vehicle()->Path(), Home() + "/mine/x.yaml");
}

TEST(RuleSetProvider, FileProviderPayloadThenLoadedContentThenReload) {
  auto tunnel = std::make_shared<FakeTunnel>();
  SetTunnel(tunnel);
  std::atomic<int> updates{0};
  // Holds updates by reference, so it is unregistered before the test returns and the counter goes
  // away.
  auto closer = tunnel->RuleUpdateCallback().Register([&](P::RuleProviderPtr p) {
    if (p->Name() == "local") updates++;
  });
  std::filesystem::create_directories(Home() + "/sets");
  const std::string file = Home() + "/sets/local.yaml";
  // The entry must parse while its file does not exist yet; the file is read at Initial, not at
  // parse time.
  std::filesystem::remove(file);
  auto r = Parse("local", "{type: file, behavior: domain, path: sets/local.yaml, payload: [pre.test]}");
  ASSERT_TRUE(r) << r.error().Message();
  P::RuleProviderPtr p = *r;
  // The configured payload matches before anything has been loaded.
  EXPECT_TRUE(MatchHost(p, "pre.test"));
  EXPECT_EQ(p->Count(), 1);

  // The JSON form of a rule-set provider carries no payload.
  auto j = nlohmann::json::parse(p->MarshalJSON());
  EXPECT_FALSE(j.contains("payload"));
  EXPECT_EQ(j["vehicleType"], "File");
  EXPECT_EQ(j["format"], "YamlRule");
  EXPECT_EQ(j["type"], "Rule");

  {
    // The temporary stream closes at the end of the statement, so the whole file is written before
    // Initial reads it.
    std::ofstream(file) << "payload:\n  - '+.loaded.test'\n  - other.test\n";
  }
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    auto init = co_await p->Initial();
    EXPECT_TRUE(init) << init.error().Message();
    EXPECT_TRUE(MatchHost(p, "a.loaded.test"));
    // Loaded rules replace the starting payload; the count of 2 is just the two lines of the file.
    EXPECT_FALSE(MatchHost(p, "pre.test"));
    EXPECT_EQ(p->Count(), 2);
    auto first = [&] { return updates.load() == 1; };
    EXPECT_TRUE(co_await Eventually(first));

    // The file is watched: a rewrite is loaded without a refresh interval.
    zup::interop::dialer::TempDir staging;
    // Written elsewhere first, so the new content is complete before the watched file is touched.
    std::string next = staging.Write("next", "payload:\n  - reloaded.test\n");
    // Without overwrite_existing, copy_file would throw, because the target is already there.
    std::filesystem::copy_file(next, file, std::filesystem::copy_options::overwrite_existing);
    auto reloaded = [&] { return MatchHost(p, "reloaded.test"); };
    EXPECT_TRUE(co_await Eventually(reloaded));
    EXPECT_FALSE(MatchHost(p, "a.loaded.test"));
    // Two loads so far, hence two events; the one for the rewrite is polled for because it may
    // come after the new rules can be matched.
    auto second = [&] { return updates.load() == 2; };
    EXPECT_TRUE(co_await Eventually(second));

    // Content that does not parse keeps the old strategy.
    std::ofstream(file) << "\x28\xb5\x2f\xfd";
    // The parser works on a strategy of its own and fails before the swap, so the rules from the
    // last good load stay in use.
    auto up = co_await p->Update();
    EXPECT_FALSE(up);
    if (!up) {
      EXPECT_EQ(up.error().Message(), "file must have a `payload` field");
    }
    EXPECT_TRUE(MatchHost(p, "reloaded.test"));
  });
  EXPECT_TRUE(ok);
  (void)closer->Close();
  // Later tests would otherwise send their updates to this tunnel.
  SetTunnel(nullptr);
}

TEST(RuleSetProvider, ParseErrorKeepsPreviousContent) {
  const std::string file = Home() + "/broken.txt";
  { std::ofstream(file) << "good.test\n"; }
  // Parsing the entry succeeds although the file is plain text: content is held against the format
  // at load time.
  auto r = Parse("broken", "{type: file, behavior: domain, path: broken.txt, format: mrs}");
  ASSERT_TRUE(r) << r.error().Message();
  auto text = Parse("text", "{type: file, behavior: domain, path: broken.txt, format: text}");
  ASSERT_TRUE(text);
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    // The same file loads as text, which shows that the failure below comes from the format and
    // not from the file.
    auto t = co_await (*text)->Initial();
    EXPECT_TRUE(t);
    EXPECT_TRUE(MatchHost(*text, "good.test"));
    // Not an MRS stream: the first load fails, and there is neither bundle nor download.
    auto init = co_await (*r)->Initial();
    EXPECT_FALSE(init);
    // No earlier load and no payload, so the provider is left with nothing to match.
    EXPECT_EQ((*r)->Count(), 0);
  });
  EXPECT_TRUE(ok);
}

TEST(RuleSetProvider, BodyOverSizeLimitKeepsPreviousContent) {
  adapter::provider::testing::FileServer nginx;
  ZUP_NEED_PEER(nginx.Ok(), nginx.Why());
  // Turned off so that the second update fetches the full body and does not depend on a stored
  // tag.
  adapter::provider::SetETag(false);
  // 7 bytes, within the limit of 20; the second body has four such lines, 28 bytes, and goes over
  // it.
  nginx.Serve("limited.txt", "a.test\n");
  auto r = Parse("limited", "{type: http, behavior: domain, format: text, size-limit: 20, url: '" +
                                nginx.Url("limited.txt") + "'}");
  ASSERT_TRUE(r) << r.error().Message();
  auto p = std::dynamic_pointer_cast<RuleSetProvider>(*r);
  // The cache path depends on the URL alone, so a leftover file could be loaded in place of the
  // download.
  std::filesystem::remove(p->Fetcher()->Vehicle()->Path());
  bool ok = RunFor(30s, [&]() -> awaitable<void> {
    auto init = co_await p->Initial();
    EXPECT_TRUE(init) << init.error().Message();
    // A longer list cut at the limit would lose its tail silently: the update fails instead.
    nginx.Serve("limited.txt", "b.test\nc.test\nd.test\ne.test\n");
    auto up = co_await p->Update();
    EXPECT_FALSE(up);
    if (!up) {
      EXPECT_EQ(up.error().Message(), "size limit 20 exceeded");
    }
    EXPECT_TRUE(MatchHost(p, "a.test"));
    EXPECT_FALSE(MatchHost(p, "b.test"));
  });
  EXPECT_TRUE(ok);
  // The refused body must not reach the cache file either, or the next start would load it.
  EXPECT_EQ(ReadFile(p->Fetcher()->Vehicle()->Path()), "a.test\n");
}

TEST(InlineProvider, MatchesAndJson) {
  // format and interval are valid but unused here; the JSON below shows an empty format.
  auto r = Parse("in", "{type: inline, behavior: classical, format: mrs, interval: 5, "
                       "payload: ['DOMAIN,a.test', 'MATCH', 'DST-PORT,443']}");
  ASSERT_TRUE(r) << r.error().Message();
  P::RuleProviderPtr p = *r;
  EXPECT_EQ(p->VehicleType(), P::VehicleType::Inline);
  // Two of the three lines count: MATCH is not taken into a set. If it were, the port 80 check
  // below would match as well.
  EXPECT_EQ(p->Count(), 2);
  constant::Metadata m = HostMeta("a.test");
  EXPECT_TRUE(p->Match(m, {}));
  constant::Metadata port = HostMeta("b.test");
  port.DstPort = 443;
  EXPECT_TRUE(p->Match(port, {}));
  port.DstPort = 80;
  EXPECT_FALSE(p->Match(port, {}));
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await p->Initial());
    EXPECT_TRUE(co_await p->Update());
  });
  EXPECT_TRUE(ok);

  // An ordered_json keeps the keys as they were written; the plain json type would sort them and
  // hide a change of order.
  auto j = nlohmann::ordered_json::parse(p->MarshalJSON());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
  EXPECT_EQ(j["behavior"], "Classical");
  EXPECT_EQ(j["format"], "");
  EXPECT_EQ(j["ruleCount"], 2);
  EXPECT_EQ(j["vehicleType"], "Inline");
  // The payload lists the configured lines, so it has 3 entries beside a ruleCount of 2.
  EXPECT_EQ(j["payload"].size(), 3u);
  EXPECT_NE(j["updatedAt"].get<std::string>().find('T'), std::string::npos);
}

TEST(RuleSet, SourceMatchUnknownProviderAndNoResolve) {
  auto tunnel = std::make_shared<FakeTunnel>();
  SetTunnel(tunnel);
  auto ips = NewInlineProvider("ips", RuleBehavior::IPCIDR, {"10.0.0.0/8"}, ParseRule);
  auto names = NewInlineProvider("names", RuleBehavior::Domain, {"+.a.test"}, ParseRule);
  tunnel->Set({{"ips", ips}, {"names", names}});

  auto src = ParseRule("RULE-SET", "ips", "Proxy", {"src"}, nullptr);
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::RuleSet);
  EXPECT_EQ((*src)->Payload(), "ips");
  EXPECT_EQ((*src)->ProviderNames(), std::vector<std::string>{"ips"});
  int resolved = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { resolved++; };
  constant::Metadata m = DstMeta("192.0.2.1", "10.1.1.1");
  m.SrcPort = 1234;
  m.DstPort = 443;
  m.DstIPASN = "AS1";
  // Match can write to the metadata, so a copy is kept to show that testing the source leaves the
  // addresses as they were.
  constant::Metadata before = m;
  auto got = (*src)->Match(m, h);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "Proxy");
  EXPECT_EQ(m.SrcIP, before.SrcIP);
  EXPECT_EQ(m.DstIP, before.DstIP);
  EXPECT_EQ(m.SrcPort, 1234);
  EXPECT_EQ(m.DstIPASN, "AS1");
  EXPECT_EQ(resolved, 0);

  auto dst = *ParseRule("RULE-SET", "ips", "Proxy", {}, nullptr);
  // Without src the destination is tested and misses. The rule asks for resolving even though an
  // address is already set, which raises the count to 1.
  EXPECT_FALSE(dst->Match(m, h).matched);
  EXPECT_EQ(resolved, 1);
  auto no_resolve = *ParseRule("RULE-SET", "ips", "Proxy", {"no-resolve"}, nullptr);
  EXPECT_FALSE(no_resolve->Match(m, h).matched);
  // Still 1: no-resolve suppressed the second request.
  EXPECT_EQ(resolved, 1);

  // A rule may name a provider that does not exist. The name is looked up at match time and simply
  // does not match.
  auto missing = *ParseRule("RULE-SET", "gone", "Proxy", {}, nullptr);
  auto miss = missing->Match(m, h);
  EXPECT_FALSE(miss.matched);
  EXPECT_EQ(miss.adapter, "");

  // Built directly to reach MatchDomain and MatchIp, which take a bare host or address in place of
  // full metadata.
  RuleSet matcher("names", "", false, true);
  EXPECT_TRUE(matcher.MatchDomain("x.a.test"));
  EXPECT_FALSE(matcher.MatchDomain("b.test"));
  RuleSet ipm("ips", "", false, true);
  EXPECT_TRUE(ipm.MatchIp(IP::MustParse("10.2.3.4")));
  EXPECT_FALSE(ipm.MatchIp(IP::MustParse("11.2.3.4")));

  // A new provider map is seen by the same rule.
  tunnel->Set({});
  EXPECT_FALSE(matcher.MatchDomain("x.a.test"));
  SetTunnel(nullptr);
  // With no tunnel at all the lookup must also end in no match.
  EXPECT_FALSE(matcher.MatchDomain("x.a.test"));
}

TEST(RuleSetProvider, HttpDownloadWithEntityTagReuse) {
  adapter::provider::testing::FileServer nginx;
  ZUP_NEED_PEER(nginx.Ok(), nginx.Why());
  adapter::provider::SetETag(true);
  nginx.Serve("cn.txt", "a.test\nb.test\n");
  auto r = Parse("cn", "{type: http, behavior: domain, format: text, url: '" + nginx.Url("cn.txt") + "'}");
  ASSERT_TRUE(r) << r.error().Message();
  auto p = std::dynamic_pointer_cast<RuleSetProvider>(*r);
  const std::string cache = p->Fetcher()->Vehicle()->Path();
  // Makes the first request unconditional: there is no earlier copy for the server to confirm.
  std::filesystem::remove(cache);
  bool ok = RunFor(30s, [&]() -> awaitable<void> {
    auto init = co_await p->Initial();
    EXPECT_TRUE(init) << init.error().Message();
    EXPECT_TRUE(MatchHost(p, "a.test"));
    EXPECT_EQ(ReadFile(cache), "a.test\nb.test\n");

    // Goes to the fetcher directly because the provider's own Update passes on the error alone and
    // drops the same flag.
    auto same = co_await p->Fetcher()->Update();
    EXPECT_TRUE(same && same->same);

    nginx.Serve("cn.txt", "c.test\n");
    auto changed = co_await p->Fetcher()->Update();
    // New content gets a full reply, and both the rules and the cache file move on to it.
    EXPECT_TRUE(changed && !changed->same);
    EXPECT_TRUE(MatchHost(p, "c.test"));
    EXPECT_FALSE(MatchHost(p, "a.test"));
    EXPECT_EQ(ReadFile(cache), "c.test\n");
  });
  EXPECT_TRUE(ok);
  // One log line per request: the first download, the unchanged check answered with 304 and no
  // body, and the download of the new content.
  auto log = nginx.LogOf(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].substr(0, 4), "200 ");
  EXPECT_NE(log[0].find("[-]"), std::string::npos) << log[0];  // the first fetch sends no condition
  EXPECT_EQ(log[1].substr(0, 4), "304 ") << log[1];
  EXPECT_EQ(log[2].substr(0, 4), "200 ") << log[2];
  // The switch is process-wide, so it is turned off again for the other tests.
  adapter::provider::SetETag(false);
}

}  // namespace
}  // namespace engine::rules::provider

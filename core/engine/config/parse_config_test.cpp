// The parse as a whole: the defaults, the general settings in force during a parse and put
// back after it, the IPv6 check, the controller checks, the tunnel proxy check, and two
// parses at once.

#include <atomic>
#include <condition_variable>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/provider/vehicle.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/keepalive/keepalive.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/component/http/http.h"
#include "core/engine/config/parse_testutil_test.h"
#include "core/engine/constant/path/path.h"

namespace engine::config::parse_test {
namespace {

TEST(ParseConfig, DefaultsAlwaysParse) {
  config_test::GeoHome();
  LogCapture logs;
  // The result is built inside the coroutine and read after it. RunFor must have succeeded before
  // it is read, since a timeout could leave it empty.
  std::optional<Result<Config>> out;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> { out.emplace(co_await ParseRawConfig(DefaultRawConfig())); }));
  ASSERT_TRUE(*out) << out->error().Message();
  const Config& c = **out;
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE", "GLOBAL"}) {
    EXPECT_TRUE(c.Proxies.contains(name)) << name;
  }
  // Together with the loop above this proves the table holds exactly the seven built-in names and
  // nothing else.
  EXPECT_EQ(c.Proxies.size(), 7u);
  ASSERT_EQ(c.Providers.size(), 1u);
  std::vector<std::string> members;
  for (const auto& p : c.Providers.at("default")->Proxies()) members.push_back(p->Name());
  // The default provider lists just two of the seven built-in proxies, and their order counts in
  // this comparison.
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(c.General.Mode, tunnel::TunnelMode::Rule);
  EXPECT_EQ(c.General.GlobalUA, "orvex.halden/" + std::string(EngineVersion()));
  EXPECT_TRUE(c.Rules.empty());
  // With no sub-rules the pointer is still set and leads to an empty table, so readers of a parsed
  // config may follow it here.
  ASSERT_TRUE(c.SubRules);
  EXPECT_TRUE(c.SubRules->empty());
  EXPECT_TRUE(c.Listeners.empty());
  EXPECT_EQ(c.Controller.Cors.AllowOrigins, (std::vector<std::string>{"*"}));
  EXPECT_EQ(c.IPTables.InboundInterface, "lo");
  EXPECT_EQ(c.General.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ(logs.Count("Start initial configuration in progress"), 1);
  EXPECT_EQ(logs.Count("Geodata Loader mode: memconservative"), 1);
  // The text ends before the elapsed time, which differs from run to run; the start and end lines
  // must each appear once.
  EXPECT_EQ(logs.Count("Initial configuration complete, total time: "), 1);
}

// A failing rule ends the parse after the settings were in force, and they are put back.
TEST(ParseConfig, FailingRuleRestoresModeAndUserAgent) {
  // Direct differs from the document's Global and from the default Rule, so a restore that merely
  // went back to the default would be caught.
  tunnel::SetMode(tunnel::TunnelMode::Direct);
  component::http::SetUA("before/1");
  std::string seenUA;
  tunnel::TunnelMode seenMode;
  // The hook runs in the provider step, after the settings are applied and before the rules are
  // read, so it sees the values in force in mid-parse. It hands on to the real parser so that the
  // parse goes on to the failing rule.
  ProviderSlot slot([&](const std::string& name, const common::structure::Value& m, constant::TunnelPtr t) {
    seenUA = component::http::UA();
    seenMode = tunnel::Mode();
    return adapter::provider::ParseProxyProvider(name, m, t);
  });
  LogCapture logs;
  // The provider is there only to make the hook run; the rule names a proxy that does not exist,
  // which ends the parse late.
  auto r = ParseText(
      "mode: Global\nglobal-ua: during/2\n"
      "proxy-providers:\n  p: {type: inline, payload: [{name: x, type: direct}]}\n"
      "rules:\n  - MATCH,NOPE\n");
  EXPECT_EQ(ErrorText(r), "rules[0] [MATCH,NOPE] error: proxy [NOPE] not found");
  EXPECT_EQ(seenUA, "during/2");
  EXPECT_EQ(seenMode, tunnel::TunnelMode::Global);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
  EXPECT_EQ(component::http::UA(), "before/1");
  // The completion line belongs to a successful parse and must be absent here.
  EXPECT_EQ(logs.Count("Initial configuration complete"), 0);
  // The mode is process-wide, so Rule is set again for the tests that follow.
  tunnel::SetMode(tunnel::TunnelMode::Rule);
}

TEST(ParseConfig, IPv6OffDropsTheFakeRangeAndTunAddress) {
  const std::string body =
      "dns:\n  fake-ip-range6: \"fdfe:dcba:9876::/64\"\n"
      "tun:\n  inet6-address: [\"fdfe:dcba:9876::1/126\"]\n";
  // The switch wins over explicit IPv6 values: the document still parses, and the fake range and
  // the tun address are dropped without an error.
  auto off = ParseText("ipv6: false\n" + body);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->DNS.FakeIPRange6.has_value());
  EXPECT_TRUE(off->General.Tun.Inet6Address.empty());
  EXPECT_FALSE(off->General.IPv6);
}

TEST(ParseConfig, ControllerAndGeneralChecks) {
  // The home directory must be set before the rows run, as the external-ui paths are judged
  // against it: "ui" lies below it and "/etc/somewhere-else" does not.
  constant::Path().SetHomeDir(config_test::GeoHome().Path());
  struct Case {
    std::string doc;
    std::string want;  // empty: parses
  };
  // A UI name must stay below its directory: "..", "../up" and the absolute "/abs" are refused,
  // while "dash" passes.
  const Case cases[] = {
      {"external-ui-name: ..\n", "external UI name is not local: .."},
      {"external-ui-name: ../up\n", "external UI name is not local: ../up"},
      {"external-ui-name: /abs\n", "external UI name is not local: /abs"},
      {"external-ui-name: dash\n", ""},
      {"external-ui: /etc/somewhere-else\n", "path is not subpath of home directory or SAFE_PATHS"},
      {"external-ui: ui\n", ""},
      {"global-client-fingerprint: chrome\n", ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the count below to the lines of this one parse.
    LogCapture logs;
    auto r = ParseText(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.doc << ErrorText(r);
    } else {
      // Looks for a part of the message, so text around the expected words does not matter, unlike
      // the exact comparisons in the other tests.
      EXPECT_NE(ErrorText(r).find(c.want), std::string::npos) << c.doc << " gave " << ErrorText(r);
    }
    // The removed key is no error: its row parses and logs the notice once. All other rows,
    // failing ones included, must not log it.
    EXPECT_EQ(logs.Count("The `global-client-fingerprint` configuration is removed"),
              c.doc.starts_with("global-client-fingerprint") ? 1 : 0)
        << c.doc;
  }
}

TEST(ParseConfig, TunnelProxiesMustBeInTheTable) {
  // Offers one name of each kind: a plain proxy, a group, and a proxy that lives only inside a
  // provider. The last is known to the config but is not in the proxy table, so a tunnel may not
  // name it.
  const std::string head =
      "proxies:\n" + SS("a") +
      "proxy-providers:\n  p: {type: inline, payload: [{name: only-in-provider, type: direct}]}\n"
      "proxy-groups:\n  - {name: G, type: select, proxies: [a]}\n";
  struct Case {
    std::string proxy;
    std::string want;
  };
  const Case cases[] = {
      {"GLOBAL", ""},
      {"a", ""},
      {"G", ""},
      {"REJECT", ""},
      {"only-in-provider", "tunnel proxy only-in-provider not found"},
      {"nowhere", "tunnel proxy nowhere not found"},
  };
  for (const auto& c : cases) {
    auto r = ParseText(head + "tunnels:\n  - tcp,127.0.0.1:6553,example.test:53," + c.proxy + "\n");
    if (c.want.empty()) {
      // This has to be an ASSERT, because the lines after it read the parsed config.
      ASSERT_TRUE(r) << c.proxy << ": " << ErrorText(r);
      ASSERT_EQ(r->Tunnels.size(), 1u);
      EXPECT_EQ(r->Tunnels[0].Proxy, c.proxy);
    } else {
      EXPECT_EQ(ErrorText(r), c.want) << c.proxy;
    }
  }
}

// Two parses at once: the second waits for the first's restore, so the settings in force
// afterwards are those before both, and each parse sees its own mode throughout.
struct Gate {
  // Guards both flags. The provider hook and the test coroutine meet here, possibly on different
  // threads.
  std::mutex mu;
  // Serves both directions: the hook signals `entered`, the test signals `released`. Each waiter
  // checks its own flag, so a wake-up meant for the other does no harm.
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};

// `running`, when given, is set as the parse begins: whoever reads it set on the loop runs
// after the parse has suspended at its first wait.
awaitable<void> ParseInto(RawConfig raw, std::optional<Result<Config>>* out, WaitGroup* done,
                          bool* running = nullptr) {
  if (running) *running = true;
  // The config is taken by value and so lives in the coroutine's own frame after Spawn returns.
  // The result is stored before Done, so whoever has waited on the group finds it filled.
  out->emplace(co_await ParseRawConfig(std::move(raw)));
  done->Done();
}

TEST(ParseConfig, ConcurrentParsesDoNotInterleaveTheirSettings) {
  config_test::GeoHome();
  // Rule is the mode of neither parse, so a setting left over from one of them would show at the
  // end.
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  component::http::SetUA("before/1");
  Gate gate;
  std::mutex seen_mu;
  std::vector<std::pair<std::string, tunnel::TunnelMode>> seen;
  ProviderSlot slot([&](const std::string& name, const common::structure::Value& m, constant::TunnelPtr t) {
    {
      // The lock is held only for the append; keeping it through the gate wait below would block
      // any other provider's record.
      std::lock_guard lk(seen_mu);
      seen.emplace_back(name + "@start", tunnel::Mode());
    }
    // Only the first parse's provider stops here, which keeps that parse in the middle of its work
    // with its settings applied.
    if (name == "slow") {
      std::unique_lock lk(gate.mu);
      gate.entered = true;
      gate.cv.notify_all();
      // The wait is bounded, so a test that goes wrong before the release fails instead of
      // hanging.
      gate.cv.wait_for(lk, 20s, [&] { return gate.released; });
    }
    std::lock_guard lk(seen_mu);
    seen.emplace_back(name + "@end", tunnel::Mode());
    return adapter::provider::ParseProxyProvider(name, m, t);
  });
  auto a = UnmarshalRawConfig("mode: global\nglobal-ua: a/1\nproxy-providers:\n  slow: {type: inline, payload: [{name: s, type: direct}]}\n");
  auto b = UnmarshalRawConfig("mode: direct\nglobal-ua: b/1\nproxy-providers:\n  quick: {type: inline, payload: [{name: q, type: direct}]}\n");
  ASSERT_TRUE(a && b);
  std::optional<Result<Config>> ra, rb;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    WaitGroup done;
    // Both parses are counted before either is spawned, so the group can't reach zero while the
    // second is yet to start.
    done.Add(2);
    Spawn(ParseInto(std::move(*a), &ra, &done));
    // Wait on the loop until the first parse is inside its provider step.
    for (;;) {
      {
        std::lock_guard lk(gate.mu);
        // Only once the slow provider is entered is the second parse started; this fixes which of
        // the two comes first.
        if (gate.entered) break;
      }
      auto wait = [&gate] {
        std::unique_lock lk(gate.mu);
        gate.cv.wait_for(lk, 1s, [&] { return gate.entered; });
      };
      // The wait runs on the blocking pool, because blocking the loop thread would keep the first
      // parse from getting to its provider. It returns after a second at most, and then the flag
      // is read again.
      co_await RunBlocking(wait);
    }
    bool second_running = false;
    Spawn(ParseInto(std::move(*b), &rb, &done, &second_running));
    while (!second_running) co_await Yield();
    // The second parse has started and is suspended; the parse lock, held by the first, is the
    // first thing it waits for. The first one's settings hold meanwhile.
    EXPECT_FALSE(rb.has_value());
    EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
    EXPECT_EQ(component::http::UA(), "a/1");
    {
      std::lock_guard lk(gate.mu);
      // Set under the mutex so that the hook can't test the flag, miss the change and then sleep
      // through the notification.
      gate.released = true;
    }
    gate.cv.notify_all();
    // The spawned parses hold pointers to `done`, to the results and to `second_running`, so this
    // coroutine must not end before both have finished.
    co_await done.Wait();
  }));
  ASSERT_TRUE(ra && *ra) << (ra ? ErrorText(*ra) : "");
  ASSERT_TRUE(rb && *rb) << (rb ? ErrorText(*rb) : "");
  // Had the second parse saved its "before" values while the first was active, Global and a/1
  // would be put back here.
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
  EXPECT_EQ(component::http::UA(), "before/1");
  std::lock_guard lk(seen_mu);
  // "slow@end" comes ahead of "quick@start" although the second parse began while the first was
  // held, and still reads Global: the steps did not overlap.
  const std::vector<std::pair<std::string, tunnel::TunnelMode>> want{
      {"slow@start", tunnel::TunnelMode::Global},
      {"slow@end", tunnel::TunnelMode::Global},
      {"quick@start", tunnel::TunnelMode::Direct},
      {"quick@end", tunnel::TunnelMode::Direct},
  };
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace engine::config::parse_test

namespace engine::config::parse_test {
namespace {

// Every setting the temporary update writes, as its getter reads it.
struct SettingsView {
  // The fields are grouped by type, and both ReadSettings and the expected value below fill them
  // by position. A new setting has to go into the same place in all three; two swapped fields of
  // one type would still compile.
  int32_t mode, findProcess;
  bool disableIPv6, tcpConcurrent, tfo, mptcp, disableKeepAlive, unifiedDelay, geodataMode, etag;
  int64_t idle, interval;
  int32_t mark;
  std::string iface, loader, matcher, geoip, mmdb, asn, geosite, ua;
  bool operator==(const SettingsView&) const = default;
};

SettingsView ReadSettings() {
  // The keep-alive durations are read in whole seconds, the unit in which General's plain numbers
  // 77 and 88 are compared.
  return {tunnel::Mode().Raw(),
          tunnel::FindProcessMode().Raw(),
          component::resolver::DisableIPv6(),
          component::dialer::GetTcpConcurrent(),
          listener::inbound::Tfo(),
          listener::inbound::MPTCP(),
          component::keepalive::DisableKeepAlive(),
          adapter::UnifiedDelay(),
          component::geodata::GeodataMode(),
          adapter::provider::ETag(),
          std::chrono::duration_cast<std::chrono::seconds>(component::keepalive::KeepAliveIdle()).count(),
          std::chrono::duration_cast<std::chrono::seconds>(component::keepalive::KeepAliveInterval()).count(),
          component::dialer::GlobalRoutingMark(),
          component::dialer::GlobalInterfaceName(),
          component::geodata::LoaderName(),
          component::geodata::SiteMatcher(),
          component::geodata::GeoIpUrl(),
          component::geodata::MmdbUrl(),
          component::geodata::ASNUrl(),
          component::geodata::GeoSiteUrl(),
          component::http::UA()};
}

TEST(ParseConfig, TemporaryUpdateAppliesEverySettingAndRestoresIt) {
  // The values set below are derived from this snapshot where they can be: each switch is turned
  // to its opposite, so a setting that is never applied shows up whatever the earlier state was.
  const SettingsView before = ReadSettings();
  General g;
  g.Mode = tunnel::TunnelMode::Global;
  g.FindProcessMode = component::process::FindProcessMode::kOff;
  // General says whether IPv6 is on, the resolver whether it is off. If DisableIPv6() is false
  // now, IPv6 becomes false and the getter must then read true.
  g.IPv6 = component::resolver::DisableIPv6();  // the opposite of the switch now
  g.TCPConcurrent = !before.tcpConcurrent;
  g.InboundTfo = !before.tfo;
  g.InboundMPTCP = !before.mptcp;
  g.DisableKeepAlive = !before.disableKeepAlive;
  g.UnifiedDelay = !before.unifiedDelay;
  g.GeodataMode = !before.geodataMode;
  g.ETagSupport = !before.etag;
  // Idle time and interval get different numbers so that a mix-up between the two is noticed.
  g.KeepAliveIdle = 77;
  g.KeepAliveInterval = 88;
  g.RoutingMark = 4321;
  g.Interface = "tmp-if0";
  // Loader and matcher are given by short or older names and read back in another form: "memc" as
  // "memconservative" and "hybrid" as "mph".
  g.GeodataLoader = "memc";
  g.GeositeMatcher = "hybrid";
  // Four different addresses, so one stored under the wrong getter is noticed.
  g.GeoXUrl = {"https://geo.test/ip.dat", "https://geo.test/c.mmdb", "https://geo.test/asn.mmdb", "https://geo.test/site.dat"};
  g.GlobalUA = "temporary/1";
  // The update applies the settings at once and returns the function that puts the old ones back;
  // the reading has to happen between the two calls.
  auto restore = temporaryUpdateGeneral(g);
  const SettingsView during = ReadSettings();
  const SettingsView want{tunnel::TunnelMode(tunnel::TunnelMode::Global).Raw(),
                          component::process::FindProcessMode(component::process::FindProcessMode::kOff).Raw(),
                          !g.IPv6, g.TCPConcurrent, g.InboundTfo, g.InboundMPTCP, g.DisableKeepAlive, g.UnifiedDelay,
                          g.GeodataMode, g.ETagSupport, 77, 88, 4321, "tmp-if0", "memconservative", "mph",
                          g.GeoXUrl.GeoIp, g.GeoXUrl.Mmdb, g.GeoXUrl.ASN, g.GeoXUrl.GeoSite, "temporary/1"};
  EXPECT_TRUE(during == want);
  // Checked again one by one because the comparison of the whole view does not tell which field
  // differs.
  EXPECT_EQ(during.loader, "memconservative");
  EXPECT_EQ(during.matcher, "mph");
  restore();
  // Compares the full view, so a setting that is applied but left out of the restore fails here.
  EXPECT_TRUE(ReadSettings() == before);
}

}  // namespace
}  // namespace engine::config::parse_test

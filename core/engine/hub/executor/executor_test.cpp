#include "core/engine/hub/executor/executor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/config/raw.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::hub::executor {
namespace {

struct ConsoleCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  static void Write(void* arg, std::string_view line) {
    auto* self = static_cast<ConsoleCapture*>(arg);
    std::lock_guard lock(self->mu);
    self->lines.emplace_back(line);
  }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu);
    for (auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

struct Seen {
  std::string step;
  tunnel::TunnelStatus status;
  bool applying;
};

TEST(Executor, AppliesItsStepsInOrderUnderTheLock) {
  config::InitNameServerListParser();
  std::vector<Seen> seen;
  SetStepObserver([&](std::string_view step) { seen.push_back({std::string(step), tunnel::Status(), Applying()}); });
  bool done = RunFor(std::chrono::seconds(120), [&]() -> awaitable<void> {
    auto parsed = co_await config::ParseRawConfig(config::DefaultRawConfig());
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) co_return;
    auto cfg = std::make_shared<const config::Config>(std::move(*parsed));
    // Two applies at once run one after the other.
    WaitGroup wg;
    wg.Add(2);
    for (int i = 0; i < 2; i++) {
      Spawn([](std::shared_ptr<const config::Config> c, WaitGroup* w) -> awaitable<void> {
        co_await ApplyConfig(c, true);
        w->Done();
      }(cfg, &wg));
    }
    co_await wg.Wait();
  });
  SetStepObserver(nullptr);
  // The groups go now, not in the static destructors after the error constants they use.
  RunUntilComplete(std::function<awaitable<void>()>([]() -> awaitable<void> {
    tunnel::UpdateProxies(std::make_shared<const tunnel::ProxyTable>(),
                          std::make_shared<const adapter::provider::ProxyProviderMap>());
    tunnel::UpdateRules(std::make_shared<const std::vector<constant::RulePtr>>(), nullptr,
                        std::make_shared<const adapter::provider::RuleProviderMap>());
    co_return;
  }));
  ASSERT_TRUE(done);
  const std::vector<std::string> order = {
      "log-level", "suspend",   "certificates",    "experimental", "users",          "proxies",
      "rules",     "sniffer",   "hosts",           "general",      "dns",            "ntp",
      "tunnels",   "inner",     "inner-tcp",       "proxy-providers", "profile",     "rule-providers",
      "reclaim",   "running",   "updater",         "reset-dns"};
  ASSERT_EQ(seen.size(), order.size() * 2);
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].step, order[i % order.size()]) << i;
    EXPECT_TRUE(seen[i].applying) << seen[i].step;
  }
  auto statusAt = [&](std::string_view step) {
    for (auto& s : seen) {
      if (s.step == step) return s.status;
    }
    return tunnel::TunnelStatus::Running;
  };
  EXPECT_EQ(statusAt("certificates"), tunnel::TunnelStatus::Suspend);
  EXPECT_EQ(statusAt("inner-tcp"), tunnel::TunnelStatus::Inner);
  EXPECT_EQ(statusAt("updater"), tunnel::TunnelStatus::Running);
  EXPECT_FALSE(Applying());
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
}

TEST(Executor, GeneralSnapshot) {
  ConsoleCapture capture;
  log::SetConsoleWriter(&ConsoleCapture::Write, &capture);
  struct Case {
    std::string loader, matcher;
    int idle, mark;
    std::string wantLoader, wantMatcher;
    bool markLine;
  };
  const Case cases[] = {
      {"memc", "hybrid", 15, 255, "memconservative", "mph", true},
      {"standard", "foo", 0, 0, "standard", "succinct", false},
      {"memconservative", "mph", 30, 0, "memconservative", "mph", false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(capture.mu);
      capture.lines.clear();
    }
    config::General g;
    g.GeodataLoader = c.loader;
    g.GeositeMatcher = c.matcher;
    g.KeepAliveIdle = c.idle;
    g.KeepAliveInterval = 7;
    g.RoutingMark = c.mark;
    g.TCPConcurrent = true;
    g.Mode = tunnel::TunnelMode::Global;
    g.IPv6 = true;
    updateGeneral(g, true);
    std::string json;
    ASSERT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
      auto snap = co_await GetGeneral();
      json = GeneralJSON(snap);
    }));
    auto j = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(j["geodata-loader"], c.wantLoader) << c.loader;
    EXPECT_EQ(j["geosite-matcher"], c.wantMatcher) << c.matcher;
    EXPECT_EQ(j["keep-alive-idle"], c.idle) << c.idle;
    EXPECT_EQ(j["keep-alive-interval"], 7);
    EXPECT_EQ(j["routing-mark"], c.mark);
    EXPECT_EQ(j["mode"], "global");
    EXPECT_EQ(j["ipv6"], true);
    EXPECT_EQ(j["tcp-concurrent"], true);
    EXPECT_TRUE(j["authentication"].is_null());
    EXPECT_TRUE(capture.Has("Use tcp concurrent"));
    EXPECT_EQ(capture.Has("Use routing mark: 0xff"), c.markLine) << c.mark;
    EXPECT_EQ(capture.Has("Use routing mark"), c.markLine) << c.mark;
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    const std::vector<std::string> want = {
        "port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "tun", "tuic-server", "ss-config",
        "vmess-config", "authentication", "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips",
        "allow-lan", "bind-address", "inbound-tfo", "inbound-mptcp", "mode", "unified-delay", "log-level", "ipv6",
        "interface-name", "routing-mark", "geox-url", "geo-auto-update", "geo-update-interval", "geodata-mode",
        "geodata-loader", "geosite-matcher", "tcp-concurrent", "find-process-mode", "sniffing", "global-ua",
        "etag-support", "keep-alive-idle", "keep-alive-interval", "disable-keep-alive"};
    EXPECT_EQ(keys, want);
  }
  // Without announcing, nothing is logged.
  {
    std::lock_guard lock(capture.mu);
    capture.lines.clear();
  }
  config::General quiet;
  quiet.TCPConcurrent = true;
  quiet.RoutingMark = 9;
  updateGeneral(quiet, false);
  EXPECT_FALSE(capture.Has("Use tcp concurrent"));
  EXPECT_FALSE(capture.Has("Use routing mark"));
  updateGeneral(config::General(), false);
  log::SetConsoleWriter(nullptr, nullptr);
}

}  // namespace
}  // namespace engine::hub::executor

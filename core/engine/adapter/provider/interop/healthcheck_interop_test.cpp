// A subscription served by nginx lists Shadowsocks members run by ss-server; the provider's
// health check tests them against nginx's 204 location, through the real protocol. One member
// is stopped before the check and must come out dead; the others alive with a delay.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/nginx_test.h"
#include "core/engine/adapter/provider/parse.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/constant/path/path.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::provider {
namespace healthcheck_interop_test {

using namespace std::chrono_literals;
namespace dialer = zup::interop::dialer;

struct SsMember {
  uint16_t port = dialer::FreePort();
  std::unique_ptr<dialer::Peer> peer;
  SsMember(const dialer::TempDir& dir, const std::string& name, std::string* why) {
    peer = dialer::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "hc-pass", "-m",
                                "aes-128-gcm"},
                               "127.0.0.1", port, dir.path() + "/" + name + ".log", why);
  }
};

std::string Member(const std::string& name, uint16_t port) {
  return "  - {name: '" + name + "', type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
         ", cipher: aes-128-gcm, password: hc-pass, udp: false}\n";
}

TEST(ProviderHealthCheck, SsServerMembersAgainstNginx) {
  ZUP_NEED_PROGRAMS("ss-server");
  testing::FileServer nginx("  location = /generate_204 { return 204; }\n  location = /alt_204 { return 204; }");
  ZUP_NEED_PEER(nginx.Ok(), nginx.Why());
  dialer::TempDir dir;
  constant::Path().SetHomeDir(dir.path());
  std::string why;
  SsMember hk(dir, "hk", &why);
  ZUP_NEED_PEER(hk.peer, why);
  SsMember us(dir, "us", &why);
  ZUP_NEED_PEER(us.peer, why);
  SsMember gone(dir, "gone", &why);
  ZUP_NEED_PEER(gone.peer, why);
  gone.peer.reset();  // stopped: nothing answers on its port now

  nginx.Serve("members.yaml",
              "proxies:\n" + Member("HK live", hk.port) + Member("US live", us.port) + Member("HK gone", gone.port));
  const std::string test_url = nginx.Url("generate_204");
  const std::string alt_url = nginx.Url("alt_204");
  auto entry = common::structure::LoadYAML("{type: http, url: '" + nginx.Url("members.yaml") +
                                           "', health-check: {enable: true, url: '" + test_url +
                                           "', interval: 600, lazy: false, timeout: 5000, expected-status: 204}}");
  ASSERT_TRUE(entry.has_value());
  auto parsed = ParseProxyProvider("members", *entry, nullptr);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  ProxyProviderPtr p = *parsed;
  // A group that uses only the HK members registers its own URL.
  p->RegisterHealthCheckTask(alt_url, {}, "^HK", 0);

  bool ok = RunFor(60s, [&]() -> awaitable<void> {
    auto init = co_await p->Initial();
    EXPECT_TRUE(init.has_value()) << (init ? "" : init.error().Message());
    // The load starts a check of its own; this one shares it or follows it.
    co_await p->HealthCheck();
    const SteadyTime until = SteadyClock::now() + 30s;
    auto done = [&] {
      for (const auto& m : p->Proxies()) {
        if (m->DelayHistory().empty()) return false;
        if (m->Name().starts_with("HK") && m->ExtraDelayHistories()[alt_url].History.empty()) return false;
      }
      return true;
    };
    while (!done() && SteadyClock::now() < until) co_await SleepFor(20ms);
    EXPECT_TRUE(done()) << "the health check did not finish within 30 s";
    (void)p->Close();
  });
  ASSERT_TRUE(ok);
  ASSERT_EQ(p->Count(), 3);
  for (const auto& m : p->Proxies()) {
    const bool live = m->Name().ends_with("live");
    EXPECT_EQ(m->AliveForTestUrl(test_url), live) << m->Name();
    if (live) {
      EXPECT_NE(m->LastDelayForTestUrl(test_url), 65535) << m->Name();
      EXPECT_GT(m->LastDelayForTestUrl(test_url), 0) << m->Name();
    }
    // The filtered task tested the HK members only.
    const auto extra = m->ExtraDelayHistories();
    EXPECT_EQ(extra.count(alt_url) == 1 && !extra.at(alt_url).History.empty(), m->Name().starts_with("HK"))
        << m->Name();
  }
  // nginx saw the subscription download and the live members' tests of both URLs.
  int tests = 0, alt = 0;
  for (const auto& line : nginx.Log()) {
    tests += line.find("/generate_204") != std::string::npos && line.starts_with("204 ");
    alt += line.find("/alt_204") != std::string::npos && line.starts_with("204 ");
  }
  EXPECT_GE(tests, 2);
  EXPECT_GE(alt, 1);
}

}  // namespace healthcheck_interop_test
}  // namespace engine::adapter::provider

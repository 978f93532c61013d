// The proxies screen's delay test against the real core: a profile whose proxies are
// microsocks instances on loopback (one alive, one whose port is closed) and a selector
// group over them, tested against nginx answering 204.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "client/common/app_path.h"
#include "client/controller/core_controller.h"
#include "client/controller/real_core_test_support.h"
#include "client/core/core_service.h"
#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"
#include "client/views/proxies/proxies_common.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace zup::views::proxies {
namespace proxies_interop_test {

namespace dialer = interop::dialer;
using testing::RunTask;
using namespace std::chrono_literals;

class ProxiesInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUP_NEED_PROGRAMS("nginx", "microsocks");
    webPort = dialer::FreePort();
    nginx = controller::realcore::StartAnsweringNginx(web, webPort, "return 204;", &why);
    ASSERT_TRUE(nginx) << why;
    socksPort = dialer::FreePort();
    socks = dialer::Peer::Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, "127.0.0.1",
                                socksPort, web.path() + "/socks.out", &why);
    ASSERT_TRUE(socks) << why;
    deadPort = dialer::FreePort();

    real.create(homeDir, std::getenv("ZUP_VANTIX_CORE"), &clock);
    RunTask(real.service->start(), 30s);
    ASSERT_TRUE(real.service->isCompleted());
    ASSERT_TRUE(RunTask(real.core->init(1), 15s));
  }
  void TearDown() override {
    if (real.service) RunTask(real.service->destroy(), 10s);
    real.core.reset();
    real.service.reset();
    clock.advance(std::chrono::hours(1));
  }

  dialer::TempDir web;
  std::string why;
  uint16_t webPort = 0, socksPort = 0, deadPort = 0;
  std::unique_ptr<dialer::Peer> nginx, socks;
  QTemporaryDir homeDir;
  controller::realcore::RealCoreHome real;
  testing::FakeClock clock;
};

// The live proxy gets a time, the dead one -1, and the group is tested through the member
// it resolves to; the sort counter moves once.
TEST_F(ProxiesInterop, DelayTestThroughTheRealCore) {
  std::ofstream(real.home + "/config.yaml")
      << "mixed-port: " << dialer::FreePort() << "\nipv6: false\nproxies:\n"
      << "  - {name: live, type: socks5, server: 127.0.0.1, port: " << socksPort << "}\n"
      << "  - {name: dead, type: socks5, server: 127.0.0.1, port: " << deadPort << "}\n"
      << "proxy-groups:\n  - {name: G, type: select, proxies: [live, dead]}\nrules:\n  - MATCH,G\n";
  ASSERT_EQ(RunTask(real.core->setupConfig(models::SetupParams()), 30s), "");
  const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/";
  const models::GroupList groups = RunTask(real.core->getProxiesGroups(url, {}, {}, enums::ProxiesSortType::none), 15s);
  const models::Group* g = models::getGroup(groups, "G");
  ASSERT_NE(g, nullptr);

  models::DelayMap delays;
  int sorts = 0;
  DelayTestServices s;
  s.groups = [&] { return groups; };
  s.selectedMap = [] { return models::SelectedMap{}; };
  s.realTestUrl = [&](const std::optional<std::string>& u) { return u && !u->empty() ? *u : url; };
  s.setDelay = [&](const models::Delay& d) { delays[d.url()][d.name()] = d.value(); };
  s.getDelay = [this](std::string u, std::string name) { return real.core->getDelay(u, name); };
  s.addSortNum = [&] { ++sorts; };
  models::ProxyList shown = {models::Proxy({.name = "live"}), models::Proxy({.name = "dead"}),
                             models::Proxy({.name = "G", .type = "Selector"})};
  RunTask(delayTest(s, shown, std::nullopt), 30s);

  ASSERT_TRUE(delays[url]["live"].has_value());
  EXPECT_GE(*delays[url]["live"], 0);
  EXPECT_EQ(delays[url]["dead"], -1);
  // G resolves to its member in use ("live"), so no entry is made under the group's name.
  EXPECT_FALSE(delays[url].contains("G"));
  EXPECT_EQ(sorts, 1);
}

}  // namespace proxies_interop_test
}  // namespace zup::views::proxies

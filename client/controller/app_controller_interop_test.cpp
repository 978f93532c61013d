// The application controller against the real core: CoreService starts VantixCore, the
// controller's start-up (connect, init, the full apply of the current profile through the
// global state's configuration build) runs, the proxy starts, and curl's requests through
// the mixed port follow the profile's group to nginx; a proxy choice moves the route.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/common/app_path.h"
#include "client/controller/app_controller.h"
#include "client/controller/core_controller.h"
#include "client/controller/real_core_test_support.h"
#include "client/core/core_service.h"
#include "client/prefs/preferences.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace zup::controller {
namespace app_controller_interop_test {

namespace dialer = interop::dialer;
using testing::RunTask;
using testing::WaitUntil;
using namespace std::chrono_literals;

class RealCoreApply : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUP_NEED_PROGRAMS("nginx", "curl");
    const char* corePath = std::getenv("ZUP_VANTIX_CORE");
    ASSERT_NE(corePath, nullptr) << "ZUP_VANTIX_CORE names the core program";
    webPort = dialer::FreePort();
    std::string why;
    nginx = realcore::StartAnsweringNginx(web, webPort, "return 200 \"routed\";", &why);
    ASSERT_TRUE(nginx) << why;

    // The profile has no geo rules, so the home's empty geo databases serve.
    real.create(dir, corePath, &clock);
    home = real.home;
    std::filesystem::create_directories(home + "/profiles");
    std::ofstream(home + "/profiles/p.yaml") << "proxies: []\n"
                                               "proxy-groups:\n"
                                               "  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
                                               "rules:\n"
                                               "  - DST-PORT," + std::to_string(webPort) + ",G\n"
                                               "  - MATCH,REJECT\n";

    const std::string p = home + "/shared_preferences.json";
    prefs = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [p]() -> QCoro::Task<std::string> { co_return p; }, .clock = &clock, .log = [](const std::string&) {}});
    global = std::make_unique<state::GlobalState>(state::GlobalStateOptions{
        .preferences = prefs.get(), .core = real.core.get(), .paths = real.paths.get(), .clock = &clock});
    const models::Config base;
    global->setConfig(base.copyWith(
        {.profiles = std::vector<models::Profile>{models::Profile({.id = "p", .label = std::string("p")})},
         .currentProfileId = std::string("p"),
         // The built-in DNS section routes by geo lists, which this home has no data for.
         .patchOrvexConfig = base.patchOrvexConfig().copyWith(
             {.mixedPort = mixedPort,
              .dns = base.patchOrvexConfig().dns().copyWith(
                  {.enable = false,
                   .nameserverPolicy = models::OrderedStringMap{},
                   .fallbackFilter = models::FallbackFilter().copyWith({.geoip = false, .geosite = models::StringList{}})})})}));
    global->setAppState(models::AppState());
    // The desktop client's start, not the headless service's.
    global->isService = false;
    container = std::make_unique<providers::Container>(*global, &clock);
    AppControllerOptions c;
    c.global = global.get();
    c.container = container.get();
    c.core = real.core.get();
    c.clock = &clock;
    c.preferences = prefs.get();
    c.paths = real.paths.get();
    c.updateDownloadHosts = [] { return std::vector<std::string>(); };
    c.exitProcess = [] {};
    c.lastResortExit = [] {};
    controller = std::make_unique<AppController>(std::move(c));
  }
  void TearDown() override {
    controller.reset();
    if (real.service) RunTask(real.service->destroy(), 10s);
    container.reset();
    global.reset();
    real.core.reset();
    real.service.reset();
    clock.advance(std::chrono::hours(1));
  }

  std::string Fetch() const {
    return dialer::CommandOutput("curl -s --max-time 10 -x socks5h://127.0.0.1:" + std::to_string(mixedPort) +
                                 " http://127.0.0.1:" + std::to_string(webPort) + "/");
  }
  // The connect: the real core starts and dials back in real time; the 300 ms floor of the
  // connecting state is then passed on the fake clock.
  void Connect() {
    bool done = false;
    auto run = [](AppController* c, bool* flag) -> QCoro::Task<void> {
      co_await c->connectCore();
      *flag = true;
    };
    run(controller.get(), &done);
    ASSERT_TRUE(WaitUntil([&] { return real.service->isCompleted(); }, 60s)) << "the core did not dial back";
    clock.advance(kMinConnectTime);
    ASSERT_TRUE(WaitUntil([&] { return done; }, 10s));
  }

  dialer::TempDir web;
  uint16_t webPort = 0;
  uint16_t mixedPort = dialer::FreePort();
  std::unique_ptr<dialer::Peer> nginx;
  QTemporaryDir dir;
  std::string home;
  testing::FakeClock clock;
  realcore::RealCoreHome real;
  std::unique_ptr<prefs::Preferences> prefs;
  std::unique_ptr<state::GlobalState> global;
  std::unique_ptr<providers::Container> container;
  std::unique_ptr<AppController> controller;
};

TEST_F(RealCoreApply, StartUpAppliesTheProfileAndRoutesThroughItsGroup) {
  Connect();
  ASSERT_EQ(global->appState().coreStatus(), enums::CoreStatus::connected);
  RunTask(controller->initCore(), 60s);
  // The configuration the apply wrote carries the service-host rules' place and the port.
  std::ifstream written(home + "/config.yaml");
  const std::string yaml((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_NE(yaml.find(std::to_string(mixedPort)), std::string::npos) << yaml.substr(0, 400);
  ASSERT_TRUE(global->lastSetupState.has_value());
  // The apply refreshed the groups from the core.
  const models::GroupList groups = *global->appState().groups();
  EXPECT_NE(models::getGroup(groups, "G"), nullptr);

  RunTask(controller->updateStatus(true), 30s);
  // Started means a start time before now.
  clock.advance(common::Milliseconds(1));
  ASSERT_TRUE(global->isStart());
  ASSERT_TRUE(WaitUntil([&] { return dialer::Accepts("127.0.0.1", mixedPort); }, 10s));
  EXPECT_EQ(Fetch(), "routed");

  // Choosing REJECT in the group (sent after the debounce) refuses the same request.
  controller->changeProxyDebounce("G", "REJECT");
  clock.advance(common::Milliseconds(600));
  EXPECT_TRUE(WaitUntil([&] { return Fetch() != "routed"; }, 15s));

  RunTask(controller->updateStatus(false), 30s);
  EXPECT_TRUE(WaitUntil([&] { return !dialer::Accepts("127.0.0.1", mixedPort); }, 5s));
}

}  // namespace app_controller_interop_test
}  // namespace zup::controller

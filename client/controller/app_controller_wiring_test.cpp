#include "client/controller/app_controller_wiring.h"

#include "client/controller/app_controller_fixture.h"

namespace zup::controller {
namespace app_controller_wiring_test {

using namespace fixture;  // NOLINT: the fixture's names, within this file's namespace only

class Wiring : public ControllerFixture {};

// The tray's and hot keys' start and stop, the TUN switch with its live update, the mode
// and the deep link's profile reach the controller once there is one.
TEST_F(Wiring, DesktopActionsReachTheController) {
  Start({{{"on", "startListener"}, {"data", true}},
         {{"on", "stopListener"}, {"data", true}},
         {{"on", "updateConfig"}, {"data", ""}},
         {{"on", "setupConfig"}, {"data", ""}},
         {{"on", "getProxies"}, {"data", kGroupsReply}},
         {{"on", "getExternalProviders"}, {"data", "[]"}},
         {{"on", "getTraffic"}, {"data", R"({"up":1,"down":2})"}},
         {{"on", "getTotalTraffic"}, {"data", R"({"up":1,"down":2})"}}});
  controller->watchEngineSettings();
  desktop::DesktopActions actions;
  int fallbacks = 0;
  // Shared: a refresh may come after a failed assertion ended the test body.
  auto refreshes = std::make_shared<int>(0);
  actions.updateTun = [&] { ++fallbacks; };
  AppController* current = nullptr;
  useControllerForDesktop(actions, [&] { return current; }, [refreshes] { ++*refreshes; });
  // Before the controller exists: what was set before, or nothing.
  actions.updateStart();
  actions.updateTun();
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(*refreshes, 0);
  EXPECT_FALSE(global->startTime().has_value());
  EXPECT_FALSE(global->config().patchOrvexConfig().tun().enable());

  current = controller.get();
  actions.updateStart();
  ASSERT_TRUE(waitForMethod("startListener"));
  ASSERT_TRUE(WaitUntil([&] { return global->startTime().has_value(); }));

  ASSERT_TRUE(WaitUntil([&] { return *refreshes == 1; }));
  actions.updateTun();
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(*refreshes, 2);
  EXPECT_TRUE(global->config().patchOrvexConfig().tun().enable());
  clock.advance(Milliseconds(600));
  ASSERT_TRUE(waitForMethod("updateConfig"));
  EXPECT_EQ(Json::parse(requestData("updateConfig")->get<std::string>())["tun"]["enable"], true);
  EXPECT_TRUE(global->appState().realTunEnable());

  actions.changeMode(enums::Mode::direct);
  EXPECT_EQ(global->config().patchOrvexConfig().mode(), enums::Mode::direct);

  const std::string url = "http://sub.example/link.yaml";
  services->bodies[url] = "proxies: []\n";
  RunTask(actions.links.addProfile(url));
  ASSERT_EQ(global->config().profiles().size(), 1u);
  EXPECT_EQ(global->config().profiles()[0].url().text(), url);
  EXPECT_EQ(global->appState().pageLabel(), enums::PageLabel::profiles);

  actions.updateStart();
  ASSERT_TRUE(waitForMethod("stopListener")) << ::testing::PrintToString(methods());
  ASSERT_TRUE(WaitUntil([&] { return !global->startTime().has_value(); }));
  // The stop's refresh comes once the stop has ended.
  ASSERT_TRUE(WaitUntil([&] { return *refreshes == 4; }));
}

}  // namespace app_controller_wiring_test
}  // namespace zup::controller

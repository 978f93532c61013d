// The settings screens' model over the program's store and the application controller, with
// the stand-in core on the link: what the rows write reaches the core as the controller
// sends it.
#include "client/views/config/settings_model.h"

#include "client/controller/app_controller_fixture.h"
#include "client/views/config/settings_store.h"

namespace zup::config {
namespace settings_core_test {

using namespace controller::fixture;  // NOLINT: the fixture's names, within this file's namespace only

class SettingsOnTheCore : public ControllerFixture {
 protected:
  void Begin(const Steps& steps) {
    Start(steps);
    controller->watchEngineSettings();
    store = std::make_unique<ContainerSettingsStore>(*container, [](enums::Mode) {});
    model = std::make_unique<SettingsModel>();
    model->setStore(store.get());
  }
  void TearDown() override {
    model.reset();
    store.reset();
    Stop();
  }
  std::unique_ptr<ContainerSettingsStore> store;
  std::unique_ptr<SettingsModel> model;
};

// Two switches changed within 600 ms reach the core as one update that carries both; a
// switch after the pause is an update of its own. None re-applies the profile.
TEST_F(SettingsOnTheCore, SwitchesWithinTheDebounceAreOneUpdate) {
  Begin({{{"on", "updateConfig"}, {"data", ""}}});
  const bool ipv6 = model->read(QStringLiteral("ipv6")).toBool();
  ASSERT_TRUE(model->write(QStringLiteral("allowLan"), true));
  clock.advance(Milliseconds(300));
  ASSERT_TRUE(model->write(QStringLiteral("ipv6"), !ipv6));
  clock.advance(Milliseconds(599));
  testing::Spin(std::chrono::milliseconds(200));
  EXPECT_EQ(count("updateConfig"), 0) << "sent before the pause";
  clock.advance(Milliseconds(1));
  ASSERT_TRUE(waitForMethod("updateConfig"));
  testing::Spin(std::chrono::milliseconds(200));
  EXPECT_EQ(count("updateConfig"), 1);
  const Json first = Json::parse(requestData("updateConfig")->get<std::string>());
  EXPECT_EQ(first["allow-lan"], true);
  EXPECT_EQ(first["ipv6"], !ipv6);

  ASSERT_TRUE(model->write(QStringLiteral("tcpConcurrent"), !model->read(QStringLiteral("tcpConcurrent")).toBool()));
  clock.advance(Milliseconds(600));
  ASSERT_TRUE(waitForMethod("updateConfig", 2));
  const Json second = Json::parse(requestData("updateConfig", 1)->get<std::string>());
  EXPECT_EQ(second["allow-lan"], true);
  EXPECT_EQ(count("setupConfig"), 0);
}

// The override switch changes what the profile is applied with: the controller applies it
// again, and sends no update.
TEST_F(SettingsOnTheCore, TheOverrideSwitchReappliesTheProfile) {
  Begin({{{"on", "setupConfig"}, {"data", ""}},
         {{"on", "getProxies"}, {"data", kGroupsReply}},
         {{"on", "getExternalProviders"}, {"data", "[]"}},
         {{"on", "updateConfig"}, {"data", ""}}});
  const bool before = model->read(QStringLiteral("overrideDns")).toBool();
  ASSERT_TRUE(model->write(QStringLiteral("overrideDns"), !before));
  ASSERT_TRUE(waitForMethod("setupConfig"));
  clock.advance(Milliseconds(1000));
  testing::Spin(std::chrono::milliseconds(200));
  EXPECT_EQ(count("setupConfig"), 1);
  EXPECT_EQ(count("updateConfig"), 0);
  EXPECT_EQ(global->config().overrideDns(), !before);
  // Writing the same value again changes nothing.
  ASSERT_TRUE(model->write(QStringLiteral("overrideDns"), !before));
  clock.advance(Milliseconds(1000));
  testing::Spin(std::chrono::milliseconds(200));
  EXPECT_EQ(count("setupConfig"), 1);
}

}  // namespace settings_core_test
}  // namespace zup::config

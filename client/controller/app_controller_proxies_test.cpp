/*
 * Exercises the controller's everyday actions on client state: loading proxy groups, switching
 * modes and toggles, run time and traffic, logs, brightness, and the watches that pass settings on
 * to the core. A test scripts the core's replies through Start, calls the controller, then
 * compares the state held by global or the provider container with the requests the core received.
 * Time moves only when a test advances the clock, so debounced work has to be brought due by hand.
 * Core requests travel separately from that clock, which is why some checks wait for a method to
 * arrive.
 */
#include "client/controller/app_controller_fixture.h"
#include "client/providers/derived.h"

namespace zup::controller {
namespace app_controller_proxies_test {

using namespace fixture;  // NOLINT: the fixture's names, within this file's namespace only

// Stands in for the desktop's appearance source with one fixed brightness. An empty optional plays
// a desktop that gives no answer; the accent colour is left unanswered in either case.
class FixedBrightness : public state::SystemAppearance {
 public:
  explicit FixedBrightness(std::optional<enums::Brightness> b) : b_(b) {}
  QCoro::Task<std::optional<std::uint32_t>> accentColor() override { co_return std::nullopt; }
  QCoro::Task<std::optional<enums::Brightness>> brightness() override { co_return b_; }

 private:
  std::optional<enums::Brightness> b_;
};

class Proxies : public ControllerFixture {};

// Up to three attempts while the core lists no groups; an error leaves an empty list.
TEST_F(Proxies, UpdateGroupsRetriesWhileEmpty) {
  struct Case {
    const char* what;
    std::vector<Json> answers;
    int requests;
    std::size_t groups;
  };
  // The answer after the expected last request is a valid group list, so an extra attempt would
  // show up. In the first row the fourth answer is never reached: 3 requests, 0 groups. In the
  // last row a reply of the wrong type ends the call after 1 request, although the next answer
  // would have held 2 groups.
  const Case cases[] = {
      {"empty three times", {Json::object(), Json::object(), Json::object(), kGroupsReply}, 3, 0},
      {"groups on the second", {Json::object(), kGroupsReply}, 2, 2},
      {"groups at once", {kGroupsReply}, 1, 2},
      {"a wrong answer", {Json("not a map"), kGroupsReply}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Steps steps;
    // One step per answer, all for the same method: they are served in turn, so the n-th
    // getProxies request gets the n-th answer.
    for (const Json& a : c.answers) steps.push_back({{"on", "getProxies"}, {"data", a}});
    Start(steps);
    // A stale list is replaced either way.
    global->setAppState(global->appState().copyWith(
        {.groups = models::Shared<models::GroupList>(models::GroupList{models::Group({.name = "stale"})})}));
    RunTask(controller->updateGroups());
    EXPECT_EQ(count("getProxies"), c.requests);
    EXPECT_EQ(global->appState().groups()->size(), c.groups);
    // The log line is expected on every row, the successful ones included.
    EXPECT_TRUE(logged("updateGroups"));
    Stop();
  }
}

TEST_F(Proxies, Switches) {
  Start({});
  // The group name is kept in the current profile, so a profile must exist and be the current one
  // before changeMode has anything to alter.
  const models::Profile p({.id = "p", .currentGroupName = std::string("Proxy")});
  setConfig(global->config().copyWith({.profiles = std::vector<models::Profile>{p}, .currentProfileId = std::string("p")}));
  auto mode = [&] { return global->config().patchOrvexConfig().mode(); };
  auto group = [&] { return global->config().currentProfile()->currentGroupName(); };

  controller->changeMode(enums::Mode::rule);
  EXPECT_EQ(group(), std::optional<std::string>("Proxy"));
  controller->changeMode(enums::Mode::global);
  EXPECT_EQ(mode(), enums::Mode::global);
  EXPECT_EQ(group(), std::optional<std::string>("GLOBAL"));
  // Both mode changes happened at the same clock time, so this one advance covers the debounce of
  // both and a single check results.
  clock.advance(Milliseconds(600));
  EXPECT_EQ(global->appState().checkIpNum(), 1) << "one IP check for both changes";

  // The hot key walks rule, global, direct and round again, with no IP check.
  const enums::Mode order[] = {enums::Mode::direct, enums::Mode::rule, enums::Mode::global};
  // The mode is global at this point, left by changeMode above, so the first step gives direct and
  // the third is back at global.
  for (enums::Mode want : order) {
    controller->updateMode();
    EXPECT_EQ(mode(), want);
  }
  // The same wait as after changeMode: a check scheduled by updateMode would have raised the
  // number to 2 by now.
  clock.advance(Milliseconds(600));
  EXPECT_EQ(global->appState().checkIpNum(), 1);

  // The three flags are read before the toggles, so the test holds whatever their defaults are.
  const bool tun = global->config().patchOrvexConfig().tun().enable();
  const bool systemProxy = global->config().networkProps().systemProxy();
  const bool autoLaunch = global->config().appSetting().autoLaunch();
  controller->updateTun();
  controller->updateSystemProxy();
  controller->updateAutoLaunch();
  EXPECT_EQ(global->config().patchOrvexConfig().tun().enable(), !tun);
  EXPECT_EQ(global->config().networkProps().systemProxy(), !systemProxy);
  EXPECT_EQ(global->config().appSetting().autoLaunch(), !autoLaunch);

  controller->updateCurrentSelectedMap("Proxy", "p2");
  EXPECT_EQ(global->config().currentProfile()->selectedMap().at("Proxy"), "p2");

  controller->toPage(enums::PageLabel::proxies);
  EXPECT_EQ(global->appState().pageLabel(), enums::PageLabel::proxies);
  controller->backBlock();
  EXPECT_TRUE(global->appState().backBlock());
  controller->unBackBlock();
  EXPECT_FALSE(global->appState().backBlock());

  // The window: visible hides, hidden shows.
  desktop->visible = true;
  // The same call twice: the second shows the window only because the first left it hidden.
  RunTask(controller->updateVisible());
  RunTask(controller->updateVisible());
  EXPECT_EQ(trace, (std::vector<std::string>{"hide", "show"}));
}

TEST_F(Proxies, RunTimeCountsFromTheStart) {
  Start({{{"on", "startListener"}, {"data", true}},
         {{"on", "getTraffic"}, {"data", R"({"up":1,"down":2})"}},
         {{"on", "getTotalTraffic"}, {"data", R"({"up":3,"down":4})"}}});
  // Before a start there is no start time to count from, so the run time is empty and not 0.
  controller->updateRunTime();
  EXPECT_EQ(global->appState().runTime(), std::nullopt);
  RunTask(global->handleStart());
  // The start time comes from the same clock, so 1000 ms of advance gives a run time of exactly
  // 1000.
  clock.advance(Milliseconds(1000));
  controller->updateRunTime();
  EXPECT_EQ(global->appState().runTime(), std::optional<std::int64_t>(1000));
  // One pass appends one sample to the traffic list and replaces the total with the core's
  // figures, here 3 up and 4 down.
  RunTask(controller->updateTraffic());
  EXPECT_EQ(global->appState().traffics().size(), 1u);
  EXPECT_EQ(global->appState().totalTraffic(), models::Traffic({.up = 3, .down = 4}));
}

// A log entry lands in the list without telling its listeners; the next notifying change
// shows it.
TEST_F(Proxies, AddLogAppendsUnannounced) {
  Start({});
  int told = 0;
  auto watch = container->listen(providers::logsProvider, [&](const auto&, const auto&) { ++told; });
  controller->addLog(models::Log({.payload = "quiet"}));
  EXPECT_EQ(told, 0);
  ASSERT_EQ(global->appState().logs().size(), 1u);
  EXPECT_EQ(global->appState().logs()[0].payload(), "quiet");
  // The same entry added through the notifier does announce itself. The count goes to 1, not 2,
  // since the quiet entry was never told, while the list holds both.
  container->notifier(providers::logsProvider)->addLog(models::Log({.payload = "loud"}));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(container->read(providers::logsProvider).size(), 2u);
}

TEST_F(Proxies, BrightnessFromTheDesktop) {
  struct Case {
    const char* what;
    std::optional<enums::Brightness> portal;
    enums::Brightness want;
  };
  const Case cases[] = {
      {"dark", enums::Brightness::dark, enums::Brightness::dark},
      {"light", enums::Brightness::light, enums::Brightness::light},
      {"no answer", std::nullopt, enums::Brightness::light},
  };
  for (const auto& c : cases) {
    Start({}, false, {.appearance = std::make_shared<FixedBrightness>(c.portal)});
    // The state starts at the opposite of the wanted value, so only a write by updateBrightness
    // can pass. With no answer it starts dark and must end light, which is the fallback.
    global->setAppState(global->appState().copyWith({.brightness = enums::Brightness::dark == c.want
                                                                       ? enums::Brightness::light
                                                                       : enums::Brightness::dark}));
    RunTask(controller->updateBrightness());
    EXPECT_EQ(global->appState().brightness(), c.want) << c.what;
  }
}

// The core container's watches: a new setup key applies again, live settings reach the core
// once per burst, other settings neither.
TEST_F(Proxies, EngineSettingWatches) {
  // The last flag change below causes a full apply, which also asks for groups and providers, so
  // those replies are scripted next to setupConfig and updateConfig.
  Start({{{"on", "setupConfig"}, {"data", ""}},
         {{"on", "getProxies"}, {"data", kGroupsReply}},
         {{"on", "getExternalProviders"}, {"data", "[]"}},
         {{"on", "updateConfig"}, {"data", ""}}});
  controller->watchEngineSettings();
  auto engine = container->notifier(providers::patchOrvexConfigProvider);
  engine->updateState([](const models::OrvexConfig& c) -> std::optional<models::OrvexConfig> {
    return c.copyWith({.mixedPort = 7001});
  });
  // The clock has not moved since 7001 was set, so both changes fall into one burst and only the
  // later port, 7002, is sent.
  engine->updateState([](const models::OrvexConfig& c) -> std::optional<models::OrvexConfig> {
    return c.copyWith({.mixedPort = 7002});
  });
  clock.advance(Milliseconds(600));
  ASSERT_TRUE(waitForMethod("updateConfig"));
  // The request's data is itself a string holding JSON, so it has to be parsed once more before
  // the port can be read.
  EXPECT_EQ(Json::parse(requestData("updateConfig")->get<std::string>())["mixed-port"], 7002);
  EXPECT_EQ(count("setupConfig"), 0);

  // A setting outside both keys changes nothing.
  container->notifier(providers::appSettingProvider)->updateState([](const models::AppSettingProps& a) {
    return a.copyWith({.testUrl = "http://other"});
  });
  // The DNS-override flag is part of the setup key.
  container->notifier(providers::overrideDnsProvider)->setValue(!global->config().overrideDns());
  ASSERT_TRUE(waitForMethod("setupConfig"));
  // The wait above ends at the first setupConfig. Moving the clock on by a further second lets a
  // late or repeated request show before the counts are taken: still one updateConfig, from the
  // port burst, and one setupConfig, from the flag.
  clock.advance(Milliseconds(1000));
  EXPECT_EQ(count("updateConfig"), 1);
  EXPECT_EQ(count("setupConfig"), 1);
}

}  // namespace app_controller_proxies_test
}  // namespace zup::controller

/*
 * Checks GlobalState from its initialisation to the building of the core's configuration, against
 * real preference files in a temporary home and a core that answers from a script. Start plays the
 * part of a process launch: it rebuilds preferences, core service, controller and state over the
 * same home, so whatever survives a second Start must have been stored. Timers run on a shared
 * fake clock and fire when a test advances it, while effects that arrive later from the core or
 * the preferences are polled for with WaitUntil. Small recording classes take the place of the URL
 * opener, the desktop appearance and the app controller.
 */
#include "client/state/global_state.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QTemporaryDir>

#include "client/common/common_print.h"
#include "client/core/core_service.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"

namespace zup::state {
namespace global_state_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeCoreScript;
using testing::RunTask;
using testing::WaitUntil;
using Steps = std::vector<Json>;

// The completer is completed before its future is handed out, so whoever awaits the text gets it
// without waiting.
common::Future<std::string> ReadyText(std::string value) {
  common::Completer<std::string> c;
  c.complete(std::move(value));
  return c.future();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads the stored profile from the source tree, found through ZUP_SOURCE_DIR or, when that is
// unset, from the working directory, and reshapes it into the core's answer to getConfig.
Json ProfileFixture() {
  const char* root = std::getenv("ZUP_SOURCE_DIR");
  Json j = Json::parse(Slurp(std::string(root != nullptr ? root : ".") + "/client/state/testdata/profile.json"));
  // The core answers the rule list under "rule".
  Json rules = j["rules"];
  j.erase("rules");
  j["rule"] = rules;
  return j;
}

class RecordingOpener : public UrlOpener {
 public:
  void open(const QUrl& url) override { opened.push_back(url.toString().toStdString()); }
  std::vector<std::string> opened;
};

// Answers both appearance questions from one mode: a value, nothing, or an error. The colour is
// the one passed in, while the brightness is dark whenever the mode is value; the other two modes
// ignore v.
class FixedAccent : public SystemAppearance {
 public:
  enum class Mode { none, value, fails };
  FixedAccent(Mode m, std::uint32_t v = 0) : mode(m), value(v) {}
  QCoro::Task<std::optional<std::uint32_t>> accentColor() override {
    // The co_return below makes this function a coroutine, so the exception is kept in the task
    // and comes out where the result is awaited, not at the call.
    if (mode == Mode::fails) throw std::runtime_error("no portal");
    if (mode == Mode::none) co_return std::nullopt;
    co_return value;
  }
  QCoro::Task<std::optional<enums::Brightness>> brightness() override {
    if (mode == Mode::fails) throw std::runtime_error("no portal");
    if (mode == Mode::none) co_return std::nullopt;
    co_return enums::Brightness::dark;
  }
  Mode mode;
  std::uint32_t value;
};

// Records what GlobalState asks of the app controller. clearUserSession counts the call and then
// throws, which shows that a sign-out goes on when the controller fails.
class RecordingController : public AppControllerSeam {
 public:
  void clearUserSession() override {
    ++cleared;
    throw std::runtime_error("panel unreachable");
  }
  QCoro::Task<void> updateStatus(bool running) override {
    statuses.push_back(running);
    co_return;
  }
  int cleared = 0;
  std::vector<bool> statuses;
};

// Owns one temporary home and the objects built over it. They point to each other without owning,
// so the declaration order matters: members are destroyed in reverse, state first and the
// directory last.
class GlobalStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.filePath("home").toStdString();
    fs::create_directories(home);
    paths = std::make_unique<common::AppPath>(ReadyText(home), ReadyText(home), dir.path().toStdString());
  }
  void TearDown() override {
    // Users go before what they point to: state was given the controller and the preferences, the
    // controller the service. The clock moves last, so timers still pending run out while the
    // clock exists.
    state.reset();
    controller.reset();
    service.reset();
    prefs.reset();
    clock.advance(std::chrono::hours(1));
  }

  std::string prefsPath() const { return home + "/shared_preferences.json"; }
  std::string profilesDir() const { return home + "/profiles"; }

  // A new process over the same home: preferences, core (when scripted) and state.
  void Start(const FakeCoreScript* script = nullptr, GlobalStateOptions extra = {}) {
    state.reset();
    controller.reset();
    service.reset();
    const std::string p = prefsPath();
    prefs = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [p]() -> QCoro::Task<std::string> { co_return p; }, .clock = &clock, .log = [](const std::string&) {}});
    core::CoreServiceOptions o;
    o.corePath = ZUP_FAKE_CORE;
    o.clock = &clock;
    o.onEvent = [](models::CoreEvent) {};
    // The scripted answers travel to the fake core in its environment, so they must be set before
    // the service starts. Without a script the core is not started at all.
    if (script != nullptr) o.coreEnvironment = script->environment();
    service = std::make_unique<core::CoreService>(std::move(o));
    controller = std::make_unique<controller::CoreController>(
        controller::CoreControllerOptions{.service = service.get(), .paths = paths.get(), .assetsDir = "", .onGeoFailure = {}});
    if (script != nullptr) RunTask(service->start());
    extra.preferences = prefs.get();
    extra.core = controller.get();
    extra.paths = paths.get();
    extra.clock = &clock;
    extra.packageInfo = {.appName = "Zup", .packageName = "zup", .version = "1.2.3", .buildNumber = "7"};
    // When the appearance is absent or the portal reader, one that answers nothing replaces it, so
    // results do not depend on the desktop the tests run on.
    if (!extra.appearance || dynamic_cast<PortalAppearance*>(extra.appearance.get()) != nullptr) {
      extra.appearance = std::make_shared<FixedAccent>(FixedAccent::Mode::none);
    }
    extra.urlOpener = opener;
    state = std::make_unique<GlobalState>(std::move(extra));
  }

  QTemporaryDir dir;
  std::string home;
  std::unique_ptr<common::AppPath> paths;
  testing::FakeClock clock;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::unique_ptr<prefs::Preferences> prefs;
  std::unique_ptr<core::CoreService> service;
  std::unique_ptr<controller::CoreController> controller;
  std::unique_ptr<GlobalState> state;
};

// init: fresh, corrupt, missing settings beside profiles, and the one-time migrations.
TEST_F(GlobalStateTest, InitFreshCorruptAndMigratingOnce) {
  Start();
  RunTask(state->initApp(10));
  EXPECT_EQ(state->config().profiles().size(), 0u);
  EXPECT_EQ(state->appState().version(), 10);
  EXPECT_EQ(state->appState().coreStatus(), enums::CoreStatus::connecting);
  EXPECT_FALSE(state->isPre);
  EXPECT_EQ(state->buildNumber, kBuildNumber);
  EXPECT_EQ(state->ua(), "Zup/v1.2.3+20261122 Platform/windows");
  EXPECT_EQ(state->accentColor, kFallbackAccentColor);
  EXPECT_TRUE(RunTask(prefs->getBoolByKey(prefs::keys::ipv6DefaultsMigrated)));

  // The stored settings are reset by the user (IPv6 off) and a legacy engine-settings entry
  // with a global user agent appears: the entry moves in, the agent goes, IPv6 stays off.
  models::Config reset = state->config().copyWith(
      {.patchOrvexConfig = state->config().patchOrvexConfig().copyWith({.ipv6 = false})});
  // Saved straight through the preferences, behind the running state, which is why a new Start has
  // to follow before init can see it.
  ASSERT_TRUE(RunTask(prefs->saveConfig(reset)));
  models::OrvexConfig legacy = models::OrvexConfig().copyWith(
      {.mixedPort = 7999, .ipv6 = false, .globalUa = std::optional<std::string>("legacy-agent")});
  ASSERT_EQ(RunTask(prefs->saveStringByKey(prefs::keys::orvexConfig, legacy.toJson().dump())), true);
  Start();
  RunTask(state->init());
  EXPECT_EQ(state->config().patchOrvexConfig().mixedPort(), 7999);
  EXPECT_FALSE(state->config().patchOrvexConfig().globalUa().has_value());
  EXPECT_FALSE(state->config().patchOrvexConfig().ipv6());
  EXPECT_FALSE(RunTask(prefs->getStringByKey(prefs::keys::orvexConfig)).has_value());

  // A second start finds nothing to move and keeps what the first one saved.
  Start();
  RunTask(state->init());
  EXPECT_EQ(state->config().patchOrvexConfig().mixedPort(), 7999);
  EXPECT_FALSE(state->config().patchOrvexConfig().ipv6());

  // Corrupt stored settings.
  std::ofstream(prefsPath()) << R"({"zupdata.config":"{\"profiles\":5}"})";
  Start();
  EXPECT_THROW(RunTask(state->init()), prefs::CorruptPreferencesException);

  // No settings while the profiles folder holds files.
  fs::remove(prefsPath());
  fs::create_directories(profilesDir());
  std::ofstream(profilesDir() + "/1.yaml") << "proxies: []\n";
  Start();
  try {
    RunTask(state->init());
    ADD_FAILURE() << "no error";
  } catch (const prefs::CorruptPreferencesException& e) {
    EXPECT_EQ(e.message(), "config key missing but profiles dir is non-empty");
  }
}

// Runs initApp once per appearance mode. With none or fails the colour becomes 0xFFD8C0C3 and the
// brightness light, and the error does not leave initApp; with value the given 0xFF3366CC and dark
// are taken over.
TEST_F(GlobalStateTest, DynamicColourFallsBackWhenTheSystemGivesNone) {
  struct ColourCase {
    FixedAccent::Mode mode;
    std::uint32_t expected;
  } cases[] = {{FixedAccent::Mode::none, 0xFFD8C0C3}, {FixedAccent::Mode::fails, 0xFFD8C0C3},
               {FixedAccent::Mode::value, 0xFF3366CC}};
  for (const ColourCase& c : cases) {
    Start(nullptr, {.appearance = std::make_shared<FixedAccent>(c.mode, 0xFF3366CC)});
    RunTask(state->initApp(10));
    EXPECT_EQ(state->accentColor, c.expected);
    EXPECT_EQ(state->appState().brightness(),
              c.mode == FixedAccent::Mode::value ? enums::Brightness::dark : enums::Brightness::light);
  }
  // The portal reader answers (none without a session bus or portal) and never raises.
  PortalAppearance portal;
  EXPECT_NO_THROW(RunTask(portal.accentColor()));
  EXPECT_NO_THROW(RunTask(portal.brightness()));
}

// The sweep compares the profiles folder with the configured ids and asks the core to delete the
// rest. Here keep is configured and abc is not, so abc.yaml goes, and providers/abc goes as a
// whole folder, not by its proxies subfolder.
TEST_F(GlobalStateTest, SweepDeletesOnlyUnreferencedProfileFiles) {
  FakeCoreScript script(Steps{{{"on", "deleteFile"}, {"data", ""}}});
  Start(&script);
  // init must come before the files are made: with no stored settings, a profiles folder that has
  // content makes it throw.
  RunTask(state->init());
  for (const char* d : {"/providers/abc/proxies", "/providers/keep/rules"}) fs::create_directories(profilesDir() + d);
  std::ofstream(profilesDir() + "/abc.yaml") << "a: 1\n";
  std::ofstream(profilesDir() + "/keep.yaml") << "a: 1\n";
  state->setConfig(state->config().copyWith({.profiles = std::vector<models::Profile>{models::Profile({.id = "keep"})}}));
  RunTask(state->shakingStore());
  std::vector<std::string> deleted;
  // The requests may show up in the core's record after the sweep has returned, so the test waits
  // until two are there.
  ASSERT_TRUE(WaitUntil([&] { return script.received().size() >= 2; }));
  for (const Json& line : script.received()) {
    ASSERT_EQ(line["method"], "deleteFile");
    deleted.push_back(line["data"].get<std::string>());
  }
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{profilesDir() + "/abc.yaml", profilesDir() + "/providers/abc"}));
}

// Passes run one at a time, 1 s from the end of one to the start of the next; a stop
// during a pass ends the loop.
TEST_F(GlobalStateTest, UpdateLoopTiming) {
  Start();
  // passes counts the passes that have begun, since count runs first. slow comes after it and
  // keeps a pass open while hold has a completer that is not completed.
  int passes = 0;
  std::optional<common::Completer<bool>> hold;
  UpdateTask count = [&]() -> QCoro::Task<void> {
    ++passes;
    co_return;
  };
  UpdateTask slow = [&]() -> QCoro::Task<void> {
    if (hold) {
      // The future is taken into a local before waiting, because the test empties hold right after
      // completing it.
      common::Future<bool> f = hold->future();
      co_await f;
    }
  };

  // An empty list arms nothing.
  RunTask(state->startUpdateTasks(UpdateTasks{}));
  EXPECT_FALSE(state->isUpdateTimerPending());

  RunTask(state->startUpdateTasks(UpdateTasks{count, slow}));
  EXPECT_EQ(passes, 1);
  EXPECT_TRUE(state->isUpdateTimerPending());
  // While a timer is pending, a start takes no new tasks.
  RunTask(state->startUpdateTasks(UpdateTasks{}));
  EXPECT_EQ(state->updateTasks.size(), 2u);
  // The steps of 999 ms and 1 ms pin the interval to exactly one second.
  clock.advance(milliseconds(999));
  EXPECT_EQ(passes, 1);
  clock.advance(milliseconds(1));
  EXPECT_EQ(passes, 2);

  // A pass that waits: no timer until it ends, then 1 s from its end.
  hold.emplace();
  // count has run and slow is waiting, so passes is already 3 although this pass is still open.
  clock.advance(seconds(1));
  EXPECT_EQ(passes, 3);
  EXPECT_FALSE(state->isUpdateTimerPending());
  auto second = state->startUpdateTasks();  // a pass is running: nothing happens
  EXPECT_TRUE(second.isReady());
  clock.advance(seconds(5));
  EXPECT_EQ(passes, 3);
  hold->complete(true);
  hold.reset();
  EXPECT_TRUE(state->isUpdateTimerPending());
  clock.advance(seconds(1));
  EXPECT_EQ(passes, 4);

  // A stop during a pass: that pass ends and no further pass runs.
  hold.emplace();
  clock.advance(seconds(1));
  EXPECT_EQ(passes, 5);
  // The stop has to be noticed when the waiting pass ends, so that it arms no timer. Ten more
  // seconds then leave the count at 5.
  state->stopUpdateTasks();
  hold->complete(true);
  hold.reset();
  EXPECT_FALSE(state->isUpdateTimerPending());
  clock.advance(seconds(10));
  EXPECT_EQ(passes, 5);

  // A list that changes its length during a pass fails that pass, not the loop.
  UpdateTask grow = [&]() -> QCoro::Task<void> {
    // Growing the list while a pass walks it is detected before count gets its turn, which is why
    // passes stays at 5 although count is in the list. The timer is armed all the same.
    state->updateTasks.push_back(count);
    co_return;
  };
  RunTask(state->startUpdateTasks(UpdateTasks{grow, count}));
  EXPECT_EQ(passes, 5);
  EXPECT_TRUE(state->isUpdateTimerPending());
  // The tasks capture locals of this test by reference, so the loop must not run on after it.
  state->stopUpdateTasks();
}

// handleStart sets the start time, has the core open its listeners and begins the loop with a
// first pass; handleStop clears the time, closes the listeners and ends the loop.
TEST_F(GlobalStateTest, StartAndStopDriveTheListenersAndTheLoop) {
  FakeCoreScript script(Steps{{{"on", "startListener"}, {"data", true}}, {{"on", "stopListener"}, {"data", true}}});
  Start(&script);
  int passes = 0;
  UpdateTask count = [&]() -> QCoro::Task<void> {
    ++passes;
    co_return;
  };
  RunTask(state->handleStart(UpdateTasks{count}));
  ASSERT_TRUE(state->startTime().has_value());
  EXPECT_FALSE(state->isStart());  // set now, not before now
  // The fake clock stands still between calls, so without this millisecond the start time would
  // still equal now.
  clock.advance(milliseconds(1));
  EXPECT_TRUE(state->isStart());
  EXPECT_EQ(passes, 1);
  clock.advance(seconds(1));
  EXPECT_EQ(passes, 2);
  RunTask(state->handleStop());
  EXPECT_FALSE(state->startTime().has_value());
  clock.advance(seconds(5));
  EXPECT_EQ(passes, 2);
  std::vector<std::string> methods;
  for (const Json& line : script.received()) methods.push_back(line["method"].get<std::string>());
  EXPECT_EQ(methods, (std::vector<std::string>{"startListener", "stopListener"}));
}

// Signs in from stored values, out, in again, and out through the expiry hooks. The first Start
// serves to fill the preferences; the second reads them as a new process would.
TEST_F(GlobalStateTest, SignInAndOut) {
  Start();
  RunTask(prefs->saveStringByKey(prefs::keys::accessToken, "stored-token"));
  RunTask(prefs->saveIsLoggedIn(true));
  RunTask(prefs->saveStringByKey(prefs::keys::userToken, "user-token"));
  RunTask(prefs->saveStringByKey(prefs::keys::userInfo, "{}"));
  RecordingController app;
  std::vector<bool> seen;
  Start();
  QObject::connect(&state->loginState(), &LoginState::loggedInChanged, [&](bool v) { seen.push_back(v); });
  RunTask(state->init());
  EXPECT_EQ(state->accessToken(), "stored-token");
  EXPECT_TRUE(state->isLoggedIn());
  state->appController = &app;
  state->logout();
  EXPECT_FALSE(state->isLoggedIn());
  EXPECT_FALSE(state->accessToken().has_value());
  EXPECT_EQ(app.cleared, 1);  // its error is swallowed
  // logout gives back no task to await, so the removal of the stored values is polled for, key by
  // key.
  for (const char* key : {prefs::keys::accessToken, prefs::keys::userToken, prefs::keys::userInfo}) {
    EXPECT_TRUE(WaitUntil([&] { return !RunTask(prefs->getStringByKey(key)).has_value(); })) << key;
  }
  EXPECT_TRUE(WaitUntil([&] { return !RunTask(prefs->getIsLoggedIn()); }));
  state->login("new-token");
  EXPECT_EQ(state->accessToken(), "new-token");
  EXPECT_TRUE(WaitUntil([&] { return RunTask(prefs->getIsLoggedIn()); }));
  // One entry each for init, logout and login. The list is compared here because the expiry
  // sign-out below would add another false.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));

  // The expiry hooks: stop the proxy, remove both tokens, sign out.
  RunTask(prefs->saveStringByKey(prefs::keys::userToken, "again"));
  // stopProxy reaches the controller as updateStatus(false), the single status recorded in this
  // test.
  SessionExpiryHooks hooks = state->sessionExpiryHooks();
  RunTask(hooks.stopProxy());
  RunTask(hooks.removeTokens());
  hooks.logout();
  hooks.notify();
  EXPECT_EQ(app.statuses, std::vector<bool>{false});
  EXPECT_FALSE(RunTask(prefs->getStringByKey(prefs::keys::userToken)).has_value());
  EXPECT_FALSE(state->isLoggedIn());
}

// Addresses with http or https reach the opener in call order. The other schemes and the text that
// is no address are dropped without an exception.
TEST_F(GlobalStateTest, OpenUrlPassesOnlyWebAddresses) {
  Start();
  for (const char* url : {"https://zup.example/help", "http://zup.example/", "file:///etc/passwd",
                          "javascript:alert(1)", "smb://host/share", "not a url"}) {
    RunTask(state->openUrl(url));
  }
  EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://zup.example/help", "http://zup.example/"}));
}

// No profile has the id nobody, so the parts a profile would supply fall back: no update date,
// standard overwrite, no script. The id is still carried through, and the general rules and
// overrideDns come from the configuration.
TEST_F(GlobalStateTest, SetupStateOfAnUnknownProfile) {
  Start();
  RunTask(state->init());
  models::Rule general({.id = "g1", .value = "DOMAIN,g.example,DIRECT"});
  state->setConfig(state->config().copyWith({.overrideDns = true, .rules = std::vector<models::Rule>{general}}));
  models::SetupState s = state->getSetupState(std::string("nobody"));
  EXPECT_EQ(s.profileId(), "nobody");
  EXPECT_FALSE(s.profileLastUpdateDate().has_value());
  EXPECT_EQ(s.overwriteType(), enums::OverwriteType::standard);
  EXPECT_FALSE(s.scriptContent().has_value());
  EXPECT_EQ(s.addedRules(), std::vector<models::Rule>{general});
  EXPECT_TRUE(s.overrideDns());
}

TEST_F(GlobalStateTest, ValidationBytesAreWrittenWholeOrTheErrorRaised) {
  Start();
  const std::string nested = home + "/temp/a/b/validate.yaml";
  RunTask(state->genValidateFileFormBytes(nested, "mode: rule\n"));
  EXPECT_EQ(Slurp(nested), "mode: rule\n");
  // A regular file in the place of a folder makes the path impossible to create, whatever rights
  // the test runs with.
  std::ofstream(home + "/plain") << "x";
  EXPECT_THROW(RunTask(state->genValidateFileFormBytes(home + "/plain/under-a-file.yaml", "x")), std::exception);
}

// The whole build: the core parses the profile, the script may rewrite it, config.yaml is
// written (key order kept, rules last) and the core is told with the current selections.
TEST_F(GlobalStateTest, SetupConfigWritesTheFileAndTellsTheCore) {
  Json profile = ProfileFixture();
  Json withoutProviders = profile;
  withoutProviders.erase("proxy-providers");
  // The getConfig answers are used up in the order of the builds below: the full profile, one
  // without proxy-providers, a failure with code -1, and the full one again for the failing
  // script. The last build has no profile id and needs no answer. The single setupConfig answer
  // serves the three builds that get that far.
  FakeCoreScript script(Steps{
      {{"on", "getConfig"}, {"data", profile}},
      {{"on", "getConfig"}, {"data", withoutProviders}},
      {{"on", "getConfig"}, {"data", "open profiles/p1.yaml: no such file"}, {"code", -1}},
      {{"on", "getConfig"}, {"data", profile}},
      {{"on", "setupConfig"}, {"data", ""}},
  });
  Start(&script);
  RunTask(state->init());
  models::Profile p1({.id = "p1", .selectedMap = {{"Proxy", "node-a"}}});
  state->setConfig(state->config().copyWith({.profiles = std::vector<models::Profile>{p1}, .currentProfileId = std::string("p1")}));
  const std::string configYaml = home + "/config.yaml";

  // The added rule names MATCH as its target, and the written file must show Final in that place.
  models::SetupState standard({.profileId = std::string("p1"),
                               .addedRules = {models::Rule({.id = "a", .value = "DOMAIN,x.example,MATCH"})}});
  models::OrvexConfig settings = models::OrvexConfig().copyWith({.rule = models::StringList{"DOMAIN,panel.example,DIRECT"}});
  bool preloaded = false;
  EXPECT_EQ(RunTask(state->setupConfig(settings, standard, [&] { preloaded = true; })), "");
  EXPECT_TRUE(preloaded);
  YAML::Node written = YAML::LoadFile(configYaml);
  std::vector<std::string> keys;
  for (const auto& kv : written) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys.front(), "mixed-port");
  EXPECT_EQ(keys.back(), "rules");
  EXPECT_EQ(written["mixed-port"].as<int>(), 7890);
  EXPECT_EQ(written["rules"][0].as<std::string>(), "DOMAIN,panel.example,DIRECT");
  EXPECT_EQ(written["rules"][1].as<std::string>(), "DOMAIN,x.example,Final");
  EXPECT_EQ(written["sniffer"]["sniff"]["TLS"]["ports"][0].as<std::string>(), "443");
  EXPECT_FALSE(fs::exists(configYaml + ".tmp"));

  // Script mode: the added rules are not applied; an identity script only adds the empty
  // provider map the profile lacked.
  models::SetupState scripted({.profileId = std::string("p1"),
                               .overwriteType = enums::OverwriteType::script,
                               .addedRules = {models::Rule({.id = "a", .value = "DOMAIN,x.example,MATCH"})},
                               .scriptContent = std::string("function main(c) { return c; }")});
  EXPECT_EQ(RunTask(state->setupConfig(settings, scripted)), "");
  written = YAML::LoadFile(configYaml);
  EXPECT_TRUE(written["proxy-providers"].IsMap());
  EXPECT_EQ(written["proxy-providers"].size(), 0u);
  // In standard mode the added rule stood at index 1; here a rule of the profile follows the
  // settings' own rule directly.
  EXPECT_EQ(written["rules"][1].as<std::string>(), "MATCH,Early");

  // A core that cannot read the profile: its text is raised and the file stays.
  const std::string before = Slurp(configYaml);
  try {
    RunTask(state->setupConfig(settings, standard));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "open profiles/p1.yaml: no such file");
  }
  // A failing script: its text is raised and nothing is written.
  models::SetupState failing = scripted.copyWith({.scriptContent = std::string("function main(c) { throw new Error('no'); }")});
  EXPECT_THROW(RunTask(state->setupConfig(settings, failing)), script::ScriptError);
  EXPECT_EQ(Slurp(configYaml), before);

  // No profile id: an empty configuration is written and sent.
  EXPECT_EQ(RunTask(state->setupConfig(settings, models::SetupState())), "");
  EXPECT_EQ(YAML::LoadFile(configYaml).size(), 0u);

  std::vector<Json> setups;
  for (const Json& line : script.received()) {
    if (line["method"] == "setupConfig") setups.push_back(line["data"]);
  }
  // Of the five builds, the two that failed must not reach the core, which leaves the standard,
  // the scripted and the empty one.
  ASSERT_EQ(setups.size(), 3u);
  Json params = setups[0].is_string() ? Json::parse(setups[0].get<std::string>()) : setups[0];
  EXPECT_EQ(params["selected-map"], Json({{"Proxy", "node-a"}}));
  EXPECT_EQ(params["test-url"], models::kDefaultTestUrl);
}

// Two overlapping applies: the second waits for the first, so the core hears them in call
// order and the file holds the second one's configuration.
TEST_F(GlobalStateTest, OverlappingSetupsRunInCallOrder) {
  FakeCoreScript script(Steps{{{"on", "getConfig"}, {"data", ProfileFixture()}}, {{"on", "setupConfig"}, {"data", ""}}});
  Start(&script);
  RunTask(state->init());
  std::vector<std::string> order;
  // The first apply runs a script that takes a while, so it would finish last if the two ran side by side.
  models::SetupState slow({.profileId = std::string("p1"),
                           .overwriteType = enums::OverwriteType::script,
                           .scriptContent = std::string("function main(c) { var t = Date.now(); while (Date.now() - t < 300) {} "
                                                        "return c; }")});
  models::SetupState quick({.profileId = std::string("p1")});
  auto first = state->setupConfig(models::OrvexConfig().copyWith({.mode = enums::Mode::global}), slow,
                                  [&] { order.push_back("first"); });
  auto second = state->setupConfig(models::OrvexConfig().copyWith({.mode = enums::Mode::direct}), quick,
                                   [&] { order.push_back("second"); });
  // The second is awaited first on purpose: once it is done, the first must be ready too, without
  // anyone having waited for it.
  EXPECT_EQ(RunTask(std::move(second)), "");
  EXPECT_TRUE(first.isReady());
  EXPECT_EQ(RunTask(std::move(first)), "");
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(YAML::LoadFile(home + "/config.yaml")["mode"].as<std::string>(), "direct");
}

}  // namespace global_state_test
}  // namespace zup::state

/*
 * Drives the controller's profile work, from applying and adding to replacing, updating and
 * deleting, against a core that answers from a scripted list. A test fills the configuration,
 * calls Start with the answers, runs a controller task and then checks state, written files and
 * the requests the core received. Debounced work waits on the test's own clock, so it does not
 * happen until a test advances that clock. Work that runs on after a task returns is awaited with
 * WaitUntil or waitForMethod. The last fixture swaps the scripted downloads for real ones from a
 * local nginx.
 */
#include <yaml-cpp/yaml.h>

#include <QDir>

#include "client/controller/app_controller_fixture.h"
#include "client/http/http_overrides.h"
#include "client/http/request.h"
#include "client/http/test_peers.h"
#include "client/providers/derived.h"
#include "client/state/profile_services.h"
#include "tests/interop/dialer/peer_rule.h"

namespace zup::controller {
namespace app_controller_profiles_test {

using namespace fixture;  // NOLINT: the fixture's names, within this file's namespace only

// The core's answers for a whole apply, from reading the configuration to listing the providers,
// plus those for starting, stopping, file deletion and traffic. A test that needs a different
// answer puts its own step ahead of these.
const Steps kApplyAnswers = {
    {{"on", "getConfig"}, {"data", ProfileConfig()}},
    {{"on", "setupConfig"}, {"data", ""}},
    {{"on", "getProxies"}, {"data", kGroupsReply}},
    {{"on", "getExternalProviders"}, {"data", "[]"}},
    {{"on", "startListener"}, {"data", true}},
    {{"on", "stopListener"}, {"data", true}},
    {{"on", "deleteFile"}, {"data", ""}},
    {{"on", "getTraffic"}, {"data", R"({"up":1,"down":2})"}},
    {{"on", "getTotalTraffic"}, {"data", R"({"up":1,"down":2})"}},
};

// Sets just the id and URL and leaves the other fields at the model's defaults. Tests that need
// nothing but an entry in the list leave the URL out.
models::Profile LocalProfile(std::string id, std::string url = "") {
  return models::Profile({.id = std::move(id), .url = models::UrlText(std::move(url))});
}

// Adds the two things most cases here need on top of the controller fixture: a profile's file on
// disk and the list of ids now in the configuration.
class Profiles : public ControllerFixture {
 protected:
  // The directory may already exist, which create_directories accepts, so this can run once per
  // case. The stream is a temporary that closes at the end of its statement, so the text is on
  // disk before an apply looks for it.
  void WriteProfileFile(const std::string& id) {
    std::filesystem::create_directories(home + "/profiles");
    std::ofstream(home + "/profiles/" + id + ".yaml") << "proxies: []\n";
  }
  // Reads the configuration anew at each call and keeps its order. A test that does not care about
  // the order sorts the result itself.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& p : global->config().profiles()) out.push_back(p.id());
    return out;
  }
};

// The full apply: the service hosts' DIRECT rules ahead of the user's, TUN as the helper
// allowed it, the setup state recorded, then groups and providers; a refused configuration
// is a notice and the refresh still runs.
TEST_F(Profiles, ApplyWritesServiceHostRulesFirstAndRefreshes) {
  struct Case {
    const char* what;
    std::string setupAnswer;
    std::vector<std::string> notices;
  };
  // Both cases expect the same rules, setup state and refresh counts. Only the notices differ,
  // which is how the test shows that a refusal does not cut the apply short.
  const Case cases[] = {{"accepted", "", {}}, {"refused", "bad config", {"bad config"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The dialogs outlive a loop pass, so they are emptied to let each case compare just its own
    // notices.
    dialogs->notices.clear();
    WriteProfileFile("p1");
    // The user's rule must come out fourth, behind the three host rules, and the TUN switch must
    // survive into the written file.
    models::OrvexConfig engine = models::OrvexConfig().copyWith(
        {.tun = models::Tun().copyWith({.enable = true}), .rule = models::StringList{"DOMAIN,user.example,DIRECT"}});
    config = models::Config().copyWith({.profiles = std::vector<models::Profile>{LocalProfile("p1")},
                                        .currentProfileId = std::string("p1"),
                                        .patchOrvexConfig = engine});
    Steps steps = kApplyAnswers;
    // kApplyAnswers answers setupConfig too, so the case's own answer goes in front, where it is
    // met first.
    steps.insert(steps.begin(), Json{{"on", "setupConfig"}, {"data", c.setupAnswer}});
    int authorisations = 0;
    // The helper's answer is none, which lets TUN stay on. The counter shows that one apply asks
    // for it once.
    Start(steps, true,
          {.authorizeCore = [&]() -> QCoro::Task<enums::AuthorizeCode> {
             ++authorisations;
             co_return enums::AuthorizeCode::none;
           },
           .panelBuiltInOrigins = [] { return std::vector<std::string>{"https://panel-a.example", "https://panel-b.example"}; },
           .updateDownloadHosts =
               [] {
                 // Four inputs give one new rule: dl.example is a bare host and is taken, the
                 // second repeats the host of a built-in panel origin, and the last two hold no
                 // host at all.
                 return std::vector<std::string>{"dl.example", "https://panel-b.example/updates", "", "https://"};
               }});
    // Names the same host as the first built-in origin, with a slash at the end. One
    // DOMAIN,panel-a.example rule is still expected, so repeats are dropped by host and not by the
    // text of the URL.
    global->panelBaseUrl = "https://panel-a.example/";
    RunTask(controller->applyProfile());
    EXPECT_EQ(authorisations, 1);
    EXPECT_TRUE(global->appState().realTunEnable());
    YAML::Node written = YAML::LoadFile(home + "/config.yaml");
    std::vector<std::string> rules;
    for (const auto& r : written["rules"]) rules.push_back(r.as<std::string>());
    // Stops the test before begin() + 4 could run past the end. More rules may follow the first
    // four, hence no exact size.
    ASSERT_GE(rules.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(rules.begin(), rules.begin() + 4),
              (std::vector<std::string>{"DOMAIN,panel-a.example,DIRECT", "DOMAIN,panel-b.example,DIRECT",
                                        "DOMAIN,dl.example,DIRECT", "DOMAIN,user.example,DIRECT"}));
    EXPECT_TRUE(written["tun"]["enable"].as<bool>());
    ASSERT_TRUE(global->lastSetupState.has_value());
    // The recorded state must equal the one computed now for p1, and this holds for the refused
    // configuration as well.
    EXPECT_EQ(*global->lastSetupState, global->getSetupState(std::string("p1")));
    EXPECT_EQ(dialogs->notices, c.notices);
    // One request each in both cases: the refused apply goes on to fetch groups and providers.
    EXPECT_EQ(count("getProxies"), 1);
    EXPECT_EQ(count("getExternalProviders"), 1);
    EXPECT_EQ(global->appState().groups()->size(), 2u);
    // The bump of the IP check is debounced, so it shows once the clock has passed the wait.
    clock.advance(Milliseconds(600));
    EXPECT_EQ(global->appState().checkIpNum(), 1);
    Stop();
  }
}

// A TUN switch turned on before the helper service exists: the live update stops after the
// registration, the restart applies again.
TEST_F(Profiles, LiveUpdateStopsWhenTheHelperWasJustRegistered) {
  // updates and restarts are the exact numbers of requests and restarts expected. tun is the
  // switch expected in the sent update and is not looked at when no update is due.
  struct Case {
    const char* what;
    enums::AuthorizeCode answer;
    int restarts;
    int updates;
    bool tun;
  };
  // With the helper running, the update carries TUN as the user set it. A refusal still sends the
  // update, but with TUN off. A fresh registration sends nothing and asks for one restart instead.
  const Case cases[] = {
      {"helper runs", enums::AuthorizeCode::none, 0, 1, true},
      {"refused", enums::AuthorizeCode::error, 0, 1, false},
      {"just registered", enums::AuthorizeCode::success, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The port is there to be found again in the request, which shows that the update was built
    // from this configuration.
    config = models::Config().copyWith(
        {.patchOrvexConfig = models::OrvexConfig().copyWith({.mixedPort = 7999, .tun = models::Tun().copyWith({.enable = true})})});
    int restarts = 0;
    // The core answers updateConfig alone, as no full apply is expected. The restart is a stub
    // that counts, so nothing is really applied again in the third case.
    Start({{{"on", "updateConfig"}, {"data", ""}}}, true,
          {.authorizeCore = [&]() -> QCoro::Task<enums::AuthorizeCode> { co_return c.answer; },
           .restartCore = [&]() -> QCoro::Task<void> {
             ++restarts;
             co_return;
           }});
    // A burst of changes gives one update.
    controller->updateOrvexConfigDebounce();
    controller->updateOrvexConfigDebounce();
    // Up to here both calls are just pending in the debouncer; moving the clock past its wait lets
    // the single update run.
    clock.advance(Milliseconds(600));
    ASSERT_TRUE(WaitUntil([&] { return !global->appState().loading() || restarts > 0; }));
    if (c.updates > 0) {
      ASSERT_TRUE(waitForMethod("updateConfig"));
      // The request's data is a JSON text inside the JSON message, so it is taken out as a string
      // and parsed a second time.
      Json sent = Json::parse(requestData("updateConfig")->get<std::string>());
      EXPECT_EQ(sent["mixed-port"], 7999);
      EXPECT_EQ(sent["tun"]["enable"], c.tun);
    }
    // Gives a second update or restart time to come due before the exact counts are checked.
    clock.advance(Milliseconds(1000));
    EXPECT_EQ(count("updateConfig"), c.updates);
    EXPECT_EQ(restarts, c.restarts);
    Stop();
  }
}

// A profile switch empties the delays, starts an apply and starts the logs and requests
// afresh with room for 500 entries each.
TEST_F(Profiles, ChangeProfileStartsFreshListsAndApplies) {
  // Puts the current profile's file in place before the start, so the apply finds it on disk.
  WriteProfileFile("p1");
  config = models::Config().copyWith(
      {.profiles = std::vector<models::Profile>{LocalProfile("p1")}, .currentProfileId = std::string("p1")});
  Start(kApplyAnswers);
  // Seeds a delay and a log entry so that the empty lists further down prove a clearing and not
  // just a fresh start.
  container->notifier(providers::delayDataSourceProvider)
      ->setDelay(models::Delay({.name = "p1", .url = "http://t", .value = 120}));
  container->notifier(providers::logsProvider)->addLog(models::Log({.payload = "old"}));
  ASSERT_FALSE(global->appState().delayMap()->empty());
  // The lists are already new when this returns, so they are checked at once. The apply runs on by
  // itself, so its requests are waited for.
  controller->handleChangeProfile();
  EXPECT_TRUE(global->appState().delayMap()->empty());
  EXPECT_TRUE(global->appState().logs().empty());
  EXPECT_EQ(global->appState().logs().maxLength(), 500u);
  EXPECT_EQ(global->appState().requests().maxLength(), 500u);
  EXPECT_TRUE(waitForMethod("setupConfig"));
  EXPECT_TRUE(waitForMethod("getExternalProviders"));
}

// Two adds of one URL while the first runs download once and both get its result; once it
// ended, the next add downloads again.
TEST_F(Profiles, AddFromUrlIsSingleFlightPerUrl) {
  // The answers cover the apply too, which can follow when the first added profile becomes the
  // current one.
  Start(kApplyAnswers);
  const std::string url = "http://sub.example/a.yaml";
  services->bodies[url] = "proxies: []\n";
  // Holds the download open until release completes, which keeps the first add running while the
  // second one starts.
  services->hold = true;
  // Begin starts the task and returns at once, where RunTask would wait for its end and leave no
  // overlap to test.
  auto first = Begin(controller->addProfileFormURL(url, false, enums::ReplaceScope::none));
  auto second = Begin(controller->addProfileFormURL(url, false, enums::ReplaceScope::none));
  // Waits for the download to be under way before it is released; otherwise the test could pass
  // without the two adds ever having met.
  ASSERT_TRUE(WaitUntil([&] { return services->downloads[url] == 1; }));
  services->release.complete(true);
  ASSERT_TRUE(WaitUntil([&] { return first->done && second->done; }));
  EXPECT_EQ(first->value, std::optional<bool>(true));
  EXPECT_EQ(second->value, std::optional<bool>(true));
  EXPECT_EQ(services->downloads[url], 1);
  // Both callers got true, yet one profile exists: the second add shared the first one's result
  // and added nothing itself.
  EXPECT_EQ(ids().size(), 1u);
  services->hold = false;
  clock.advance(Milliseconds(5));
  // No add is running for this URL now, so it downloads again. With the scope none nothing is
  // replaced, so a second profile with the same URL joins the first.
  EXPECT_TRUE(RunTask(controller->addProfileFormURL(url, false, enums::ReplaceScope::none)));
  EXPECT_EQ(services->downloads[url], 2);
  // A failed download adds nothing and says so.
  EXPECT_FALSE(RunTask(controller->addProfileFormURL("http://sub.example/missing", false)));
  // No body was set for this address, so the scripted download fails with this text and the text
  // reaches the user as a notice.
  EXPECT_EQ(dialogs->notices.back(), "404 for http://sub.example/missing");
  // The two come from the successful adds; the failed one left the list as it was.
  EXPECT_EQ(ids().size(), 2u);
}

// Replacing the current, running profile: the new one is current before the old one goes,
// so the current id never empties and the proxy keeps running.
TEST_F(Profiles, ReplacingTheCurrentProfileKeepsTheProxyRunning) {
  // kept names the old profiles that must still be there afterwards, besides the newly added one.
  struct Case {
    const char* what;
    enums::ReplaceScope scope;
    std::vector<std::string> kept;
  };
  // The profile "local", made without a URL, survives a subscription sync, while a deep link
  // replaces it along with the old subscription.
  const Case cases[] = {
      {"subscription sync", enums::ReplaceScope::subscriptionOnly, {"local"}},
      {"deep link", enums::ReplaceScope::all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two addresses differ in their query alone, and the add must still give a profile with a
    // new id.
    const std::string oldUrl = "https://panel.example/api/v1/client/subscribe?token=old";
    const std::string newUrl = "https://panel.example/api/v1/client/subscribe?token=new";
    config = models::Config().copyWith(
        {.profiles = std::vector<models::Profile>{LocalProfile("old", oldUrl), LocalProfile("local")},
         .currentProfileId = std::string("old")});
    Start(kApplyAnswers);
    global->panelBaseUrl = "https://panel.example";
    services->bodies[newUrl] = "proxies: []\n";
    // Starts the proxy first, so that a stop during the replacement would clear the start time and
    // show up as a stopListener request.
    RunTask(controller->updateStatus(true));
    // Notes each change of the current id. The one expected entry is the new id; had the old
    // profile been deleted first, an empty or different id would appear before it.
    std::vector<std::optional<std::string>> currents;
    auto watch = container->listen(providers::currentProfileIdProvider,
                                   [&](const auto&, const std::optional<std::string>& id) { currents.push_back(id); });
    EXPECT_TRUE(RunTask(controller->addProfileFormURL(newUrl, false, c.scope)));
    const std::string added = global->config().currentProfileId().value_or("");
    EXPECT_NE(added, "old");
    std::vector<std::string> want = {added};
    want.insert(want.end(), c.kept.begin(), c.kept.end());
    std::vector<std::string> now = ids();
    // Both lists are sorted because the test is about which profiles remain, not about their
    // order.
    std::sort(now.begin(), now.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(now, want);
    EXPECT_EQ(currents, (std::vector<std::optional<std::string>>{added}));
    EXPECT_TRUE(global->startTime().has_value());
    EXPECT_EQ(count("stopListener"), 0);
    // The old profile's providers go with it.
    EXPECT_TRUE(waitForMethod("deleteFile"));
    // The listener writes to a vector local to this pass, so it is closed before that vector goes
    // out of scope.
    watch.close();
    RunTask(controller->updateStatus(false));
    Stop();
  }
}

// Deleting the current profile "a" hands the role to "b" and leaves the proxy running. Deleting
// the rest leaves no current profile, and then the proxy stops.
TEST_F(Profiles, DeletingTheLastProfileStops) {
  config = models::Config().copyWith(
      {.profiles = std::vector<models::Profile>{LocalProfile("a"), LocalProfile("b")}, .currentProfileId = std::string("a")});
  Start(kApplyAnswers);
  RunTask(controller->updateStatus(true));
  RunTask(controller->deleteProfile("a"));
  EXPECT_EQ(global->config().currentProfileId(), std::optional<std::string>("b"));
  EXPECT_TRUE(global->startTime().has_value());
  RunTask(controller->deleteAllProfiles());
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(global->config().currentProfileId(), std::nullopt);
  // The stop may still be on its way when the deletion returns, so both the request and the
  // cleared start time are waited for.
  EXPECT_TRUE(waitForMethod("stopListener"));
  EXPECT_TRUE(WaitUntil([&] { return !global->startTime().has_value(); }));
}

// The function takes the time as an argument and needs no controller, so a plain table does. Each
// row sets just the fields its rule looks at.
TEST(DueProfiles, Table) {
  const common::DateTime now = common::DateTime::local(2024, 5, 1, 12, 0, 0);
  const common::DateTime twoHoursAgo = common::DateTime::local(2024, 5, 1, 10, 0, 0);
  const common::DateTime halfHourAgo = common::DateTime::local(2024, 5, 1, 11, 30, 0);
  struct Case {
    const char* what;
    models::Profile profile;
    bool due;
  };
  // A missing update date makes a profile due, but not when auto update is off or there is no URL,
  // as rows "d" and "e" have no date either. Half an hour is too soon for the default interval and
  // two hours is enough, while with an interval of 20 minutes the same half hour is due.
  const Case cases[] = {
      {"never updated", models::Profile({.id = "a", .url = models::UrlText("http://x")}), true},
      {"interval passed", models::Profile({.id = "b", .url = models::UrlText("http://x"), .lastUpdateDate = twoHoursAgo}), true},
      {"within the interval",
       models::Profile({.id = "c", .url = models::UrlText("http://x"), .lastUpdateDate = halfHourAgo}), false},
      {"auto update off", models::Profile({.id = "d", .url = models::UrlText("http://x"), .autoUpdate = false}), false},
      {"no URL", models::Profile({.id = "e"}), false},
      {"shorter interval",
       models::Profile({.id = "f", .url = models::UrlText("http://x"), .lastUpdateDate = halfHourAgo,
                        .autoUpdateDuration = std::chrono::minutes(20)}),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(AppController::isProfileDue(c.profile, now), c.due) << c.what;
}

// The automatic pass updates the due profiles in order; a failing one is logged and the
// pass goes on; the current profile's update applies silently.
TEST_F(Profiles, AutoUpdateUpdatesTheDueOnesAndGoesOnAfterAFailure) {
  const std::string failing = "http://sub.example/failing";
  const std::string due = "http://sub.example/due";
  const std::string fresh = "http://sub.example/fresh";
  // The failing profile stands first, so the download of "d" proves that the pass went on. "n" was
  // updated at this very moment and is therefore not due.
  config = models::Config().copyWith(
      {.profiles =
           std::vector<models::Profile>{
               models::Profile({.id = "f", .url = models::UrlText(failing)}),
               models::Profile({.id = "d", .url = models::UrlText(due)}),
               models::Profile({.id = "n", .url = models::UrlText(fresh), .lastUpdateDate = clock.now()}),
           },
       .currentProfileId = std::string("d")});
  Start(kApplyAnswers);
  services->bodies[due] = "proxies: []\n";
  // The fresh profile could be downloaded without an error, so its count of zero shows that it was
  // passed over.
  services->bodies[fresh] = "proxies: []\n";
  RunTask(controller->autoUpdateProfiles());
  EXPECT_EQ(services->downloads[failing], 1);
  EXPECT_EQ(services->downloads[due], 1);
  EXPECT_EQ(services->downloads[fresh], 0);
  EXPECT_TRUE(logged("404 for " + failing));
  EXPECT_TRUE(std::filesystem::exists(home + "/profiles/d.yaml"));
  // Index 1 is "d". The clock has not moved since the start, so its update date must equal the
  // present time exactly.
  EXPECT_EQ(global->config().profiles()[1].lastUpdateDate(), std::optional<common::DateTime>(clock.now()));
  // The update of the current profile asks for a debounced apply, so setupConfig is not sent until
  // the clock moves.
  clock.advance(Milliseconds(600));
  EXPECT_TRUE(waitForMethod("setupConfig"));
}

// nginx serves the subscription with its usage and file name headers, for an add and for
// an update of the current profile; a missing file is downloaded again by the apply.
class ProfilesOverNginx : public Profiles {
 protected:
  // Writes the nginx configuration into a temporary directory and starts nginx on a free port. The
  // files directory has to exist before a test calls Serve, and nginx must be up before the first
  // download.
  void SetUp() override {
    const QString d = peerDir.path();
    QDir().mkpath(d + "/files");
    port = http::testpeers::FreePort();
    const std::string dir = d.toStdString();
    // The logs, the pid file and the temporary paths all lie in the test's directory, so nginx
    // needs no write access to its built-in locations. The two headers feed the add test: the
    // usage figures, and a percent-encoded file name that decodes to "My Plan.yaml".
    const std::string conf =
        "error_log " + dir + "/error.log;\npid " + dir + "/nginx.pid;\nevents { worker_connections 64; }\n" +
        "http {\n access_log " + dir + "/access.log;\n client_body_temp_path " + dir + "/body;\n proxy_temp_path " +
        dir + "/proxy;\n fastcgi_temp_path " + dir + "/fcgi;\n uwsgi_temp_path " + dir + "/uwsgi;\n scgi_temp_path " +
        dir + "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n" +
        "  location /sub/ { alias " + dir + "/files/;\n" +
        "   add_header subscription-userinfo \"upload=10; download=20; total=1000; expire=1900000000\";\n" +
        "   add_header content-disposition \"attachment; filename*=UTF-8''My%20Plan.yaml\"; }\n }\n}\n";
    http::testpeers::WriteFile(d + "/nginx.conf", conf);
    std::string why;
    ZUP_NEED_PROGRAMS("nginx");
    // Without daemon and master mode nginx stays a single foreground process, so the process that
    // was started is the one that serves.
    ASSERT_TRUE(nginx.Start("nginx", {"-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                            "127.0.0.1", port, &why))
        << why;
  }
  // Overwrites the one file behind url(). nginx maps /sub/ to the files directory, so the next
  // download gets the new text without a restart.
  void Serve(const std::string& body) { http::testpeers::WriteFile(peerDir.path() + "/files/sub.yaml", body); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/sub/sub.yaml"; }
  // Reads the client's own copy of the profile, not the file nginx hands out; comparing the two
  // texts shows whether a download was stored.
  std::string served(const std::string& id) const { return http::testpeers::ReadFile(QString::fromStdString(home + "/profiles/" + id + ".yaml")); }

  // The client's own download and the stand-in core's validation.
  void StartWithDownloads(const Steps& steps) {
    overrides = std::make_unique<http::HttpOverrides>(http::HttpOverrides::create({}));
    overrides->install();
    http::HttpOverrides::setProxyState(false, 0);
    Start(steps, true, {});
    request = std::make_unique<http::Request>(http::RequestOptions{
        .overrides = overrides.get(), .endpoints = {}, .clock = &clock, .userAgent = [] { return std::string("Zup/v1"); }});
    // Start has already built a controller with the scripted services. It is destroyed before the
    // new one is made, so two controllers never share the same state, container and core.
    controller.reset();
    AppControllerOptions o;
    // Built over the request made above together with the fixture's core and paths, so those must
    // exist first.
    o.profileServices = std::make_shared<state::ClientProfileServices>(*request, *core, *paths);
    o.global = global.get();
    o.container = container.get();
    o.core = core.get();
    o.clock = &clock;
    o.preferences = prefs.get();
    o.paths = paths.get();
    o.desktop = desktop;
    o.updateDownloadHosts = [] { return std::vector<std::string>(); };
    controller = std::make_unique<AppController>(std::move(o));
  }
  // Stop comes first, while the request that the profile services were built over still exists.
  void TearDown() override {
    Stop();
    request.reset();
  }

  // Members are destroyed in reverse order, so the directory outlives the nginx handle declared
  // below it.
  QTemporaryDir peerDir;
  int port = 0;
  http::testpeers::Daemon nginx;
  // Declared ahead of request, which was given a plain pointer to it and so must go first.
  std::unique_ptr<http::HttpOverrides> overrides;
  std::unique_ptr<http::Request> request;
};

TEST_F(ProfilesOverNginx, AddUpdateAndRedownload) {
  // Real downloads are validated by the core before they are stored, so this test needs an answer
  // the shared list does not have.
  Steps steps = {{{"on", "validateConfig"}, {"data", ""}}};
  steps.insert(steps.end(), kApplyAnswers.begin(), kApplyAnswers.end());
  StartWithDownloads(steps);
  Serve("proxies: []\nrules: [MATCH,DIRECT]\n");
  // This goes over a real connection, so it gets a longer limit than the scripted calls.
  ASSERT_TRUE(RunTask(controller->addProfileFormURL(url(), false, enums::ReplaceScope::none), std::chrono::seconds(30)));
  ASSERT_EQ(global->config().profiles().size(), 1u);
  // A copy, which stays valid while the update below replaces the entry in the configuration.
  models::Profile added = global->config().profiles()[0];
  EXPECT_EQ(global->config().currentProfileId(), std::optional<std::string>(added.id()));
  EXPECT_EQ(added.label(), std::optional<std::string>("My Plan.yaml"));
  ASSERT_TRUE(added.subscriptionInfo().has_value());
  EXPECT_EQ(added.subscriptionInfo()->upload(), 10);
  EXPECT_EQ(added.subscriptionInfo()->download(), 20);
  EXPECT_EQ(added.subscriptionInfo()->total(), 1000);
  EXPECT_EQ(added.subscriptionInfo()->expire(), 1900000000);
  EXPECT_EQ(served(added.id()), "proxies: []\nrules: [MATCH,DIRECT]\n");

  // The update of the current profile rewrites its file and applies it silently.
  Serve("proxies: []\nrules: [MATCH,REJECT]\n");
  // Moves the time by a millisecond so that the update's date differs from the one the add set;
  // the check below would otherwise pass without a new date.
  clock.advance(Milliseconds(1));
  RunTask(controller->updateProfile(added), std::chrono::seconds(30));
  EXPECT_EQ(served(added.id()), "proxies: []\nrules: [MATCH,REJECT]\n");
  EXPECT_EQ(global->config().profiles()[0].lastUpdateDate(), std::optional<common::DateTime>(clock.now()));
  clock.advance(Milliseconds(600));
  EXPECT_TRUE(waitForMethod("setupConfig"));

  // A profile file that went missing is fetched again before the next apply.
  ASSERT_TRUE(WaitUntil([&] { return count("getExternalProviders") >= 1; }));
  // Removed after the previous apply has got as far as the providers, so it is the apply below
  // that meets the missing file.
  std::filesystem::remove(home + "/profiles/" + added.id() + ".yaml");
  // A third text, different from the two before, so the restored file can only come from a new
  // download.
  Serve("proxies: []\nrules: [MATCH,GLOBAL]\n");
  RunTask(controller->applyProfile(true), std::chrono::seconds(30));
  EXPECT_EQ(served(added.id()), "proxies: []\nrules: [MATCH,GLOBAL]\n");
  // One validation each for the add, the update and the fetch of the missing file.
  EXPECT_EQ(count("validateConfig"), 3);
}

}  // namespace app_controller_profiles_test
}  // namespace zup::controller

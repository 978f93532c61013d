#include "client/controller/core_controller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <QTimer>

#include "client/common/common_print.h"
#include "client/common/json_read.h"
#include "client/controller/groups.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"

namespace zup::controller {
namespace {

namespace fs = std::filesystem;
using common::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeCoreScript;
using testing::RunTask;
using Steps = std::vector<Json>;

// The value is in place before the future is handed out, so a home path given this way is known
// from the start. The test that needs a late home path uses an open Completer instead.
common::Future<std::string> Ready(std::string value) {
  common::Completer<std::string> c;
  c.complete(std::move(value));
  return c.future();
}

// Start may run once or, after the controller and service are reset, again within one test.
// Controller and service hold plain pointers to the members declared above them, so the
// declaration order is also the lifetime order.
class CoreControllerTest : public ::testing::Test {
 protected:
  // The home folder is only named here, not created, so a test that puts files into it creates it
  // first.
  void SetUp() override {
    home = script_dir.filePath("home").toStdString();
    paths = std::make_unique<common::AppPath>(Ready(home), Ready(home), script_dir.path().toStdString());
  }
  // The controller goes first because it points to the service. The hour on the clock lets
  // whatever still waits there come due while the clock exists.
  void TearDown() override {
    controller.reset();
    service.reset();
    clock.advance(std::chrono::hours(1));
  }
  // Starts the stand-in core with the script and a controller over it.
  void Start(const FakeCoreScript& script, bool connect = true) {
    core::CoreServiceOptions o;
    o.corePath = ZUP_FAKE_CORE;
    o.clock = &clock;
    o.onEvent = [](models::CoreEvent) {};
    o.coreEnvironment = script.environment();
    service = std::make_unique<core::CoreService>(std::move(o));
    // The handler notes the failure and then reads the flag at that moment, so a test can change
    // the answer between two runs over the same controller.
    controller = std::make_unique<CoreController>(CoreControllerOptions{
        .service = service.get(), .paths = paths.get(), .assetsDir = assets(), .onGeoFailure = [this](const GeoFailure& f) {
          geoFailures.push_back(f);
          return goOnAfterGeoFailure;
        }});
    // With connect false the service exists but was never started, which is how a test gets
    // operations that have no core to answer them.
    if (connect) RunTask(service->start());
  }
  std::string assets() const { return script_dir.filePath("assets").toStdString(); }

  // Declared first and so destroyed last: the folder is removed after the service and controller
  // that use paths in it.
  QTemporaryDir script_dir;
  std::string home;
  std::unique_ptr<common::AppPath> paths;
  testing::FakeClock clock;
  std::unique_ptr<core::CoreService> service;
  std::unique_ptr<CoreController> controller;
  std::vector<GeoFailure> geoFailures;
  // The handler's answer. False stops the start, as an empty handler would.
  bool goOnAfterGeoFailure = false;
};

// One entry of the provider listing, with the subscription info null to show that decoding accepts
// a provider without it.
const Json kProvider = {{"name", "p1"},  {"type", "Proxy"}, {"path", "/x"},           {"count", 3},
                        {"vehicle-type", "HTTP"}, {"update-at", "2024-01-02T03:04:05Z"}, {"subscription-info", nullptr}};

TEST_F(CoreControllerTest, EachOperationSendsItsActionAndDecodesTheReply) {
  // Each step names the action it answers and the data it replies with. Traffic, delay and
  // providers come as JSON text inside a string, memory as a decimal string, and the yes or no
  // answers as plain booleans. The empty strings for the total traffic and the single provider
  // stand for "nothing there" and must decode to zeros and to no value.
  FakeCoreScript script(Steps{
      {{"on", "getIsInit"}, {"data", true}},
      {{"on", "changeProxy"}, {"data", "Group is not selectable"}},
      {{"on", "updateConfig"}, {"data", ""}},
      {{"on", "getTraffic"}, {"data", R"({"up":10,"down":20})"}},
      {{"on", "getTotalTraffic"}, {"data", ""}},
      {{"on", "asyncTestDelay"}, {"data", R"({"name":"p","url":"u","value":88})"}},
      {{"on", "getExternalProviders"}, {"data", Json::array({kProvider}).dump()}},
      {{"on", "getExternalProvider"}, {"data", ""}},
      {{"on", "sideLoadExternalProvider"}, {"data", "external provider is not exist"}},
      {{"on", "startListener"}, {"data", true}},
      {{"on", "getMemory"}, {"data", "4096"}},
      {{"on", "deleteFile"}, {"data", ""}},
      {{"on", "forceGc"}, {"data", true}},
      {{"on", "setupConfig"}, {"data", ""}},
  });
  Start(script);
  EXPECT_TRUE(RunTask(controller->isInit()));
  EXPECT_EQ(RunTask(controller->changeProxy(models::ChangeProxyParams({.groupName = "g", .proxyName = "p"}))),
            "Group is not selectable");
  EXPECT_EQ(RunTask(controller->updateConfig(models::UpdateParams())), "");
  EXPECT_EQ(RunTask(controller->getTraffic(true)), models::Traffic({.up = 10, .down = 20}));
  EXPECT_EQ(RunTask(controller->getTotalTraffic(false)), models::Traffic({.up = 0, .down = 0}));
  EXPECT_EQ(RunTask(controller->getDelay("u", "p")), models::Delay({.name = "p", .url = "u", .value = 88}));
  auto providers = RunTask(controller->getExternalProviders());
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].name(), "p1");
  EXPECT_EQ(providers[0].count(), 3);
  EXPECT_FALSE(RunTask(controller->getExternalProvider("nobody")));
  EXPECT_EQ(RunTask(controller->sideLoadExternalProvider("p9", "content")), "external provider is not exist");
  EXPECT_TRUE(RunTask(controller->startListener()));
  EXPECT_EQ(RunTask(controller->getMemory()), 4096);
  EXPECT_EQ(RunTask(controller->deleteFile("/tmp/x")), "");
  RunTask(controller->requestGc());
  // Set by the callback given to setupConfig, which must have run by the time the operation ends.
  bool preloaded = false;
  EXPECT_EQ(RunTask(controller->setupConfig(models::SetupParams({.selectedMap = {{"G", "a"}}, .testUrl = "t"}),
                                            [&] { preloaded = true; })),
            "");
  EXPECT_TRUE(preloaded);

  // What went over the link, in order.
  auto sent = script.received();
  // The comparison covers order and count at once, so an extra or repeated message fails it as
  // well as a missing one.
  std::vector<std::string> methods;
  for (const Json& line : sent) methods.push_back(line["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"getIsInit", "changeProxy", "updateConfig", "getTraffic",
                                               "getTotalTraffic", "asyncTestDelay", "getExternalProviders",
                                               "getExternalProvider", "sideLoadExternalProvider", "startListener",
                                               "getMemory", "deleteFile", "forceGc", "setupConfig"}));
  // An ASSERT, because the checks below index into the list and would read past its end if a
  // message were missing.
  ASSERT_EQ(sent.size(), 14u);
  EXPECT_TRUE(sent[0]["data"].is_null());
  // Records travel as the JSON text of their object.
  EXPECT_EQ(Json::parse(sent[1]["data"].get<std::string>()), Json({{"group-name", "g"}, {"proxy-name", "p"}}));
  EXPECT_EQ(Json::parse(sent[2]["data"].get<std::string>())["external-controller"], "");
  // A single flag or name travels as a bare JSON value, not as text to be parsed again.
  EXPECT_EQ(sent[3]["data"], Json(true));
  EXPECT_EQ(sent[4]["data"], Json(false));
  // The 5000 is kDelayTestLimitMs, the limit sent to the core. It is shorter than the 6000 ms the
  // client itself waits, so the core can report its own timeout before the client gives up.
  EXPECT_EQ(Json::parse(sent[5]["data"].get<std::string>()),
            Json({{"proxy-name", "p"}, {"timeout", 5000}, {"test-url", "u"}}));
  EXPECT_EQ(sent[7]["data"], Json("nobody"));
  EXPECT_EQ(Json::parse(sent[8]["data"].get<std::string>()), Json({{"providerName", "p9"}, {"data", "content"}}));
  EXPECT_EQ(sent[11]["data"], Json("/tmp/x"));
  EXPECT_EQ(Json::parse(sent[13]["data"].get<std::string>()),
            Json({{"selected-map", {{"G", "a"}}}, {"test-url", "t"}}));
}

// All operations are begun first and only then does the clock move, because their waits end by
// fake time: running one to its end before the advance would leave nobody to move the clock. One
// step of ten seconds outlasts all the waits together. The defaults differ by kind: false, zero,
// empty text, empty list, no value, or an empty object, and a delay keeps its name and URL with
// the value -1.
TEST_F(CoreControllerTest, WithoutACoreEveryOperationGivesItsDefault) {
  FakeCoreScript script;
  Start(script, false);
  auto isInit = controller->isInit();
  auto groups = controller->getProxiesGroups("u", {}, {}, enums::ProxiesSortType::none);
  auto change = controller->changeProxy(models::ChangeProxyParams());
  auto traffic = controller->getTraffic(false);
  auto delay = controller->getDelay("http://t", "p");
  auto providers = controller->getExternalProviders();
  auto provider = controller->getExternalProvider("p");
  auto listener = controller->stopListener();
  auto memory = controller->getMemory();
  auto config = controller->getConfig("profile");
  clock.advance(seconds(10));
  EXPECT_FALSE(RunTask(std::move(isInit)));
  EXPECT_TRUE(RunTask(std::move(groups)).empty());
  EXPECT_EQ(RunTask(std::move(change)), "");
  EXPECT_EQ(RunTask(std::move(traffic)), models::Traffic({.up = 0, .down = 0}));
  EXPECT_EQ(RunTask(std::move(delay)), models::Delay({.name = "p", .url = "http://t", .value = -1}));
  EXPECT_TRUE(RunTask(std::move(providers)).empty());
  EXPECT_FALSE(RunTask(std::move(provider)));
  EXPECT_FALSE(RunTask(std::move(listener)));
  EXPECT_EQ(RunTask(std::move(memory)), 0);
  EXPECT_EQ(RunTask(std::move(config)), Json::object());
}

TEST_F(CoreControllerTest, ADelayTestWithoutAnswerFailsAfterSixSeconds) {
  // A silent step takes the request and sends no reply, so only the client's own timeout can end
  // the operation.
  FakeCoreScript script(Steps{{{"on", "asyncTestDelay"}, {"silent", true}}});
  Start(script);
  auto delay = controller->getDelay("u", "slow");
  // The request must have reached the core before the clock moves; otherwise the advance could
  // come before the wait for the reply has begun.
  ASSERT_TRUE(testing::WaitUntil([&] { return script.received().size() == 1; }));
  // One millisecond short of kDelayTestTimeout: 5999 leaves the operation waiting, and 1 more
  // makes the 6000 that ends it with -1.
  clock.advance(milliseconds(5999));
  EXPECT_FALSE(delay.isReady());
  clock.advance(milliseconds(1));
  EXPECT_EQ(RunTask(std::move(delay)), models::Delay({.name = "slow", .url = "u", .value = -1}));
}

// A reply that is there but has the wrong form is an error, not a reason for the default: "yes" is
// text and not a boolean, "4k" is not a whole number to its end, and 1 is not text.
TEST_F(CoreControllerTest, RepliesOfTheWrongKindFail) {
  FakeCoreScript script(Steps{
      {{"on", "getIsInit"}, {"data", "yes"}},
      {{"on", "getMemory"}, {"data", "4k"}},
      {{"on", "changeProxy"}, {"data", 1}},
  });
  Start(script);
  EXPECT_THROW(RunTask(controller->isInit()), common::JsonReadError);
  EXPECT_THROW(RunTask(controller->getMemory()), common::JsonReadError);
  EXPECT_THROW(RunTask(controller->changeProxy(models::ChangeProxyParams())), common::JsonReadError);
}

TEST_F(CoreControllerTest, GetConfigSendsTheProfilePathAndFailsWithTheCoreText) {
  // Two steps for the same action answer its two calls in turn. The code -1 marks the second as a
  // failure, whose data is the error text.
  FakeCoreScript script(Steps{
      {{"on", "getConfig"}, {"data", {{"mixed-port", 7890}, {"rule", Json::array()}}}},
      {{"on", "getConfig"}, {"data", "open profiles/bad.yaml: no such file"}, {"code", -1}},
  });
  Start(script);
  EXPECT_EQ(RunTask(controller->getConfig("good")), Json({{"mixed-port", 7890}, {"rule", Json::array()}}));
  try {
    RunTask(controller->getConfig("bad"));
    // Reached only when the call did not throw; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "open profiles/bad.yaml: no such file");
  }
  auto sent = script.received();
  ASSERT_EQ(sent.size(), 2u);
  // The caller gives the bare id "good"; the message carries the full path of that profile's file
  // below the home folder.
  EXPECT_EQ(sent[0]["data"], Json(home + "/profiles/good.yaml"));
}

// The failure an operation ended with, once it has ended.
struct Ended {
  // Tells an operation that ended without an error from one still waiting, since both have an
  // empty error text.
  bool done = false;
  std::string error;
};
// Turns a task of any result type into one that drops the result and records how it ended. The
// task and the shared record are taken by value, so they live in the coroutine's own frame and
// stay valid after the caller has let the returned task go.
template <class T>
QCoro::Task<void> RunInto(QCoro::Task<T> task, std::shared_ptr<Ended> out) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  // Set last, so whoever sees it true also finds the error already filled in.
  out->done = true;
}

// The controller goes while an operation waits for the home folder or a worker: the
// operation ends with a failure instead of reading the controller, and sends nothing.
// setupConfig is not in the table: its only wait is the encoding worker, which may have
// finished before the operation awaits it, so no case can hold it there.
TEST_F(CoreControllerTest, AnOperationThatOutlivesItsControllerFailsWithoutUsingIt) {
  // The result types differ from operation to operation, so each entry wraps its call in RunInto
  // to give them one signature.
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>(CoreController&, std::shared_ptr<Ended>)> run;
  };
  const Case cases[] = {
      {"getConfig", [](CoreController& c, auto out) { return RunInto(c.getConfig("p"), out); }},
      {"validateConfigFormBytes", [](CoreController& c, auto out) { return RunInto(c.validateConfigFormBytes("a: 1"), out); }},
      {"init", [](CoreController& c, auto out) { return RunInto(c.init(1), out); }},
      {"initGeo", [](CoreController& c, auto out) { return RunInto(c.initGeo(), out); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Completer<std::string> homeLater;
    // The home path stays open here, which holds the operation at its first wait. The paths can be
    // replaced safely at this point because no controller is left from the round before.
    paths = std::make_unique<common::AppPath>(homeLater.future(), Ready(home), script_dir.path().toStdString());
    FakeCoreScript script(Steps{{{"on", "getConfig"}, {"data", Json::object()}},
                                {{"on", "validateConfig"}, {"data", ""}},
                                {{"on", "initOrvex"}, {"data", true}},
                                {{"on", "setupConfig"}, {"data", ""}}});
    Start(script);
    auto out = std::make_shared<Ended>();
    // The returned task is dropped, yet the coroutine runs on: a QCoro task does not cancel its
    // coroutine when destroyed.
    c.run(*controller, out);
    EXPECT_FALSE(out->done);
    // Ends the lifetime mark that the operation checks when it resumes. The home path is completed
    // only afterwards, so the resumption is sure to find the controller gone.
    controller.reset();
    homeLater.complete(home);
    ASSERT_TRUE(testing::WaitUntil([&] { return out->done; }));
    EXPECT_EQ(out->error, "the core controller was closed");
    // A message sent by mistake would need a moment to arrive, so the check for an empty record
    // waits a little first.
    testing::Spin(milliseconds(100));
    EXPECT_TRUE(script.received().empty());
    // The service goes before this round's script does, and the next round starts its own.
    service.reset();
  }
}

// The verdict is scripted, so the test is about the file's path and life: it lies in the home's
// "temp" folder, its path is what the core is sent, and it is gone once the answer is in.
TEST_F(CoreControllerTest, ValidationWritesATemporaryFileAndRemovesItAfterTheAnswer) {
  FakeCoreScript script(Steps{{{"on", "validateConfig"}, {"data", "yaml: line 1: did not find expected key"}}});
  Start(script);
  EXPECT_EQ(RunTask(controller->validateConfigFormBytes("proxies: [")), "yaml: line 1: did not find expected key");
  auto sent = script.received();
  ASSERT_EQ(sent.size(), 1u);
  const std::string path = sent[0]["data"];
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(home) / "temp");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CoreControllerTest, InitCopiesOnlyMissingGeoFilesAndSendsTheHomeAndVersion) {
  FakeCoreScript script(Steps{{{"on", "initOrvex"}, {"data", true}}});
  fs::create_directories(assets());
  for (const char* name : kGeoFiles) std::ofstream(assets() + "/" + name) << "asset " << name;
  fs::create_directories(home);
  // This text differs from the asset's, so an overwritten file would show.
  std::ofstream(home + "/GEOIP.dat") << "updated by the core";
  Start(script);
  EXPECT_TRUE(RunTask(controller->init(10)));
  for (const char* name : kGeoFiles) {
    std::ifstream in(home + "/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // GEOIP.dat must keep its earlier text; the other names must hold their asset's.
    EXPECT_EQ(text, std::string(name) == "GEOIP.dat" ? "updated by the core" : "asset " + std::string(name));
  }
  auto sent = script.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0]["data"].get<std::string>()), Json({{"home-dir", home}, {"version", 10}}));
  EXPECT_TRUE(geoFailures.empty());
}

// Runs three cases over one controller, so it also shows that geoStopped follows the latest run:
// true after the first two cases and false again after the third, where the handler lets the start
// go on.
TEST_F(CoreControllerTest, AGeoAssetThatCannotBeReadStopsTheStartAndNamesFileAndFolder) {
  struct Case {
    const char* what;
    const char* file;
    bool directory;  // the asset is a folder: it exists but cannot be read as a file
    bool goOn;       // the handler's answer
  };
  const Case cases[] = {
      {"missing", "ASN.mmdb", false, false},
      {"unreadable", "GEOSITE.dat", true, false},
      {"missing, the handler goes on", "GEOIP.metadb", false, true},
  };
  // One reply is enough, as only the case that goes on sends initOrvex.
  FakeCoreScript script(Steps{{{"on", "initOrvex"}, {"data", true}}});
  Start(script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies left by the case before would count as existing files and hide the failure.
    fs::remove_all(home);
    fs::remove_all(assets());
    fs::create_directories(assets());
    for (const char* name : kGeoFiles) {
      if (std::string(name) == c.file) continue;
      std::ofstream(assets() + "/" + name) << "asset " << name;
    }
    if (c.directory) fs::create_directories(assets() + "/" + c.file);
    geoFailures.clear();
    goOnAfterGeoFailure = c.goOn;
    // The script's record grows over all the cases, so each compares against its own starting
    // count.
    const std::size_t sentBefore = script.received().size();
    EXPECT_EQ(RunTask(controller->init(10)), c.goOn);
    EXPECT_EQ(controller->geoStopped(), !c.goOn);
    ASSERT_EQ(geoFailures.size(), 1u);
    const GeoFailure& f = geoFailures[0];
    EXPECT_EQ(f.file, c.file);
    EXPECT_EQ(f.folder, assets());
    EXPECT_FALSE(f.writing);
    EXPECT_FALSE(f.error.empty());
    EXPECT_NE(f.message().find(c.file), std::string::npos) << f.message();
    EXPECT_NE(f.message().find(assets()), std::string::npos) << f.message();
    // Files before the failing one are in the home; the start was not sent unless allowed.
    EXPECT_TRUE(fs::exists(home + "/" + kGeoFiles[0]) || std::string(c.file) == kGeoFiles[0]);
    // A failed copy must not leave a file behind, since the next start would take it for an
    // existing database and skip it.
    EXPECT_FALSE(fs::exists(home + "/" + c.file));
    EXPECT_EQ(script.received().size() - sentBefore, c.goOn ? 1u : 0u);
  }
}

// The copy reads and writes megabytes: it runs off the window's thread, whose event loop
// goes on turning meanwhile. One asset is a pipe whose bytes come from an event of that loop;
// a copy on the loop's own thread would wait on the pipe with the loop stopped, and only the
// guard thread (after a minute) would feed it.
TEST_F(CoreControllerTest, GeoFilesAreCopiedWhileTheEventLoopTurns) {
  FakeCoreScript script(Steps{{{"on", "initOrvex"}, {"data", true}}});
  fs::create_directories(assets());
  for (const char* name : kGeoFiles) {
    if (std::string(name) != "GEOIP.dat") std::ofstream(assets() + "/" + name) << "asset " << name;
  }
  const std::string pipe = assets() + "/GEOIP.dat";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Start(script);
  std::atomic<bool> fed{false};
  std::string feeder;
  std::mutex feederMutex;
  auto feed = [&](const char* who) {
    // The exchange lets exactly one caller through: whoever comes first feeds the pipe, and the
    // other returns without opening it, which would block with no reader left.
    if (fed.exchange(true)) return;
    {
      std::lock_guard lock(feederMutex);
      feeder = who;
    }
    // Opening a pipe for writing blocks until a reader has it open, and closing it at the end of
    // this statement gives the reader its end of file.
    std::ofstream(pipe) << "asset fed by " << who;
  };
  // The loop's event: the copy has begun reading the pipe by then or will block on it later;
  // either way the writer's open waits for the reader, on a thread of its own.
  std::thread loopFeeder;
  // A zero timer fires only once the event loop turns, so this feeder runs only if the copy leaves
  // the loop free.
  QTimer::singleShot(0, [&] { loopFeeder = std::thread(feed, "the event loop"); });
  std::thread guard([&] {
    // 600 rounds of 100 ms make the minute; the loop ends early once the pipe has been fed, and
    // the call after it then does nothing.
    for (int i = 0; i < 600 && !fed; ++i) std::this_thread::sleep_for(milliseconds(100));
    feed("the guard");
  });
  // The limit is twice the guard's minute, so a copy that blocks the loop ends in a failed check
  // of the feeder below and not in a hang.
  EXPECT_TRUE(RunTask(controller->init(10), seconds(120)));
  guard.join();
  // The thread is started by the timer's event, so it may never have begun; joining a thread that
  // was not started would throw.
  if (loopFeeder.joinable()) loopFeeder.join();
  EXPECT_EQ(feeder, "the event loop");
  std::ifstream in(home + "/GEOIP.dat");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "asset fed by " + feeder);
  EXPECT_TRUE(geoFailures.empty());
}

TEST_F(CoreControllerTest, GroupsAreGlobalThenItsGroupMembersWithMembersResolvedAndSorted) {
  // The listing covers each kind of member: A and B are groups, x is a plain proxy that stays a
  // member of GLOBAL without becoming a group, and "ghost" and "missing" have no description.
  const Json proxies = {
      {"GLOBAL", {{"type", "Selector"}, {"name", "GLOBAL"}, {"all", {"A", "x", "B", "ghost"}}}},
      {"A", {{"type", "URLTest"}, {"name", "A"}, {"all", {"p1", "p2", "p3", "p4", "missing"}}, {"testUrl", "http://a"}}},
      {"B", {{"type", "Selector"}, {"name", "B"}, {"all", {"p2", "p1"}}}},
      {"x", {{"type", "Shadowsocks"}, {"name", "x"}}},
      {"p1", {{"type", "Shadowsocks"}, {"name", "p1"}}},
      {"p2", {{"type", "Vmess"}, {"name", "p2"}}},
      {"p3", {{"type", "Trojan"}, {"name", "p3"}}},
      {"p4", {{"type", "Trojan"}, {"name", "p4"}}},
  };
  FakeCoreScript script(Steps{{{"on", "getProxies"}, {"data", proxies}}, {{"on", "getProxies"}, {"data", nullptr}}});
  Start(script);
  // Delays under A's own test URL: 120, 0 (none yet), -1 (failed), 35.
  models::DelayMap delays = {{"http://a", {{"p1", 120}, {"p3", -1}, {"p4", 35}}}};
  auto groups = RunTask(controller->getProxiesGroups("http://default", delays, {}, enums::ProxiesSortType::delay));
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.name());
  EXPECT_EQ(names, (std::vector<std::string>{"GLOBAL", "A", "B"}));
  ASSERT_EQ(groups.size(), 3u);
  std::vector<std::string> members;
  for (const auto& p : groups[1].all()) members.push_back(p.name());
  EXPECT_EQ(members, (std::vector<std::string>{"p4", "p1", "p2", "p3"}));
  // GLOBAL's member without a description is dropped.
  EXPECT_EQ(groups[0].all().size(), 3u);
  // No reply data at all gives no groups.
  EXPECT_THROW(RunTask(controller->getProxiesGroups("u", {}, {}, enums::ProxiesSortType::none)),
               common::JsonReadError);
  EXPECT_TRUE(buildGroups(Json::object()).empty());
}

}  // namespace
}  // namespace zup::controller

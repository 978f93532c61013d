/*
 * Drives the controller's larger flows against a scripted core: guarded runs, TUN authorisation,
 * start-up, connecting, starting and stopping, exit, and the debounced proxy choice. Client-side
 * effects such as window calls, the tray and the process exit are recorded in one trace, and core
 * requests are recorded by method, so the order within each can be compared. Most tests set the
 * fixture's config first, call Start, run a controller task and then check state, trace and
 * requests; table tests repeat this for each row. RunTask waits for the end of a task, while Begin
 * leaves it pending so that the test can move the clock or start a second task meanwhile. The
 * listening-port probe, the scope filter for profiles and the exit watchdog are also tested on
 * their own, without the fixture.
 */
#include "client/controller/app_controller.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDeadlineTimer>
#include <QTcpServer>

#include "client/controller/app_controller_fixture.h"

namespace zup::controller {
namespace app_controller_test {

using namespace fixture;  // NOLINT: the fixture's names, within this file's namespace only

// Replies for a whole session, from initialisation to stop. A test that needs another reply for a
// method puts its own step in front, because earlier steps are served first. resetTraffic and
// closeConnections have no entry here; the tests only check that they were sent.
const Steps kCoreAnswers = {
    {{"on", "getIsInit"}, {"data", false}},
    {{"on", "initOrvex"}, {"data", true}},
    {{"on", "setupConfig"}, {"data", ""}},
    {{"on", "getProxies"}, {"data", kGroupsReply}},
    {{"on", "getExternalProviders"}, {"data", "[]"}},
    {{"on", "startListener"}, {"data", true}},
    {{"on", "stopListener"}, {"data", true}},
    {{"on", "getTraffic"}, {"data", R"({"up":10,"down":20})"}},
    {{"on", "getTotalTraffic"}, {"data", R"({"up":100,"down":200})"}},
    {{"on", "changeProxy"}, {"data", ""}},
    {{"on", "deleteFile"}, {"data", ""}},
};

class Controller : public ControllerFixture {};

TEST_F(Controller, SafeRun) {
  Start({}, false);
  struct Case {
    const char* what;
    bool fails;
    SafeRunOptions options;
    std::optional<std::string> log;
    std::vector<std::string> notices;
    std::vector<std::string> messages;
  };
  // A failure is logged as title, arrow, error, and a missing title is written as null. Silent
  // failures become a notice; with silence off they become a dialog, except that needLoading turns
  // them back into a notice, as the last row shows with silence set to false.
  const Case cases[] = {
      {"success", false, {}, std::nullopt, {}, {}},
      {"silent failure without title", true, {}, "null===> boom", {"boom"}, {}},
      {"dialog with title", true, {.silence = false, .title = "add profile"}, "add profile===> boom", {}, {"Tip|boom"}},
      {"loading forces a notice", true, {.needLoading = true, .silence = false, .title = "t"}, "t===> boom", {"boom"}, {}},
  };
  for (const auto& c : cases) {
    logs.clear();
    dialogs->notices.clear();
    dialogs->messages.clear();
    // Sampled inside the operation, because the indicator is meant to be on only around the run
    // and could not be judged from the state afterwards.
    bool loadingDuring = false;
    // A coroutine lambda reads its captures from the closure object and not from its own frame, so
    // the closure is kept in a named variable that outlives the run.
    std::function<QCoro::Task<int>()> op = [&, fails = c.fails]() -> QCoro::Task<int> {
      loadingDuring = global->appState().loading();
      if (fails) throw std::runtime_error("boom");
      co_return 7;
    };
    std::optional<int> result = RunTask(controller->safeRun<int>(op, c.options));
    EXPECT_EQ(result, c.fails ? std::nullopt : std::optional<int>(7)) << c.what;
    EXPECT_EQ(loadingDuring, c.options.needLoading) << c.what;
    if (c.log) {
      EXPECT_TRUE(logged(*c.log)) << c.what;
    }
    EXPECT_EQ(dialogs->notices, c.notices) << c.what;
    EXPECT_EQ(dialogs->messages, c.messages) << c.what;
    // The indicator ends (at least one second after it started).
    clock.advance(Milliseconds(1000));
    EXPECT_FALSE(global->appState().loading()) << c.what;
  }
  std::function<QCoro::Task<void>()> fails = []() -> QCoro::Task<void> {
    throw std::runtime_error("void boom");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // plain call, before there is a task to await.
    co_return;
  };
  // The void form has no value to return, so it reports failure as false where safeRun gives an
  // empty optional.
  EXPECT_FALSE(RunTask(controller->safeRunVoid(fails)));
  EXPECT_EQ(dialogs->notices.back(), "void boom");
}

TEST_F(Controller, RequestAdmin) {
  // The fakes below capture these three by reference, so each row can set the answer and reset the
  // counts without a new Start.
  enums::AuthorizeCode authorizeAnswer = enums::AuthorizeCode::none;
  int authorisations = 0;
  int restarts = 0;
  Start({}, false,
        {.authorizeCore = [&]() -> QCoro::Task<enums::AuthorizeCode> {
           ++authorisations;
           co_return authorizeAnswer;
         },
         .restartCore = [&]() -> QCoro::Task<void> {
           ++restarts;
           co_return;
         }});
  struct Case {
    const char* what;
    bool realTun;
    bool wanted;
    enums::AuthorizeCode answer;
    int authorisations;
    int restarts;
    bool success;
    bool stored;
  };
  // Authorisation is asked for only when TUN goes from off to on. Then the answer decides: none
  // stores true, error stores false yet still counts as success, and success restarts the core,
  // stores nothing and returns an unsuccessful result.
  const Case cases[] = {
      {"off wanted: never asks", false, false, enums::AuthorizeCode::success, 0, 0, true, false},
      {"already on: no question", true, true, enums::AuthorizeCode::error, 0, 0, true, true},
      {"on wanted, turning off", true, false, enums::AuthorizeCode::error, 0, 0, true, false},
      {"service runs", false, true, enums::AuthorizeCode::none, 1, 0, true, true},
      {"refused: TUN stays off", false, true, enums::AuthorizeCode::error, 1, 0, true, false},
      {"fresh registration restarts", false, true, enums::AuthorizeCode::success, 1, 1, false, false},
  };
  for (const auto& c : cases) {
    global->setAppState(global->appState().copyWith({.realTunEnable = c.realTun}));
    authorizeAnswer = c.answer;
    authorisations = restarts = 0;
    models::Result<bool> r = RunTask(controller->requestAdmin(c.wanted));
    EXPECT_EQ(authorisations, c.authorisations) << c.what;
    EXPECT_EQ(restarts, c.restarts) << c.what;
    EXPECT_EQ(r.isSuccess(), c.success) << c.what;
    // The message is empty on every row, even for the unsuccessful result that goes with a
    // restart, so callers get no text to display.
    EXPECT_EQ(r.message(), "") << c.what;
    if (c.success) {
      EXPECT_EQ(r.data(), std::optional<bool>(c.stored)) << c.what;
    }
    // After a restart the state keeps the value it had before the call; in every other row it
    // equals the returned value.
    EXPECT_EQ(global->appState().realTunEnable(), c.success ? c.stored : c.realTun) << c.what;
  }
}

// The start-up order: steps 2-5 started at once, the awaited chain after them, the update
// checks last; the running state from autoRun, the window from silentLaunch.
TEST_F(Controller, InitOrder) {
  // trace lists client-side events in order and core lists the requests without the traffic polls.
  // The two are compared separately; atMarker below is what ties them together.
  struct Case {
    const char* what;
    bool silentLaunch;
    bool autoRun;
    std::vector<std::string> trace;
    std::vector<std::string> core;
    bool tray = true;
    bool geoGoesOn = true;  // the answer to the missing geo files of the test home
  };
  const Case cases[] = {
      {"shown, stopped", false, false,
       {"errorHook", "tray", "autoLaunch off", "show", "connected", "marker", "updateChecks"},
       {"getIsInit", "initOrvex", "setupConfig", "getProxies", "getExternalProviders", "stopListener", "resetTraffic"}},
      {"silent, running", true, true,
       {"errorHook", "tray", "autoLaunch off", "hide", "connected", "marker", "updateChecks"},
       {"getIsInit", "initOrvex", "setupConfig", "getProxies", "getExternalProviders", "startListener"}},
      // A silent start without a tray would leave no way to the window.
      {"silent without a tray: shown", true, true,
       {"errorHook", "tray", "autoLaunch off", "show", "connected", "marker", "updateChecks"},
       {"getIsInit", "initOrvex", "setupConfig", "getProxies", "getExternalProviders", "startListener"}, false},
      // The missing geo files end the start: nothing is started or checked, even with
      // auto-run on, while the message on screen ends the client.
      {"geo stop with auto-run", false, true,
       {"errorHook", "tray", "autoLaunch off", "show", "connected", "marker"}, {"getIsInit"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trace.clear();
    desktop->tray = c.tray;
    geoFailures.clear();
    goOnAfterGeoFailure = c.geoGoesOn;
    // The config has to be in place before Start, since init takes silentLaunch and autoRun from
    // it.
    config = models::Config().copyWith(
        {.appSetting = models::AppSettingProps().copyWith({.silentLaunch = c.silentLaunch, .autoRun = c.autoRun})});
    // A copy of the core requests made at the moment the marker is written. It must be empty: even
    // getIsInit comes later.
    std::vector<std::string> atMarker;
    // Set when the update checks begin, to show that the client already counted as initialised
    // then. It stays false in the geo stop row, where the checks are never reached.
    bool initBeforeChecks = false;
    Start(kCoreAnswers, false,
          {.writeUpdateHealthyMarker = [&]() -> QCoro::Task<void> {
             trace.push_back("marker");
             atMarker = methods();
             co_return;
           },
           .startUpdateChecks =
               [&] {
                 trace.push_back("updateChecks");
                 initBeforeChecks = global->appState().isInit();
               },
           .installErrorHook = [&] { trace.push_back("errorHook"); }});
    // Status changes go into the same trace, which fixes the place of connected between the window
    // call and the marker.
    auto status = container->listen(providers::coreStatusProvider, [&](const auto&, enums::CoreStatus s) {
      trace.push_back(std::string(enums::Name(s)));
    });
    // Begin and not RunTask: init cannot finish before the clock has moved 300 ms, and only the
    // lines below move it.
    auto init = Begin(controller->init());
    // The clock stands still while the connection is made, so the 299 ms and 1 ms steps measure
    // the full minimum time from its beginning.
    ASSERT_TRUE(WaitUntil([&] { return service->isCompleted(); }));
    // Connected at once, shown as connecting for 300 ms all the same.
    clock.advance(Milliseconds(299));
    EXPECT_EQ(global->appState().coreStatus(), enums::CoreStatus::connecting);
    clock.advance(Milliseconds(1));
    ASSERT_TRUE(WaitUntil([&] { return init->done; }));
    EXPECT_FALSE(init->error);
    EXPECT_EQ(trace, c.trace);
    EXPECT_TRUE(atMarker.empty()) << "the marker comes before the core is initialised";
    EXPECT_EQ(initBeforeChecks, c.geoGoesOn);
    // The traffic reset is sent without waiting for it.
    ASSERT_TRUE(waitForMethod(c.core.back()));
    std::vector<std::string> core;
    // Traffic polls belong to the running update pass and not to the start order, so they are left
    // out of the comparison.
    for (const auto& m : methods()) {
      if (m != "getTraffic" && m != "getTotalTraffic") core.push_back(m);
    }
    EXPECT_EQ(core, c.core);
    // Auto-run alone is not enough: the last row has it on, but the geo stop leaves the client
    // without a start time.
    EXPECT_EQ(global->startTime().has_value(), c.autoRun && c.geoGoesOn);
    EXPECT_EQ(geoFailures.size(), 1u) << "the geo files of the test home are missing";
    // One IP check either way: the stop branch's, or the start's when nothing needs a new apply.
    clock.advance(Milliseconds(600));
    EXPECT_EQ(global->appState().checkIpNum(), c.geoGoesOn ? 1 : 0);
    status.close();
    Stop();
  }
}

// Outside service mode a connect never takes less than 300 ms; service mode does not wait.
TEST_F(Controller, ConnectTakesAtLeast300MsOutsideServiceMode) {
  for (bool isService : {false, true}) {
    SCOPED_TRACE(isService ? "service" : "desktop");
    Start(kCoreAnswers, false);
    global->isService = isService;
    auto connect = Begin(controller->connectCore());
    // Checked before anything is awaited: the status changes within the call itself, not once the
    // core has answered.
    EXPECT_EQ(global->appState().coreStatus(), enums::CoreStatus::connecting);
    ASSERT_TRUE(WaitUntil([&] { return service->isCompleted(); }));
    // In service mode the clock is never advanced, so the task can only finish below if it does
    // not wait on it.
    if (!isService) {
      clock.advance(Milliseconds(299));
      EXPECT_FALSE(connect->done);
      clock.advance(Milliseconds(1));
    }
    ASSERT_TRUE(WaitUntil([&] { return connect->done; }));
    EXPECT_EQ(global->appState().coreStatus(), enums::CoreStatus::connected);
    Stop();
  }
}

// A stop asked while a start waits for the core runs after it, so no update loop outlives it.
TEST_F(Controller, UpdateStatusCallsRunInTurn) {
  Steps steps = kCoreAnswers;
  // This step comes before the one in kCoreAnswers, so it is served first. The 200 ms delay keeps
  // the start pending while the stop is requested.
  steps.insert(steps.begin(), Json{{"on", "startListener"}, {"data", true}, {"delay_ms", 200}});
  Start(steps);
  // Neither call is awaited before the next one. If they overlapped, the stop could finish first
  // and the late start would leave a start time and a pending timer behind.
  auto start = Begin(controller->updateStatus(true));
  auto stop = Begin(controller->updateStatus(false));
  ASSERT_TRUE(WaitUntil([&] { return start->done && stop->done; }));
  EXPECT_FALSE(start->error);
  EXPECT_FALSE(stop->error);
  std::vector<std::string> listeners;
  for (const auto& m : methods()) {
    if (m == "startListener" || m == "stopListener") listeners.push_back(m);
  }
  EXPECT_EQ(listeners, (std::vector<std::string>{"startListener", "stopListener"}));
  EXPECT_FALSE(global->startTime().has_value());
  EXPECT_FALSE(global->isUpdateTimerPending());
  // The stop cleared the figures the start's pass had filled.
  EXPECT_TRUE(global->appState().traffics().empty());
  EXPECT_EQ(global->appState().totalTraffic(), models::Traffic());
  EXPECT_EQ(global->appState().runTime(), std::nullopt);
  EXPECT_TRUE(waitForMethod("resetTraffic"));
}

// A start compares the current setup state with the last applied one: equal schedules an
// IP check only, different schedules a full apply.
TEST_F(Controller, StartAppliesOnlyWhenTheSetupStateChanged) {
  struct Case {
    const char* what;
    // Builds the last applied state from the current one, so that a changed row differs in one
    // field only. An empty result means that nothing was ever applied.
    std::function<std::optional<models::SetupState>(const models::SetupState&)> last;
    bool applies;
  };
  const Case cases[] = {
      {"same state", [](const models::SetupState& s) { return s; }, false},
      {"never applied", [](const models::SetupState&) { return std::nullopt; }, true},
      {"another profile", [](const models::SetupState& s) { return s.copyWith({.profileId = std::string("other")}); },
       true},
      {"another DNS override flag", [](const models::SetupState& s) { return s.copyWith({.overrideDns = !s.overrideDns()}); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(kCoreAnswers);
    // Set after Start and before updateStatus, which is the call that makes the comparison.
    global->lastSetupState = c.last(global->getSetupState(global->config().currentProfileId()));
    RunTask(controller->updateStatus(true));
    // Brings the debounced work due, be it the IP check or the full apply.
    clock.advance(Milliseconds(600));
    if (c.applies) {
      EXPECT_TRUE(waitForMethod("setupConfig"));
      EXPECT_TRUE(waitForMethod("getExternalProviders"));
    } else {
      EXPECT_EQ(global->appState().checkIpNum(), 1);
      EXPECT_EQ(count("setupConfig"), 0);
    }
    RunTask(controller->updateStatus(false));
    Stop();
  }
}

// A port held by another program: the start is refused with a message naming the port and
// the reason, nothing is sent to the core and the state stays stopped; once the port is free
// the same start goes through.
TEST_F(Controller, AStartOverATakenPortIsRefusedOnScreen) {
  // Listening on port 0 lets the system pick a free port. The holder then keeps it occupied until
  // it is closed further down.
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  const std::int64_t port = holder.serverPort();
  config = models::Config().copyWith(
      {.patchOrvexConfig = models::OrvexConfig().copyWith({.mixedPort = port})});
  // The real probe is passed in here, so the refusal depends on the actual socket and not on a
  // scripted answer.
  Start(kCoreAnswers, true, {.takenPort = firstTakenPort});
  // Only messages from the start itself should count below.
  dialogs->messages.clear();
  RunTask(controller->updateStatus(true));
  EXPECT_FALSE(global->startTime().has_value());
  EXPECT_EQ(count("startListener"), 0);
  ASSERT_EQ(dialogs->messages.size(), 1u);
  const std::string& message = dialogs->messages[0];
  // rfind with position 0 can match only at the beginning, so this is a prefix test. The system's
  // reason follows in the text and is looked for separately.
  EXPECT_EQ(message.rfind("Tip|The proxy did not start: port " + std::to_string(port) + " (mixedPort)", 0), 0u) << message;
  EXPECT_NE(message.find(std::strerror(EADDRINUSE)), std::string::npos) << message;
  holder.close();
  // The identical call as before; the released port is the only difference. The message count
  // stays at 1, so the second start raised no dialog.
  RunTask(controller->updateStatus(true));
  EXPECT_TRUE(global->startTime().has_value());
  EXPECT_TRUE(waitForMethod("startListener"));
  EXPECT_EQ(dialogs->messages.size(), 1u);
  RunTask(controller->updateStatus(false));
  Stop();
}

TEST(ListenPorts, FirstTakenPortOfTheSettings) {
  QTcpServer held;
  ASSERT_TRUE(held.listen(QHostAddress::LocalHost, 0));
  const std::int64_t taken = held.serverPort();
  // Bound only to learn a free port number and closed before the rows use it, while held stays
  // open throughout.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const std::int64_t free = probe.serverPort();
  probe.close();
  struct Case {
    const char* what;
    models::OrvexConfig::Changes settings;
    std::optional<std::string> name;
  };
  // The reported name is the key of the setting, so a taken .port is called port. Port 0 stands
  // for a setting that is off. 70000 lies above 65535, the highest port number, so it gives no
  // result rather than an error.
  const Case cases[] = {
      {"all free", {.mixedPort = free}, std::nullopt},
      {"no ports at all", {.mixedPort = 0}, std::nullopt},
      {"mixed taken", {.mixedPort = taken}, "mixedPort"},
      {"http taken after a free mixed", {.mixedPort = free, .port = taken}, "port"},
      {"socks taken", {.mixedPort = 0, .socksPort = taken}, "socksPort"},
      {"out of range is not probed", {.mixedPort = 70000}, std::nullopt},
      // Every address overlaps the loopback one the other program holds.
      {"LAN allowed, taken on loopback", {.mixedPort = taken, .allowLan = true}, "mixedPort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<TakenPort> got = firstTakenPort(models::OrvexConfig().copyWith(c.settings));
    ASSERT_EQ(got.has_value(), c.name.has_value());
    // The check above has already shown that no taken port was expected here.
    if (!got) continue;
    EXPECT_EQ(got->name, *c.name);
    EXPECT_EQ(got->port, taken);
    EXPECT_EQ(got->reason, std::strerror(EADDRINUSE));
  }
}

TEST_F(Controller, ClearEffectRemovesTheFileAndAsksTheCoreForTheProviders) {
  Start(kCoreAnswers);
  const std::string file = home + "/profiles/p1.yaml";
  std::filesystem::create_directories(home + "/profiles");
  std::ofstream(file) << "proxies: []\n";
  RunTask(controller->clearEffect("p1"));
  EXPECT_FALSE(std::filesystem::exists(file));
  // The directory is worked out by the same path helper as in the client, so the test does not fix
  // its layout.
  const std::string providers = RunTask(paths->getProvidersDirPath("p1"));
  ASSERT_TRUE(waitForMethod("deleteFile"));
  // Looks for the directory anywhere in the request, which leaves the exact form of the data open.
  EXPECT_NE(requestData("deleteFile")->dump().find(providers), std::string::npos) << requestData("deleteFile")->dump();
  // A profile without a file still asks for its providers.
  RunTask(controller->clearEffect("p2"));
  EXPECT_TRUE(waitForMethod("deleteFile", 2));
}

TEST_F(Controller, ExitSavesRestoresTheSystemProxyClosesTheCoreAndEnds) {
  Start(kCoreAnswers);
  // Changed after Start, so this value can only reach the store through the save made on exit.
  setConfig(global->config().copyWith({.appSetting = global->config().appSetting().copyWith({.testUrl = "http://saved"})}));
  RunTask(controller->handleExit());
  // The system proxy must be restored before the process ends; afterwards nothing would be left to
  // do it.
  EXPECT_EQ(trace, (std::vector<std::string>{"stopSystemProxy", "exitProcess"}));
  EXPECT_TRUE(logged("save preferences"));
  EXPECT_TRUE(logged("exit"));
  // The service counts as completed while the core is connected, so false here means that the
  // connection was closed.
  EXPECT_FALSE(service->isCompleted());
  // Read back from the store, not from the state in memory, to prove that the save was written.
  std::optional<models::Config> saved = RunTask(prefs->getConfig());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->appSetting().testUrl(), "http://saved");
}

// A step that hangs the UI thread itself: only the watchdog's own thread can end the exit.
TEST_F(Controller, ExitEndsWithinThreeSecondsWhenAStepHangs) {
  Start(kCoreAnswers);
  bool ended = false;
  // Spins on the thread that runs the exit. No timer or coroutine of that thread can proceed
  // meanwhile, so the flag has to be set from another one.
  desktop->onStopSystemProxy = [&] {
    // Bounds the spin, so that a watchdog that never fires fails the test instead of hanging it.
    QDeadlineTimer limit(std::chrono::seconds(20));
    while (!watchdogFired->load() && !limit.hasExpired()) std::this_thread::yield();
    // Read while the step is still stuck, which shows that the watchdog did not depend on the step
    // returning.
    ended = watchdogFired->load();
  };
  // The 30 s allowed here exceed the 20 s of the hook, so the hook's own limit is reached first.
  RunTask(controller->handleExit(), std::chrono::seconds(30));
  EXPECT_TRUE(ended);
}

// The default last resort really ends the process, with 0, though its main thread is stuck.
TEST(ExitWatchdog, EndsAStuckProcessWithZero) {
  // The last resort ends the whole process, so it is tried in a child. After a fork only the
  // calling thread exists there, hence the watchdog is armed inside the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    armExitWatchdog(std::chrono::milliseconds(50));
    // pause returns when a signal has been handled, so the loop is needed to keep the main thread
    // stuck.
    for (;;) ::pause();
  }
  int status = 0;
  pid_t done = 0;
  // With WNOHANG waitpid returns 0 while the child is still running, which allows the wait to have
  // a limit.
  QDeadlineTimer limit(std::chrono::seconds(20));
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && !limit.hasExpired()) std::this_thread::yield();
  // The child is still alive: it is killed and then collected, so that neither a stuck process nor
  // a zombie outlasts the test.
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the watchdog did not end the process";
  }
  // True only for a normal exit, not for an end by signal; the exit status on the next line has a
  // meaning only then.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Controller, BackOrExit) {
  // saved tells whether the preferences were saved. Only a back block leaves them unsaved; hiding
  // the window saves just as exiting does.
  struct Case {
    const char* what;
    bool backBlock;
    bool minimizeOnExit;
    std::vector<std::string> trace;
    bool saved;
    bool tray = true;
  };
  const Case cases[] = {
      {"back block: nothing", true, false, {}, false},
      {"minimise: save and hide", false, true, {"hide"}, true},
      {"otherwise exit", false, false, {"stopSystemProxy", "exitProcess"}, true},
      // Hidden without a tray, the window could never be brought back.
      {"minimise without a tray: exit", false, true, {"stopSystemProxy", "exitProcess"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, because an earlier row's save line would make logged true here as
    // well.
    logs.clear();
    trace.clear();
    desktop->tray = c.tray;
    config = models::Config().copyWith({.appSetting = models::AppSettingProps().copyWith({.minimizeOnExit = c.minimizeOnExit})});
    Start(kCoreAnswers);
    if (c.backBlock) controller->backBlock();
    RunTask(controller->handleBackOrExit());
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(logged("save preferences"), c.saved);
    Stop();
  }
}

// An unreadable preferences store asks whether to clear it; either answer ends the process.
TEST_F(Controller, CorruptPreferencesAskThenExit) {
  for (std::optional<bool> answer : {std::optional<bool>(true), std::optional<bool>(false)}) {
    SCOPED_TRACE(answer == std::optional<bool>(true) ? "clear" : "keep");
    trace.clear();
    dialogs->messages.clear();
    dialogs->answer = answer;
    // The path is taken first, because the replacement below makes every later request for it
    // through preferencesPath throw.
    const std::string file = RunTask(paths->sharedPreferencesPath());
    std::ofstream(file) << "{ not json";
    preferencesPath = []() -> QCoro::Task<std::string> {
      throw std::runtime_error("unreadable");
      // Not reached either, but it turns the lambda into a coroutine, so the error arrives through
      // the awaited task.
      co_return std::string();
    };
    Start(kCoreAnswers);
    RunTask(controller->handlePreference());
    EXPECT_EQ(dialogs->messages, (std::vector<std::string>{"Tip|cacheCorrupt"}));
    // Only the answer true deletes the file; false leaves it in place. The process ends in both
    // cases.
    EXPECT_EQ(std::filesystem::exists(file), answer != std::optional<bool>(true));
    EXPECT_EQ(trace.back(), "exitProcess");
    Stop();
  }
}

TEST(ProfilesToReplace, Scopes) {
  auto profile = [](std::string id, std::string url) {
    return models::Profile({.id = std::move(id), .url = models::UrlText(std::move(url))});
  };
  // The list below holds an older entry with the same id but another token. It is left out in
  // every scope, so the match is made by id and not by URL.
  const models::Profile added = profile("new", "https://panel.example/api/v1/client/subscribe?token=n");
  // c is on the panel host but has no subscription path, and local has no URL at all. d has the
  // path behind a prefix and without a query, and still counts as a subscription.
  const std::vector<models::Profile> profiles = {
      profile("a", "https://panel.example/api/v1/client/subscribe?token=a"),
      profile("b", "https://other.example/api/v1/client/subscribe?token=b"),
      profile("c", "https://panel.example/files/sub.yaml"),
      profile("local", ""),
      profile("new", "https://panel.example/api/v1/client/subscribe?token=old"),
      profile("d", "https://panel.example/x/api/v1/client/subscribe"),
  };
  auto ids = [](const std::vector<models::Profile>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id());
    return out;
  };
  struct Case {
    const char* what;
    enums::ReplaceScope scope;
    std::string panelBaseUrl;
    std::string origin;
    std::vector<std::string> want;
  };
  // For subscriptionOnly both host and path must match. With the bare host panel.example, a and d
  // remain: b is on another host, c has another path, local has no host and new is the added
  // profile. With no host known nothing is replaced, where a looser rule could remove unrelated
  // profiles.
  const Case cases[] = {
      {"none", enums::ReplaceScope::none, "https://panel.example", "", {}},
      {"all but itself", enums::ReplaceScope::all, "", "", {"a", "b", "c", "local", "d"}},
      {"subscriptions of the panel host", enums::ReplaceScope::subscriptionOnly, "https://panel.example/", "", {"a", "d"}},
      {"a bare host", enums::ReplaceScope::subscriptionOnly, "panel.example", "", {"a", "d"}},
      {"the origin when the base names no host", enums::ReplaceScope::subscriptionOnly, "", "https://panel.example", {"a", "d"}},
      {"another host", enums::ReplaceScope::subscriptionOnly, "https://other.example", "", {"b"}},
      {"no panel host at all", enums::ReplaceScope::subscriptionOnly, "", "", {}},
  };
  for (const auto& c : cases) {
    auto origin = [o = c.origin] { return o; };
    EXPECT_EQ(ids(AppController::profilesToReplace(added, profiles, c.scope, c.panelBaseUrl, origin)), c.want) << c.what;
  }
}

// Each group's last choice within 600 ms is sent; another group's choice does not drop it.
TEST_F(Controller, ChangeProxyDebounce) {
  // Three replies of its own come before the shared ones: the first two changes are accepted and
  // the third is refused with a text. Their order has to match the order of the choices below.
  Steps steps = {{{"on", "changeProxy"}, {"data", ""}},
                 {{"on", "changeProxy"}, {"data", ""}},
                 {{"on", "changeProxy"}, {"data", "proxy not found"}}};
  steps.insert(steps.end(), kCoreAnswers.begin(), kCoreAnswers.end());
  Start(steps);
  // a1 is chosen at 0 ms, then a2 and b1 at 300 ms. The second choice for A starts its wait again,
  // so nothing is sent at 899 ms, and at 900 ms both groups go out, with a1 dropped.
  controller->changeProxyDebounce("A", "a1");
  clock.advance(Milliseconds(300));
  controller->changeProxyDebounce("A", "a2");
  controller->changeProxyDebounce("B", "b1");
  clock.advance(Milliseconds(599));
  EXPECT_EQ(count("changeProxy"), 0);
  clock.advance(Milliseconds(1));
  ASSERT_TRUE(waitForMethod("changeProxy", 2));
  // Reads the n-th changeProxy request, counted from 0. Its data is a string of JSON, hence the
  // second parse.
  auto sent = [&](std::size_t n) {
    Json d = Json::parse(requestData("changeProxy", n)->get<std::string>());
    return d["group-name"].get<std::string>() + "=" + d["proxy-name"].get<std::string>();
  };
  EXPECT_EQ(sent(0), "A=a2");
  EXPECT_EQ(sent(1), "B=b1");
  // The closeConnections setting is on by default.
  EXPECT_TRUE(waitForMethod("closeConnections", 2));
  // One group refresh and one IP check for both choices.
  clock.advance(Milliseconds(600));
  EXPECT_TRUE(waitForMethod("getProxies"));
  EXPECT_EQ(global->appState().checkIpNum(), 1);
  EXPECT_TRUE(dialogs->notices.empty());

  // A refused change is logged and shown.
  setConfig(global->config().copyWith({.appSetting = global->config().appSetting().copyWith({.closeConnections = false})}));
  controller->changeProxyDebounce("A", "gone");
  clock.advance(Milliseconds(600));
  ASSERT_TRUE(WaitUntil([&] { return !dialogs->notices.empty(); }));
  // Index 2 is the third request, the one that meets the scripted refusal.
  EXPECT_EQ(sent(2), "A=gone");
  EXPECT_EQ(dialogs->notices, (std::vector<std::string>{"proxy not found"}));
  EXPECT_TRUE(logged("changeProxy A -> gone refused: proxy not found"));
  // Still the two from the accepted changes: the setting is now off, and the refused change closed
  // no connections.
  EXPECT_EQ(count("closeConnections"), 2);
}

}  // namespace app_controller_test
}  // namespace zup::controller

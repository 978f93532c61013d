#include "client/core/core_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTcpSocket>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <fstream>
#include <regex>

#include "client/common/common_print.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"

namespace zup::core {
namespace {

using enums::ActionMethod;
using models::ActionResult;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeCoreScript;
using testing::RunTask;
using testing::WaitUntil;
using Json = nlohmann::ordered_json;
using Steps = std::vector<Json>;
using Reply = std::optional<ActionResult>;

// The client's log lines while the test runs.
class LogCapture {
 public:
  LogCapture() {
    common::commonPrint().attach([this](enums::LogLevel level, const std::string& line) {
      lines.push_back({level, line});
    });
  }
  ~LogCapture() { common::commonPrint().attach({}); }
  int count(const std::string& prefix, enums::LogLevel level = enums::LogLevel::error) const {
    int n = 0;
    for (const auto& [l, line] : lines) n += l == level && line.rfind("[APP] " + prefix, 0) == 0;
    return n;
  }
  std::vector<std::pair<enums::LogLevel, std::string>> lines;
};

bool ProcessAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

class CoreServiceTest : public ::testing::Test {
 protected:
  // Timers left pending would keep their callbacks, and what those hold, alive.
  void TearDown() override { clock.advance(std::chrono::hours(1)); }

  std::unique_ptr<CoreService> Make(const FakeCoreScript& script, CoreHelper* helper = nullptr,
                                    std::function<void(CoreServiceOptions&)> adjust = {}) {
    CoreServiceOptions o;
    o.corePath = ZUP_FAKE_CORE;
    o.helper = helper;
    o.clock = &clock;
    o.onEvent = [this](models::CoreEvent e) { events.push_back(std::move(e)); };
    o.coreEnvironment = script.environment();
    o.helperUid = ::getuid();
    if (adjust) adjust(o);
    return std::make_unique<CoreService>(std::move(o));
  }
  int crashes() const {
    int n = 0;
    for (const auto& e : events) n += e.type() == enums::CoreEventType::crash && e.data().value == Json("socket done");
    return n;
  }

  testing::FakeClock clock;
  std::vector<models::CoreEvent> events;
  LogCapture logs;
};

// Wraps a request so that the order of completion is seen.
QCoro::Task<Reply> Track(QCoro::Task<Reply> request, std::vector<std::string>* order, std::string name) {
  Reply reply = co_await std::move(request);
  order->push_back(name);
  co_return reply;
}

TEST_F(CoreServiceTest, RequestsCarryUniqueIdsAndRepliesArriveInAnyOrder) {
  FakeCoreScript script(Steps{
      {{"on", "getProxies"}, {"data", {{"GLOBAL", {{"type", "Selector"}}}}}, {"delay_ms", 400}},
      {{"on", "getMemory"}, {"data", "4096"}},
      {{"on", "changeProxy"}, {"data", "Not found group"}, {"code", -1}, {"delay_ms", 150}},
  });
  auto service = Make(script);
  ASSERT_NE(service->port(), 0);
  RunTask(service->start());
  EXPECT_TRUE(service->isCompleted());

  std::vector<std::string> order;
  auto proxies = Track(service->invokeGated(ActionMethod::getProxies), &order, "getProxies");
  auto change = Track(service->invokeGated(ActionMethod::changeProxy, Json("{\"group-name\":\"g\"}")), &order,
                      "changeProxy");
  auto memory = Track(service->invokeGated(ActionMethod::getMemory), &order, "getMemory");
  Reply p = RunTask(std::move(proxies));
  Reply c = RunTask(std::move(change));
  Reply m = RunTask(std::move(memory));
  EXPECT_EQ(order, (std::vector<std::string>{"getMemory", "changeProxy", "getProxies"}));
  ASSERT_TRUE(p && c && m);
  EXPECT_EQ(p->data().value, Json({{"GLOBAL", {{"type", "Selector"}}}}));
  EXPECT_EQ(m->data().value, Json("4096"));
  // An error code still delivers the data; only getConfig turns it into an error result.
  EXPECT_EQ(c->code(), enums::ResultType::error);
  EXPECT_EQ(c->data().value, Json("Not found group"));

  // Lines are written in request order: method, data (null without data), id.
  auto sent = script.received();
  ASSERT_EQ(sent.size(), 3u);
  const std::regex id(R"(^(getProxies|changeProxy|getMemory)#[0-9]{16}[a-z]{8}$)");
  const char* methods[] = {"getProxies", "changeProxy", "getMemory"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i]["method"], methods[i]);
    EXPECT_TRUE(std::regex_match(sent[i]["id"].get<std::string>(), id)) << sent[i].dump();
    EXPECT_EQ(sent[i]["id"].get<std::string>().rfind(std::string(methods[i]) + "#", 0), 0u);
    std::vector<std::string> keys;
    for (auto it = sent[i].begin(); it != sent[i].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "data", "id"}));
  }
  EXPECT_TRUE(sent[0]["data"].is_null());
  EXPECT_EQ(sent[1]["data"], Json("{\"group-name\":\"g\"}"));
  EXPECT_NE(sent[0]["id"], sent[2]["id"]);
  RunTask(service->destroy());
}

TEST_F(CoreServiceTest, RepeatedAndLateRepliesAreDroppedAndEntriesLiveUntilTheirTimer) {
  FakeCoreScript script(Steps{
      {{"on", "getIsInit"}, {"data", true}, {"times", 2}},
      {{"on", "forceGc"}, {"silent", true}},
  });
  auto service = Make(script);
  RunTask(service->start());

  Reply first = RunTask(service->invokeGated(ActionMethod::getIsInit));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data().value, Json(true));
  // The second answer finds the promise completed; the entry stays until its timer.
  testing::Spin(milliseconds(200));
  EXPECT_EQ(service->pendingCount(), 1u);
  clock.advance(milliseconds(180299));
  EXPECT_EQ(service->pendingCount(), 1u);
  clock.advance(milliseconds(1));
  EXPECT_EQ(service->pendingCount(), 0u);

  // A reply 0.1 s after the caller's time-out completes the abandoned entry and nothing
  // else; after the clean-up timer it finds no entry at all.
  auto gc = service->invokeGated(ActionMethod::forceGc, nullptr, milliseconds(1000));
  ASSERT_TRUE(WaitUntil([&] { return script.received().size() == 2; }));
  const std::string id = script.received()[1]["id"];
  clock.advance(milliseconds(1000));
  EXPECT_FALSE(RunTask(std::move(gc)));
  clock.advance(milliseconds(100));
  service->handleResult(ActionResult({.method = ActionMethod::forceGc, .data = Json(true), .id = id}));
  EXPECT_EQ(service->pendingCount(), 1u);
  clock.advance(milliseconds(200));
  EXPECT_EQ(service->pendingCount(), 0u);
  service->handleResult(ActionResult({.method = ActionMethod::forceGc, .data = Json(true), .id = id}));
  EXPECT_EQ(service->pendingCount(), 0u);
  RunTask(service->destroy());
}

TEST_F(CoreServiceTest, LinesAreSplitTrimmedAndBadOnesDroppedWithoutClosingTheLink) {
  const Json log = {{"id", ""}, {"method", "message"}, {"data", {{"type", "log"}, {"data", {{"Payload", "a"}}}}}};
  const Json loaded = {{"id", ""}, {"method", "message"}, {"data", {{"type", "loaded"}, {"data", "p1"}}}};
  FakeCoreScript script(Steps{
      {{"at_ms", 0},
       {"raw", "  " + log.dump() + " \r\n" + loaded.dump() + "\r" +  // blanks, CR LF and a lone CR
                   "not json\n" +                                    // not JSON
                   R"({"id":"","method":"noSuchMethod","data":{}})" "\n" +  // unknown method
                   R"({"method":"message","data":{"type":"loaded","data":"x"}})" "\n" +  // no id: neither
                   R"({"id":"","method":"message","data":"text"})" "\n" +  // event data not an object
                   R"({"id":"","method":"message","code":1,"data":{}})" "\n" +  // unknown code
                   R"({"id":"","method":"message","data":{"type":"boom","data":1}})" "\n"}},  // unknown type
      {{"at_ms", 50}, {"line", loaded}},
      // A carriage return and its line feed in two separate writes end one line.
      {{"at_ms", 100}, {"raw", loaded.dump() + "\r"}},
      {{"at_ms", 250}, {"raw", "\n" + loaded.dump() + "\n"}},
      {{"on", "getIsInit"}, {"data", false}},
  });
  auto service = Make(script);
  RunTask(service->start());
  ASSERT_TRUE(WaitUntil([&] { return events.size() >= 5; }));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type(), enums::CoreEventType::log);
  EXPECT_EQ(events[0].data().value, Json({{"Payload", "a"}}));
  EXPECT_EQ(events[1], models::CoreEvent({.type = enums::CoreEventType::loaded, .data = Json("p1")}));
  EXPECT_EQ(events[2], events[1]);
  EXPECT_EQ(events[4], events[1]);
  EXPECT_EQ(logs.count("Failed to parse core message: "), 4);
  // The link is still up and answers.
  Reply reply = RunTask(service->invokeGated(ActionMethod::getIsInit));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data().value, Json(false));
  EXPECT_EQ(crashes(), 0);
  RunTask(service->destroy());
}

// Lines of 64 KiB and more are decoded aside; what follows them waits, so events and replies
// keep the order they came in, a bad long line is dropped like a short one, and a long line
// that is not UTF-8 still ends the link.
TEST_F(CoreServiceTest, LongLinesKeepTheirPlaceInTheStream) {
  const std::string big(100 * 1024, 'x');
  const Json first = {{"id", ""}, {"method", "message"}, {"data", {{"type", "loaded"}, {"data", big}}}};
  const Json second = {{"id", ""}, {"method", "message"}, {"data", {{"type", "loaded"}, {"data", "p2"}}}};
  const Json third = {{"id", ""}, {"method", "message"}, {"data", {{"type", "loaded"}, {"data", "p3"}}}};
  FakeCoreScript script(Steps{
      {{"at_ms", 0},
       {"raw", first.dump() + "\n" + second.dump() + "\n" + std::string(70 * 1024, '{') + "\n" + third.dump() + "\n"}},
      {{"on", "getIsInit"}, {"data", true}},
  });
  auto service = Make(script);
  RunTask(service->start());
  ASSERT_TRUE(WaitUntil([&] { return events.size() >= 3; }));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data().value, Json(big));
  EXPECT_EQ(events[1].data().value, Json("p2"));
  EXPECT_EQ(events[2].data().value, Json("p3"));
  EXPECT_EQ(logs.count("Failed to parse core message: "), 1);
  Reply reply = RunTask(service->invokeGated(ActionMethod::getIsInit));
  ASSERT_TRUE(reply);
  EXPECT_EQ(crashes(), 0);
  RunTask(service->destroy());

  // A long line with bytes that are not UTF-8, then a line that must never be handled.
  std::string hex;
  for (int i = 0; i < 70 * 1024; ++i) hex += "61";
  FakeCoreScript broken(Steps{{{"at_ms", 0}, {"raw_hex", "7b226964223a22" + hex + "fffe227d0a"}},
                              {{"at_ms", 0}, {"line", second}}});
  events.clear();
  auto again = Make(broken);
  RunTask(again->start());
  ASSERT_TRUE(WaitUntil([&] { return crashes() == 1; }));
  EXPECT_EQ(logs.count("Core socket error: "), 1);
  EXPECT_EQ(events.size(), 1u);
  RunTask(again->destroy());
}

TEST_F(CoreServiceTest, MalformedUtf8IsAStreamErrorThatEndsInACrashEvent) {
  // {"id":"<FF FE>"} and a line feed.
  FakeCoreScript script(Steps{{{"at_ms", 0}, {"raw_hex", "7b226964223a22fffe227d0a"}}});
  auto service = Make(script);
  RunTask(service->start());
  ASSERT_TRUE(WaitUntil([&] { return crashes() == 1; }));
  EXPECT_EQ(logs.count("Core socket error: "), 1);
  RunTask(service->destroy());
}

TEST_F(CoreServiceTest, TheGateWaitsForAConnectionAndGivesNothingAfterItsTime) {
  FakeCoreScript script(Steps{{{"on", "getIsInit"}, {"data", true}}});
  auto service = Make(script);

  // No core yet: after 10 s nothing was written and the caller gets nothing.
  auto lost = service->invokeGated(ActionMethod::getIsInit);
  clock.advance(milliseconds(9999));
  EXPECT_FALSE(lost.isReady());
  clock.advance(milliseconds(1));
  EXPECT_FALSE(RunTask(std::move(lost)));
  EXPECT_EQ(logs.count("Invoke pre getIsInit timeout TimeoutException after 0:00:10.000000"), 1);

  // A request made before the core connects is sent once it does.
  auto early = service->invokeGated(ActionMethod::getIsInit);
  RunTask(service->start());
  Reply reply = RunTask(std::move(early));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data().value, Json(true));
  EXPECT_EQ(script.received().size(), 1u);
  RunTask(service->destroy());
}

TEST_F(CoreServiceTest, ARequestWithoutReplyGivesNothingAtItsTimeOut) {
  FakeCoreScript script(Steps{{{"on", "stopLog"}, {"silent", true}}, {{"on", "asyncTestDelay"}, {"silent", true}}});
  auto service = Make(script);
  RunTask(service->start());
  struct Case {
    ActionMethod method;
    std::optional<milliseconds> timeout;
    milliseconds wait;
  };
  const Case cases[] = {{ActionMethod::stopLog, std::nullopt, seconds(180)},
                        {ActionMethod::asyncTestDelay, seconds(6), seconds(6)}};
  for (const Case& c : cases) {
    auto request = service->invokeGated(c.method, nullptr, c.timeout);
    ASSERT_TRUE(WaitUntil([&] { return service->pendingCount() == 1; }));
    testing::Spin(milliseconds(100));
    clock.advance(c.wait - milliseconds(1));
    EXPECT_FALSE(request.isReady()) << enums::Name(c.method);
    clock.advance(milliseconds(1));
    EXPECT_FALSE(RunTask(std::move(request))) << enums::Name(c.method);
    clock.advance(milliseconds(300));
    EXPECT_EQ(service->pendingCount(), 0u);
  }
  RunTask(service->destroy());
}

TEST_F(CoreServiceTest, ASecondDialBackReplacesTheFirstAndEveryEndRaisesACrash) {
  FakeCoreScript script(Steps{
      {{"at_ms", 300}, {"redial", true}},
      {{"on", "getIsInit"}, {"data", true}},
      {{"at_ms", 1500}, {"close", true}},
  });
  auto service = Make(script);
  RunTask(service->start());
  ASSERT_TRUE(WaitUntil([&] { return crashes() == 1; }));
  EXPECT_TRUE(service->isCompleted());
  // Requests made afterwards go over the new connection.
  Reply reply = RunTask(service->invokeGated(ActionMethod::getIsInit));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data().value, Json(true));
  // The core ends the link: one more crash, and the ended connection is no longer attached.
  ASSERT_TRUE(WaitUntil([&] { return crashes() == 2; }));
  EXPECT_FALSE(service->isCompleted());
  RunTask(service->shutdown());
  EXPECT_FALSE(service->isCompleted());
  EXPECT_EQ(crashes(), 2);
}

// A core that ends its link (a crash, a restart) answers nothing more: requests waiting on
// it get nothing at once, not after their time-outs, and later requests wait at the gate for
// the next dial-back instead of being written into the ended link.
TEST_F(CoreServiceTest, AnEndedLinkFailsItsWaitersAtOnceAndTheGateWaitsForTheNextCore) {
  struct Case {
    const char* name;
    Steps steps;
  };
  const Case cases[] = {
      {"closed by the core", {{{"on", "getProxies"}, {"silent", true}}, {{"at_ms", 600}, {"close", true}}}},
      {"output not UTF-8", {{{"on", "getProxies"}, {"silent", true}}, {{"at_ms", 600}, {"raw_hex", "fffe0a"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    FakeCoreScript script(c.steps);
    auto service = Make(script);
    RunTask(service->start());
    std::vector<QCoro::Task<Reply>> waiting;
    for (int i = 0; i < 2; ++i) waiting.push_back(service->invokeGated(ActionMethod::getProxies));
    ASSERT_TRUE(WaitUntil([&] { return script.received().size() == 2; }));
    // The fake clock stands still: only the end of the link can complete them.
    ASSERT_TRUE(WaitUntil([&] { return crashes() == 1; }));
    for (auto& w : waiting) EXPECT_TRUE(w.isReady());
    for (auto& w : waiting) EXPECT_FALSE(RunTask(std::move(w)));
    EXPECT_FALSE(service->isCompleted());
    auto later = service->invokeGated(ActionMethod::getProxies);
    testing::Spin(milliseconds(100));
    EXPECT_FALSE(later.isReady());
    clock.advance(milliseconds(10000));
    EXPECT_FALSE(RunTask(std::move(later)));
    EXPECT_EQ(script.received().size(), 2u);
    RunTask(service->destroy());
  }
}

TEST_F(CoreServiceTest, ShutdownCompletesWaitingRequestsAtOnceAndKillsTheCore) {
  FakeCoreScript script(Steps{{{"on", "getProxies"}, {"silent", true}}});
  auto service = Make(script);
  RunTask(service->start());
  const qint64 pid = service->corePid();
  ASSERT_TRUE(ProcessAlive(pid));
  std::vector<QCoro::Task<Reply>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(service->invokeGated(ActionMethod::getProxies));
  ASSERT_TRUE(WaitUntil([&] { return script.received().size() == 3; }));
  auto down = service->shutdown();
  for (auto& w : waiting) EXPECT_TRUE(w.isReady());
  EXPECT_TRUE(RunTask(std::move(down)));
  for (auto& w : waiting) EXPECT_FALSE(RunTask(std::move(w)));
  EXPECT_FALSE(service->isCompleted());
  EXPECT_EQ(service->corePid(), 0);
  EXPECT_FALSE(ProcessAlive(pid));
  ASSERT_TRUE(WaitUntil([&] { return crashes() == 1; }));
  // Entries stay until their timers.
  EXPECT_EQ(service->pendingCount(), 3u);
  clock.advance(milliseconds(180300));
  EXPECT_EQ(service->pendingCount(), 0u);
}

// A linked core ends by itself once its link closes (it stops its listeners and a TUN on
// the way); one that stays past the grace time is killed, and only a core that ended by
// itself is reported.
TEST_F(CoreServiceTest, ShutdownLetsALinkedCoreEndByItselfWithinTheGraceTime) {
  struct Case {
    const char* name;
    Steps steps;
    milliseconds grace;
    std::vector<int> reported;
  };
  // A core that ends by itself is given ample time (a loaded machine is slow to run it).
  const Case cases[] = {
      {"ends", Steps{}, milliseconds(20000), {0}},
      {"lingers", Steps{{{"linger", true}}}, milliseconds(300), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoreScript script(c.steps);
    std::vector<int> reported;
    auto service = Make(script, nullptr, [&](CoreServiceOptions& o) {
      o.exitGrace = c.grace;
      o.onCoreExit = [&](int status, bool exited) { reported.push_back(exited ? status : -1); };
    });
    RunTask(service->start());
    const qint64 pid = service->corePid();
    ASSERT_TRUE(ProcessAlive(pid));
    EXPECT_TRUE(RunTask(service->shutdown()));
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_EQ(reported, c.reported);
  }
}

// A second shutdown while the first waits for a lingering core kills it; both end, at once.
TEST_F(CoreServiceTest, OverlappingShutdownsBothEndWhenTheSecondKillsTheCore) {
  FakeCoreScript script(Steps{{{"linger", true}}});
  auto service = Make(script, nullptr, [](CoreServiceOptions& o) { o.exitGrace = std::chrono::minutes(5); });
  RunTask(service->start());
  const qint64 pid = service->corePid();
  ASSERT_TRUE(ProcessAlive(pid));
  auto first = service->shutdown();
  EXPECT_FALSE(first.isReady());
  EXPECT_TRUE(RunTask(service->shutdown()));
  EXPECT_TRUE(RunTask(std::move(first)));
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(service->corePid(), 0);
}

TEST_F(CoreServiceTest, ACoreThatNeverDialsBackIsKilledAfterThirtySeconds) {
  FakeCoreScript script(Steps{{{"dial", false}}});
  auto service = Make(script);
  auto start = service->start();
  ASSERT_FALSE(start.isReady());
  const qint64 pid = service->corePid();
  ASSERT_TRUE(ProcessAlive(pid));
  // The core's output reaches the log at warning level.
  ASSERT_TRUE(WaitUntil([&] { return logs.count("fake core on port ", enums::LogLevel::warning) == 1; }));
  clock.advance(milliseconds(29999));
  EXPECT_FALSE(start.isReady());
  clock.advance(milliseconds(1));
  EXPECT_THROW(RunTask(std::move(start)), CoreStartTimeout);
  EXPECT_EQ(logs.count("Core socket connection timeout"), 1);
  EXPECT_EQ(service->corePid(), 0);
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST_F(CoreServiceTest, TheStartWaitsForTheProgramWithoutBlockingAndShutdownEndsThatWait) {
  FakeCoreScript script(Steps{{{"on", "getIsInit"}, {"data", true}}});
  {
    // The program's start is seen on the event loop; a time that passed meanwhile without
    // the loop turning does not fail a program that did start.
    const std::string readyPath = script.dir() + "/ready";
    ASSERT_EQ(::mkfifo(readyPath.c_str(), 0600), 0);
    const int ready = ::open(readyPath.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(ready, 0);
    auto service = Make(script, nullptr, [&](CoreServiceOptions& o) {
      o.coreEnvironment.push_back("ZUP_FAKE_CORE_READY=" + readyPath);
    });
    auto start = service->start();
    EXPECT_FALSE(start.isReady());
    EXPECT_NE(service->corePid(), 0);
    pollfd running{ready, POLLIN, 0};
    EXPECT_EQ(::poll(&running, 1, 10000), 1);
    ::close(ready);
    clock.advance(seconds(10));
    RunTask(std::move(start));
    EXPECT_TRUE(RunTask(service->invokeGated(ActionMethod::getIsInit)));
    RunTask(service->destroy());
  }
  {
    // A shutdown while the program starts ends that start at once, and the core with it.
    auto service = Make(script);
    auto start = service->start();
    const qint64 pid = service->corePid();
    RunTask(service->shutdown());
    try {
      RunTask(std::move(start));
      ADD_FAILURE() << "the start succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("ProcessException: the core was stopped before it started"));
    }
    EXPECT_EQ(service->corePid(), 0);
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_EQ(service->pendingCount(), 0u);
  }
}

TEST_F(CoreServiceTest, AStopEndsTheWaitForTheDialBackAndThatStartLeavesTheNextCoreAlone) {
  FakeCoreScript script(Steps{{{"dial", false}}});
  auto service = Make(script);
  auto first = service->start();
  ASSERT_TRUE(WaitUntil([&] { return logs.count("fake core on port ", enums::LogLevel::warning) == 1; }));
  // The next core dials back and answers.
  std::ofstream(script.scriptPath()) << Json({{"on", "getIsInit"}, {"data", true}}).dump() << "\n";
  RunTask(service->shutdown());
  try {
    RunTask(std::move(first));
    ADD_FAILURE() << "the first start succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("ProcessException: the core was stopped before it connected"));
  }
  RunTask(service->start());
  const qint64 pid = service->corePid();
  // The first start's dial-back time-out has passed, and the second core is still there.
  clock.advance(seconds(31));
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(service->corePid(), pid);
  EXPECT_EQ(logs.count("Core socket connection timeout"), 0);
  EXPECT_TRUE(RunTask(service->invokeGated(ActionMethod::getIsInit)));
  RunTask(service->destroy());
}

TEST_F(CoreServiceTest, AProgramThatCannotStartFailsTheStart) {
  FakeCoreScript script;
  CoreServiceOptions o;
  o.corePath = script.dir() + "/missing-core";
  o.clock = &clock;
  o.onEvent = [](models::CoreEvent) {};
  CoreService service(std::move(o));
  EXPECT_THROW(RunTask(service.start()), std::runtime_error);
  EXPECT_EQ(service.corePid(), 0);
}

TEST_F(CoreServiceTest, OnlyTheStartedCoreMayAttach) {
  FakeCoreScript script(Steps{{{"on", "getIsInit"}, {"data", true}}, {{"dial_after_ms", 1000}}});
  auto service = Make(script);
  auto foreignDial = [&] {
    QTcpSocket foreign;
    foreign.connectToHost(QHostAddress::LocalHost, service->port());
    EXPECT_TRUE(foreign.waitForConnected(5000));
    EXPECT_TRUE(WaitUntil([&] { return foreign.state() == QAbstractSocket::UnconnectedState; }));
  };
  // Before any core was started nobody may attach.
  foreignDial();
  EXPECT_FALSE(service->isCompleted());
  EXPECT_EQ(logs.count("Refused a core connection from port "), 1);

  // While the started core is on its way, and after it attached, a local process of the
  // same user is still refused and the core's link stays.
  auto start = service->start();
  foreignDial();
  EXPECT_FALSE(service->isCompleted());
  RunTask(std::move(start));
  foreignDial();
  EXPECT_EQ(logs.count("Refused a core connection from port "), 3);
  Reply reply = RunTask(service->invokeGated(ActionMethod::getIsInit));
  ASSERT_TRUE(reply);
  EXPECT_EQ(crashes(), 0);
  RunTask(service->destroy());
}

// A helper that starts the stand-in core itself, as the helper service would.
class ScriptedHelper : public CoreHelper {
 public:
  explicit ScriptedHelper(const FakeCoreScript& script, bool admin, bool accept)
      : script_(script), admin_(admin), accept_(accept) {}
  QCoro::Task<bool> checkIsAdmin() override { co_return admin_; }
  QCoro::Task<bool> startCoreByHelper(std::string port) override {
    ports.push_back(port);
    if (failWith) throw std::runtime_error(*failWith);
    if (!accept_) co_return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& e : script_.environment()) {
      env.insert(QString::fromStdString(e.substr(0, e.find('='))), QString::fromStdString(e.substr(e.find('=') + 1)));
    }
    core_.setProcessEnvironment(env);
    core_.start(ZUP_FAKE_CORE, {QString::fromStdString(port)});
    const bool started = core_.waitForStarted();
    // A real helper answers over HTTP, and its core may dial back before that answer is read.
    if (replyWhen) {
      EXPECT_TRUE(WaitUntil(replyWhen));
    }
    co_return started;
  }
  QCoro::Task<bool> stopCoreByHelper() override {
    ++stops;
    core_.kill();
    core_.waitForFinished();
    co_return true;
  }
  std::vector<std::string> ports;
  int stops = 0;
  // Set: the reply to a start waits until this holds.
  std::function<bool()> replyWhen;
  // Set: the start request fails with this error.
  std::optional<std::string> failWith;

 private:
  const FakeCoreScript& script_;
  bool admin_, accept_;
  QProcess core_;
};

TEST_F(CoreServiceTest, TheHelperStartsTheCoreWhenItRunsAndAccepts) {
  FakeCoreScript script(Steps{{{"on", "getIsInit"}, {"data", true}}, {{"dial_after_ms", 200}}});
  ScriptedHelper helper(script, true, true);
  auto service = Make(script, &helper);
  // start returns without waiting for the dial-back; the first request's gate waits.
  RunTask(service->start());
  EXPECT_EQ(helper.ports, std::vector<std::string>{std::to_string(service->port())});
  EXPECT_EQ(service->corePid(), 0);
  Reply reply = RunTask(service->invokeGated(ActionMethod::getIsInit));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data().value, Json(true));
  RunTask(service->shutdown());
  EXPECT_EQ(helper.stops, 1);
}

TEST_F(CoreServiceTest, ARefusingOrAbsentHelperLeavesTheStartToTheClient) {
  FakeCoreScript script(Steps{{{"on", "getIsInit"}, {"data", true}}});
  struct Case {
    bool admin, accept;
    std::size_t asked;
  };
  for (const Case c : {Case{false, true, 0}, Case{true, false, 1}}) {
    ScriptedHelper helper(script, c.admin, c.accept);
    auto service = Make(script, &helper);
    RunTask(service->start());
    EXPECT_EQ(helper.ports.size(), c.asked);
    EXPECT_NE(service->corePid(), 0);
    EXPECT_TRUE(RunTask(service->invokeGated(ActionMethod::getIsInit)));
    RunTask(service->destroy());
    // The helper is asked to stop its core whatever started it.
    EXPECT_EQ(helper.stops, 1);
  }
}

TEST_F(CoreServiceTest, AHelperCoreThatDialsBackBeforeTheHelperRepliesIsAttached) {
  FakeCoreScript script(Steps{{{"on", "getIsInit"}, {"data", true}}});
  ScriptedHelper helper(script, true, true);
  auto service = Make(script, &helper);
  // The core dials back at once; the helper's answer comes only after the client has taken
  // (or refused) that connection.
  helper.replyWhen = [&] { return service->isCompleted() || logs.count("Refused a core connection") > 0; };
  RunTask(service->start());
  EXPECT_EQ(logs.count("Refused a core connection"), 0);
  ASSERT_TRUE(service->isCompleted());
  Reply reply = RunTask(service->invokeGated(ActionMethod::getIsInit));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data().value, Json(true));
  RunTask(service->shutdown());
}

TEST_F(CoreServiceTest, AHelperThatRefusesLeavesNoOpeningForOtherProcessesOfItsAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> failWith;
  };
  const Case cases[] = {{"refused", std::nullopt}, {"request failed", "helper unreachable"}};
  for (const Case& c : cases) {
    FakeCoreScript script;
    ScriptedHelper helper(script, true, false);
    helper.failWith = c.failWith;
    // No core of the client's own starts either, so the helper's account is all that is left.
    auto service = Make(script, &helper, [&](CoreServiceOptions& o) { o.corePath = script.dir() + "/missing-core"; });
    EXPECT_THROW(RunTask(service->start()), std::runtime_error) << c.name;
    QTcpSocket stranger;
    stranger.connectToHost(QHostAddress::LocalHost, service->port());
    EXPECT_TRUE(stranger.waitForConnected(5000)) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return stranger.state() == QAbstractSocket::UnconnectedState; })) << c.name;
    EXPECT_FALSE(service->isCompleted()) << c.name;
    EXPECT_EQ(logs.count("Refused a core connection from port "), 1) << c.name;
    logs.lines.clear();
  }
}

TEST_F(CoreServiceTest, AHelperCoreThatNeverDialsFailsTheFirstRequestAfterTheGate) {
  FakeCoreScript script(Steps{{{"dial", false}}});
  ScriptedHelper helper(script, true, true);
  auto service = Make(script, &helper);
  RunTask(service->start());
  auto request = service->invokeGated(ActionMethod::getIsInit);
  clock.advance(seconds(10));
  EXPECT_FALSE(RunTask(std::move(request)));
  EXPECT_EQ(logs.count("Invoke pre getIsInit timeout "), 1);
  RunTask(service->destroy());
}

TEST_F(CoreServiceTest, TwoServicesListenOnDifferentSystemChosenPorts) {
  FakeCoreScript script;
  auto a = Make(script);
  auto b = Make(script);
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
}

}  // namespace
}  // namespace zup::core

/*
 * Checks the delivery of events and what the container makes of them. The manager's test and the
 * last container test send real events and run the Qt event loop until they arrive. The other
 * tests call the container's handlers directly and move a fake clock, so the five-second debounce
 * takes no real time. Recorder and FakeHost only note what reaches them, and the expectations read
 * those notes.
 */
#include "client/core/core_events.h"

#include <gtest/gtest.h>

#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"

namespace zup::core {
namespace {

using enums::CoreEventType;
using models::CoreEvent;
using std::chrono::milliseconds;
using Json = common::Json;

// Turns each callback into one tagged string, so a single vector comparison checks both the order
// and the decoded content; a delay named p becomes delay:p.
class Recorder : public CoreEventListener {
 public:
  void onLog(const models::Log& log) override { seen.push_back("log:" + log.payload()); }
  void onDelay(const models::Delay& delay) override { seen.push_back("delay:" + delay.name()); }
  void onRequest(const models::TrackerInfo& info) override { seen.push_back("request:" + info.id()); }
  void onLoaded(const std::string& name) override { seen.push_back("loaded:" + name); }
  void onCrash(const std::string& message) override { seen.push_back("crash:" + message); }
  std::vector<std::string> seen;
};

const Json kTracker = {{"id", "c1"},       {"metadata", Json::object()}, {"upload", 1}, {"download", 2},
                       {"start", "2024-01-02T03:04:05Z"}, {"chains", Json::array()}, {"rule", "MATCH"},
                       {"rulePayload", ""}};

TEST(CoreEventManager, DeliversLaterInOrderToEveryListenerAndSkipsUnreadableData) {
  // A local manager rather than the shared instance keeps listeners and queued events from leaking
  // into other tests.
  CoreEventManager manager;
  Recorder a, b;
  manager.addListener(&a);
  manager.addListener(&b);
  manager.sendEvent(CoreEvent({.type = CoreEventType::log, .data = Json{{"LogLevel", "info"}, {"Payload", "x"}}}));
  manager.sendEvent(CoreEvent({.type = CoreEventType::delay, .data = Json{{"name", "p"}, {"url", "u"}, {"value", 5}}}));
  // A string where an object is needed fails to decode. Dispatch logs that and goes on, so six
  // events sent leave five entries in each recorder.
  manager.sendEvent(CoreEvent({.type = CoreEventType::delay, .data = Json("not an object")}));
  manager.sendEvent(CoreEvent({.type = CoreEventType::request, .data = kTracker}));
  manager.sendEvent(CoreEvent({.type = CoreEventType::loaded, .data = Json("provider")}));
  manager.sendEvent(CoreEvent({.type = CoreEventType::crash, .data = Json("socket done")}));
  // Never inside the sender's call.
  EXPECT_TRUE(a.seen.empty());
  // Waiting for b is enough: a was added first, so it gets each event before b does.
  ASSERT_TRUE(testing::WaitUntil([&] { return b.seen.size() == 5; }));
  const std::vector<std::string> want = {"log:x", "delay:p", "request:c1", "loaded:provider", "crash:socket done"};
  EXPECT_EQ(a.seen, want);
  EXPECT_EQ(b.seen, want);

  manager.removeListener(&a);
  manager.sendEvent(CoreEvent({.type = CoreEventType::loaded, .data = Json("again")}));
  // Once b has its sixth entry, a would already have been called if it were still registered, so
  // its five entries show the removal worked.
  ASSERT_TRUE(testing::WaitUntil([&] { return b.seen.size() == 6; }));
  EXPECT_EQ(a.seen.size(), 5u);
}

// The restart flag and the status are live state that onCrash reads and changes, while the lists
// and counters only record calls. By default the host is connected and in the foreground.
class FakeHost : public CoreContainerHost {
 public:
  void addLog(const models::Log& log) override { logs.push_back(log); }
  void addRequest(const models::TrackerInfo& info) override { requests.push_back(info); }
  void showNotice(const std::string& text) override { notices.push_back(text); }
  void setDelay(const models::Delay& delay) override { delays.push_back(delay); }
  void updateGroupsDebounce() override { ++groupUpdates; }
  void refreshProvider(const std::string& name) override { refreshed.push_back(name); }
  bool isUserRestart() const override { return userRestart; }
  void clearUserRestart() override { userRestart = false; }
  bool isForeground() const override { return foreground; }
  enums::CoreStatus coreStatus() const override { return status; }
  void setCoreStatus(enums::CoreStatus s) override { status = s; }
  void shutdown() override { ++shutdowns; }
  void startLog() override { logSwitches.push_back(true); }
  void stopLog() override { logSwitches.push_back(false); }

  std::vector<models::Log> logs;
  std::vector<models::TrackerInfo> requests;
  std::vector<std::string> notices, refreshed;
  std::vector<models::Delay> delays;
  std::vector<bool> logSwitches;
  int groupUpdates = 0, shutdowns = 0;
  bool userRestart = false, foreground = true;
  enums::CoreStatus status = enums::CoreStatus::connected;
};

class CoreContainerTest : public ::testing::Test {
 protected:
  // Lets any group update still pending run out while the host exists, because the debounced
  // callback holds a plain pointer to it.
  void TearDown() override { clock.advance(std::chrono::hours(1)); }
  testing::FakeClock clock;
  FakeHost host;
  CoreEventManager manager;
};

TEST_F(CoreContainerTest, ErrorLogsAlsoShowANoticeAndRequestsAreFiled) {
  CoreContainer container(&host, &manager, &clock);
  container.onLog(models::Log({.logLevel = enums::LogLevel::error, .payload = "bad"}));
  container.onLog(models::Log({.logLevel = enums::LogLevel::warning, .payload = "meh"}));
  container.onRequest(models::TrackerInfo::fromJson(kTracker));
  EXPECT_EQ(host.logs.size(), 2u);
  // Both logs are filed, but only the one at error level becomes a notice.
  EXPECT_EQ(host.notices, std::vector<std::string>{"bad"});
  ASSERT_EQ(host.requests.size(), 1u);
  EXPECT_EQ(host.requests[0].id(), "c1");
}

TEST_F(CoreContainerTest, BurstsOfDelaysAndLoadedProvidersLeadToOneGroupUpdateFiveSecondsAfterTheLast) {
  CoreContainer container(&host, &manager, &clock);
  // Each delay restarts the wait. The last one comes at 900 ms and the loop leaves the clock at
  // 1000 ms, so the update is due at 5900 ms: 4899 ms more stops one short, and the next
  // millisecond fires it.
  for (int i = 0; i < 10; ++i) {
    container.onDelay(models::Delay({.name = "p" + std::to_string(i), .url = "u", .value = i}));
    clock.advance(milliseconds(100));
  }
  EXPECT_EQ(host.delays.size(), 10u);
  clock.advance(milliseconds(4899));
  EXPECT_EQ(host.groupUpdates, 0);
  clock.advance(milliseconds(1));
  EXPECT_EQ(host.groupUpdates, 1);
  clock.advance(milliseconds(10000));
  EXPECT_EQ(host.groupUpdates, 1);

  // A provider the core does not know: the host's fetch leaves its list alone, and the
  // group update still follows.
  container.onLoaded("unknown");
  // The refresh happens at once; only the group update is held back.
  EXPECT_EQ(host.refreshed, std::vector<std::string>{"unknown"});
  clock.advance(milliseconds(5000));
  EXPECT_EQ(host.groupUpdates, 2);
}

TEST_F(CoreContainerTest, TheEndOfTheLinkNotifiesOnlyWhenAskedForAndShutsDownOnlyWhenConnected) {
  struct Case {
    const char* name;
    bool userRestart, foreground;
    enums::CoreStatus status;
    bool notice;
    enums::CoreStatus after;
    int shutdowns;
  };
  using enum enums::CoreStatus;
  // The notice and the shutdown are decided separately. A user restart while connected hides the
  // notice but still shuts down, whereas a link still connecting shows the notice and keeps its
  // status.
  const Case cases[] = {
      {"connected in the foreground", false, true, connected, true, disconnected, 1},
      {"after a user restart", true, true, disconnected, false, disconnected, 0},
      {"user restart while connected", true, true, connected, false, disconnected, 1},
      {"in the background", false, false, connected, false, disconnected, 1},
      {"not connected", false, true, connecting, true, connecting, 0},
  };
  for (const Case& c : cases) {
    // A new host for each row, since onCrash clears the restart flag and may change the status.
    FakeHost h;
    h.userRestart = c.userRestart;
    h.foreground = c.foreground;
    h.status = c.status;
    CoreContainer container(&h, &manager, &clock);
    container.onCrash("socket done");
    EXPECT_EQ(h.notices.size(), c.notice ? 1u : 0u) << c.name;
    // The size check above does not stop the test, so the element is read only if it is there.
    if (c.notice && !h.notices.empty()) {
      EXPECT_EQ(h.notices[0], "socket done") << c.name;
    }
    EXPECT_FALSE(h.userRestart) << c.name;
    EXPECT_EQ(h.status, c.after) << c.name;
    EXPECT_EQ(h.shutdowns, c.shutdowns) << c.name;
    // A second end finds the status no longer connected.
    container.onCrash("socket done");
    // Notices are not compared again: the first end cleared the restart flag, so this one may show
    // a notice where the first was silent.
    EXPECT_EQ(h.shutdowns, c.shutdowns) << c.name;
  }
}

TEST_F(CoreContainerTest, RegistersForItsLifeAndSwitchesTheLogStreamWithTheSetting) {
  {
    // The inner block ends the container's life while the host and manager live on, so its
    // destructor has to do the unregistering.
    CoreContainer container(&host, &manager, &clock);
    container.initState(true);
    container.onOpenLogsChanged(false);
    // The first entry comes from initState itself, which applies the setting it is given.
    EXPECT_EQ(host.logSwitches, (std::vector<bool>{true, false}));
    manager.sendEvent(CoreEvent({.type = CoreEventType::crash, .data = Json("socket done")}));
    ASSERT_TRUE(testing::WaitUntil([&] { return host.shutdowns == 1; }));
  }
  // Disposed: events reach nobody.
  host.status = enums::CoreStatus::connected;
  // The status is connected again, so a crash that still reached the container would raise the
  // count to 2.
  manager.sendEvent(CoreEvent({.type = CoreEventType::crash, .data = Json("socket done")}));
  // There is no condition to wait for when nothing should happen, so the event loop gets a fixed
  // time in which a delivery could run.
  testing::Spin(milliseconds(100));
  EXPECT_EQ(host.shutdowns, 1);
}

}  // namespace
}  // namespace zup::core

/*
 * Checks the order in which ApplicationRoot calls its services. The fixture builds it on fakes
 * that append a line per call to a shared trace, and a test compares that list, or counts lines in
 * it, after it has driven the first frame, the store, the fake clock or the disposal. Controllers
 * are numbered as they are made, so c1 is the constructor's and c2 the one of the first frame.
 * take() empties the trace, so a test calls it to drop the lines of its preparation; settle() has
 * to come before it when detached work is still queued.
 */
#include "client/manager/application_root.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/async.h"
#include "client/common/detached.h"
#include "client/l10n/l10n.h"
#include "client/manager/manager_test_support.h"
#include "client/testing/run_task.h"

namespace zup::manager {
namespace application_root_test {

using std::chrono::milliseconds;
using testing_support::RecordingController;
using testing_support::RootStore;

constexpr std::int64_t kGiB = 1LL << 30;

// Records which reminder was asked for and answers at once with the value of answer, as if the
// user had accepted or declined. With context false the root must not call it at all.
class FakePrompts : public RootPrompts {
 public:
  explicit FakePrompts(std::vector<std::string>* trace) : trace_(trace) {}
  bool hasContext() const override { return context; }
  QCoro::Task<bool> showPlanReminder(PlanReminder reminder, bool narrow) override {
    trace_->push_back("plan " + reminder.highlightKey + (narrow ? " narrow" : ""));
    co_return answer;
  }
  QCoro::Task<bool> showLoginReminder(bool narrow) override {
    trace_->push_back(std::string("login") + (narrow ? " narrow" : ""));
    co_return answer;
  }
  bool context = true;
  bool answer = false;

 private:
  std::vector<std::string>* trace_;
};

class FakeOperations : public OperationsSeam {
 public:
  explicit FakeOperations(std::vector<std::string>* trace) : trace_(trace) {}
  void setLoggedIn(bool on) override { trace_->push_back(std::string("ops loggedIn ") + (on ? "true" : "false")); }
  void networkChanged() override { trace_->push_back("ops networkChanged"); }
  void resume() override { trace_->push_back("ops resume"); }
  void dispose() override { trace_->push_back("ops dispose"); }

 private:
  std::vector<std::string>* trace_;
};

class Root : public ::testing::Test, public RootStore {
 public:
  Root() : prompts(&trace) {}
  // The root goes before the fixture's other members, since its services point back at the fixture
  // and its container is a reference.
  ~Root() override { root.reset(); }

  // The services handed to a root. Some members are left unset, such as initPanel and
  // startDedicatedSync, so the root's checks for an absent service are used as well. The lambdas
  // read the fixture when they are called: stored counts at make(), startStops each time a
  // controller is made, and width when a reminder is about to open.
  RootServices services() {
    RootServices s;
    s.makeController = [this] {
      auto c = std::make_shared<RecordingController>(&trace, ++controllers);
      c->nowMs = clock.now().millisecondsSinceEpoch();
      c->started = !startStops;
      return c;
    };
    s.startOperations = [this]() -> QCoro::Task<std::shared_ptr<OperationsSeam>> {
      co_return std::make_shared<FakeOperations>(&trace);
    };
    s.loadSubscription = [this]() -> QCoro::Task<std::optional<providers::SubscriptionUsage>> {
      co_return stored;
    };
    s.startSupportUnread = [this] { trace.push_back("support start"); };
    s.stopSupportUnread = [this] { trace.push_back("support stop"); };
    s.destroyLinks = [this] { trace.push_back("links destroyed"); };
    s.stopUpdateChecks = [this] { trace.push_back("update checks stopped"); };
    s.destroyCore = [this]() -> QCoro::Task<void> {
      trace.push_back("core destroyed");
      co_return;
    };
    s.closeConnections = [this] { trace.push_back("closeConnections"); };
    s.windowWidth = [this] { return width; };
    s.prompts = &prompts;
    return s;
  }
  // make_unique builds the new root before the old one is destroyed. A test that calls it again
  // resets root first; otherwise two roots would listen to one container for a moment.
  void make() { root = std::make_unique<ApplicationRoot>(*container, services(), &clock); }
  void signIn(bool on) { global.loginState().set(on); }
  void setSubscription(std::optional<providers::SubscriptionUsage> s) {
    container->notifier(providers::subscriptionUsageProvider)->set(std::move(s));
  }
  void addProfile() {
    container->notifier(providers::profilesProvider)->setProfile(models::Profile({.id = "p1", .label = "one"}));
  }
  // Lets the detached jobs queued on the event loop run.
  void settle() { QCoreApplication::processEvents(); }
  std::vector<std::string> take() { return std::exchange(trace, {}); }
  std::int64_t nowS() const { return clock.now().millisecondsSinceEpoch() / 1000; }

  std::vector<std::string> trace;
  FakePrompts prompts;
  int controllers = 0;
  double width = 800;
  bool startStops = false;  // the controllers' start-up stops on a failure shown to the user
  std::optional<providers::SubscriptionUsage> stored;
  std::unique_ptr<ApplicationRoot> root;
};

TEST_F(Root, CreationThenAFreshControllerAfterTheFirstFrameThenThePrompts) {
  make();
  settle();
  // The fake heartbeat starts at once: it hears the state from its start and from the
  // sign-in listener's first call.
  EXPECT_EQ(take(), std::vector<std::string>({"ops loggedIn false", "ops loggedIn false", "support stop"}));
  EXPECT_EQ(controllers, 1);
  EXPECT_TRUE(root->autoUpdatePending());
  // Signed out, so handleProfileState() goes past the empty list to the reset, which is why c2
  // resetRelogin precedes login.
  zup::testing::RunTask(root->firstFrame());
  EXPECT_EQ(controllers, 2);
  EXPECT_TRUE(root->startupDone());
  // The second controller runs the start-up; the signed-out user is asked to sign in once.
  EXPECT_EQ(take(), std::vector<std::string>({"c2 init", "c2 initLink", "c2 updateLocalIp", "c2 resetRelogin", "login"}));
  EXPECT_TRUE(root->loginPromptShown());
}

// After the first frame, the controller's start-up, then the links and the intranet
// address, then the prompts, each in a turn of the event loop of its own: together they held
// a frame of the starting window back. A start that stopped goes no further than its own.
TEST_F(Root, TheStartUpTheLinksAndThePromptsComeInTurnsOfTheirOwn) {
  using Turns = std::vector<std::vector<std::string>>;
  struct Case {
    const char* what;
    bool stops;
    // The expected lines of each turn, the first being what runs before firstFrame() waits. The
    // last, empty entry shows that nothing follows.
    Turns turns;
  };
  // The stopped start still opens the links in its second turn: firstFrame() looks at the answer
  // of init() only after that.
  const Case cases[] = {
      {"a start that runs", false, Turns{{"c2 init"}, {"c2 initLink", "c2 updateLocalIp"}, {"c2 resetRelogin", "login"}, {}}},
      {"a start that stopped", true, Turns{{"c2 init"}, {"c2 initLink", "c2 updateLocalIp"}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.reset();
    controllers = 0;
    startStops = c.stops;
    make();
    settle();
    take();
    // Started at once; each pass of the event loop below is one turn.
    common::runDetached(root->firstFrame(), "first frame");
    Turns turns{take()};
    for (std::size_t i = 1; i < c.turns.size(); ++i) {
      QCoreApplication::processEvents();
      turns.push_back(take());
    }
    EXPECT_EQ(turns, c.turns);
    EXPECT_EQ(root->startupDone(), !c.stops);
  }
}

TEST_F(Root, WithoutANavigatorTheControllerStaysAndNoPromptIsShown) {
  // Without a context firstFrame() keeps the controller of the constructor, so the controller
  // lines all say c1. showLoginPromptIfNeeded() returns before it sets its flag, so the reminder
  // is still free.
  prompts.context = false;
  make();
  zup::testing::RunTask(root->firstFrame());
  EXPECT_EQ(controllers, 1);
  EXPECT_FALSE(root->loginPromptShown());
  settle();
  EXPECT_EQ(take(), std::vector<std::string>({"ops loggedIn false", "ops loggedIn false", "support stop", "c1 init",
                                              "c1 initLink", "c1 updateLocalIp", "c1 resetRelogin"}));
}

TEST_F(Root, PlanReminderHeldUntilStartUpAndShownOncePerRun) {
  // Before make(): a subscription loaded while signed out would be dropped and not held.
  signIn(true);
  stored = providers::SubscriptionUsage({.u = 95, .transferEnable = 100});
  make();
  settle();  // the stored subscription is loaded, but the start-up has not run
  // Replaces the held 95 of 100; at the flush only this one is left, so one reminder is counted,
  // not two.
  setSubscription(providers::SubscriptionUsage({.u = 96, .transferEnable = 100}));
  take();
  EXPECT_FALSE(root->subscriptionPromptShown());

  prompts.answer = true;
  // One below kNarrowPromptWidth of 420, so the reminder carries the narrow mark.
  width = 419;
  zup::testing::RunTask(root->firstFrame());
  settle();
  auto t = take();
  EXPECT_EQ(std::count(t.begin(), t.end(), "plan appTrafficPackLowTitle narrow"), 1) << ::testing::PrintToString(t);
  EXPECT_EQ(std::count(t.begin(), t.end(), "c2 toPage purchase"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "login"), 0);  // signed in

  // Later updates in the same run show none.
  setSubscription(providers::SubscriptionUsage({.u = 100, .transferEnable = 100}));
  setSubscription(providers::SubscriptionUsage({.expiredAt = nowS() - 1}));
  settle();
  for (const auto& line : take()) EXPECT_EQ(line.rfind("plan", 0), std::string::npos) << line;
}

// A start that stopped (a missing geo database) shows its message alone: the reminders of a
// running client would open over it and take the press meant for it.
TEST_F(Root, AStartThatStoppedOpensNoReminderOverItsMessage) {
  struct Case {
    const char* what;
    bool signedIn;
    std::optional<providers::SubscriptionUsage> subscription;
  };
  const Case cases[] = {
      {"signed out: the sign-in reminder", false, std::nullopt},
      {"traffic nearly used: the plan reminder", true, providers::SubscriptionUsage({.u = 95, .transferEnable = 100})},
      {"signed in without profiles: the sign-in-again prompt", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool stops : {false, true}) {
      signIn(c.signedIn);
      stored = c.subscription;
      startStops = stops;
      controllers = 0;
      make();
      settle();
      take();
      zup::testing::RunTask(root->firstFrame());
      settle();
      // The listeners are pushed again after the first frame: a stopped start must also hold back
      // what the store reports later, which it does because startupDone_ stays false.
      if (c.subscription) setSubscription(c.subscription);
      container->notifier(providers::profilesProvider)->setValue({});
      settle();
      // Only lines that open a prompt count; c2 resetRelogin does not start with c2 relogin and is
      // left out.
      std::vector<std::string> prompts;
      for (const std::string& line : take()) {
        if (line.rfind("login", 0) == 0 || line.rfind("plan", 0) == 0 || line.rfind("c2 relogin", 0) == 0) {
          prompts.push_back(line);
        }
      }
      // Without the stop the same state does open one: the case tests something.
      EXPECT_EQ(prompts.empty(), stops) << (stops ? "stopped" : "started") << ": " << ::testing::PrintToString(prompts);
      EXPECT_EQ(root->startupDone(), !stops);
      EXPECT_FALSE(stops && (root->loginPromptShown() || root->subscriptionPromptShown()));
      root.reset();
      // The container outlives the root, so a value left in it would still be there in the next
      // round, where the case may want none.
      setSubscription(std::nullopt);
    }
  }
}

TEST_F(Root, UpdatesThatMeetNoConditionOrComeSignedOutLeaveTheReminderFree) {
  make();
  zup::testing::RunTask(root->firstFrame());
  // More than the 95 of 100 that opens a reminder elsewhere, but it comes signed out and is
  // dropped; the sign-in on the next line does not bring it back.
  setSubscription(providers::SubscriptionUsage({.u = 99, .transferEnable = 100}));  // signed out
  signIn(true);
  setSubscription(providers::SubscriptionUsage({.u = 10, .transferEnable = 100}));  // nothing to say
  EXPECT_FALSE(root->subscriptionPromptShown());
  // 72 h and one second is not yet "soon"; 72 h is.
  setSubscription(providers::SubscriptionUsage({.expiredAt = nowS() + 72 * 3600 + 1}));
  EXPECT_FALSE(root->subscriptionPromptShown());
  // 72 h is 259200 s. The fake clock stands still between the two updates, so one second in
  // expiredAt is the whole difference. The subscription with 10 of 100 above did not use up the
  // reminder.
  setSubscription(providers::SubscriptionUsage({.expiredAt = nowS() + 72 * 3600}));
  settle();
  EXPECT_TRUE(root->subscriptionPromptShown());
  auto t = take();
  EXPECT_EQ(std::count(t.begin(), t.end(), "plan appPlanExpiringTitle"), 1) << ::testing::PrintToString(t);
}

TEST_F(Root, AutoUpdateSkipsWhileTheFirstConnectionSyncsButKeepsItsSchedule) {
  signIn(true);  // no subscription yet: syncing
  make();
  zup::testing::RunTask(root->firstFrame());
  take();
  // 1200 s is the whole interval, so the timer fires; the pass finds the stage syncing, calls no
  // controller and arms the timer again.
  clock.advance(milliseconds(1200 * 1000));
  settle();
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(root->autoUpdatePending());

  setSubscription(providers::SubscriptionUsage({.transferEnable = 0}));
  addProfile();  // ready
  take();
  // Counted from the skipped pass: 1199 s is one second short, and the next second completes the
  // 1200.
  clock.advance(milliseconds(1199 * 1000));
  settle();
  EXPECT_TRUE(take().empty());
  clock.advance(milliseconds(1000));
  settle();
  EXPECT_EQ(take(), std::vector<std::string>({"c2 autoUpdateProfiles"}));
  EXPECT_TRUE(root->autoUpdatePending());
}

TEST_F(Root, AnEmptyProfileListOfASignedInUserAsksToSignInAgain) {
  signIn(true);
  make();
  zup::testing::RunTask(root->firstFrame());
  settle();
  struct Case {
    const char* what;
    std::optional<providers::SubscriptionUsage> subscription;
    std::vector<std::string> want;
  };
  // One day ahead: valid, but inside the 72 h of the plan reminder, so a plan line may come with
  // it and is kept out of the comparison below.
  const std::int64_t later = nowS() + 86400;
  // The expired case wants nothing: handleProfileState() neither asks nor resets the prompt then.
  const Case cases[] = {
      {"no subscription", std::nullopt, {"c2 relogin " + l10n::texts().appNoSubscriptionRelogin().toStdString()}},
      {"valid subscription", providers::SubscriptionUsage({.expiredAt = later}),
       {"c2 relogin " + l10n::texts().appNoValidConfigRelogin().toStdString()}},
      {"expired subscription", providers::SubscriptionUsage({.expiredAt = nowS() - 10}), {}},
  };
  for (const auto& c : cases) {
    setSubscription(c.subscription);
    settle();
    take();
    // A new empty list: the profile list notifies on every assignment.
    container->notifier(providers::profilesProvider)->setValue({});
    auto got = take();
    std::erase_if(got, [](const std::string& l) { return l.rfind("plan", 0) == 0 || l.rfind("c2 toPage", 0) == 0; });
    EXPECT_EQ(got, c.want) << c.what;
  }
  addProfile();
  EXPECT_EQ(take(), std::vector<std::string>({"c2 resetRelogin"}));
}

TEST_F(Root, ConnectivityAndLifecycle) {
  make();
  zup::testing::RunTask(root->firstFrame());
  settle();
  take();
  root->connectivityChanged(false);
  root->connectivityChanged(true);
  root->lifecycle("paused");
  root->lifecycle("resumed");
  EXPECT_EQ(take(), std::vector<std::string>({"ops networkChanged", "closeConnections", "c2 updateLocalIp",
                                              "c2 addCheckIpNumDebounce", "ops networkChanged", "c2 updateLocalIp",
                                              "c2 addCheckIpNumDebounce", "ops resume"}));
}

TEST_F(Root, DisposalInOrder) {
  make();
  zup::testing::RunTask(root->firstFrame());
  settle();
  take();
  // The controller comes last: savePreferences and handleExit run only when destroyCore has
  // finished.
  zup::testing::RunTask(root->dispose());
  EXPECT_EQ(take(), std::vector<std::string>({"ops dispose", "links destroyed", "update checks stopped",
                                              "core destroyed", "c2 savePreferences", "c2 handleExit"}));
  EXPECT_FALSE(root->autoUpdatePending());
  // Nothing listens any more.
  signIn(true);
  // With the listeners still there, the sign-in would have left ops loggedIn true and support
  // start.
  EXPECT_TRUE(take().empty());
}

// A controller whose start-up waits for a core that never answers, until the core is
// destroyed under it.
class StalledStartController : public RecordingController {
 public:
  // Copies of the completer share one state, so the copy held by destroyCore can fail the future
  // that init() waits on here.
  StalledStartController(std::vector<std::string>* trace, int id, common::Completer<bool> core)
      : RecordingController(trace, id), trace_(trace), core_(std::move(core)) {}
  QCoro::Task<bool> init() override {
    trace_->push_back("init waits for the core");
    common::Future<bool> linked = core_.future();
    // Throws when the completer is given an error, so the line after it is not written in these
    // cases.
    co_await linked;
    trace_->push_back("init went on");
    co_return true;
  }

 private:
  std::vector<std::string>* trace_;
  common::Completer<bool> core_;
};

TEST_F(Root, AnExitDuringTheStartUpStartsNothingNew) {
  struct Case {
    const char* name;
    bool frameFirst;  // the first frame came before the exit
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The queued start-up runs after the exit began: no controller, no init, no links.
      {"exit before the first frame", false,
       {"ops dispose", "links destroyed", "update checks stopped", "core destroyed", "c1 savePreferences",
        "c1 handleExit"}},
      // The core's end fails the waiting start-up; the links stay closed, no prompt opens.
      {"exit while init waits", true,
       {"init waits for the core", "ops dispose", "links destroyed", "update checks stopped", "core destroyed",
        "c2 savePreferences", "c2 handleExit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Completer<bool> core;
    RootServices s = services();
    s.makeController = [this, core]() -> std::shared_ptr<RootController> {
      return std::make_shared<StalledStartController>(&trace, ++controllers, core);
    };
    s.destroyCore = [this, core]() mutable -> QCoro::Task<void> {
      trace.push_back("core destroyed");
      if (!core.isCompleted()) core.completeError(std::make_exception_ptr(std::runtime_error("the core was stopped")));
      co_return;
    };
    controllers = 0;
    root = std::make_unique<ApplicationRoot>(*container, std::move(s), &clock);
    settle();
    take();
    bool started = false;
    // Sets the flag only after firstFrame() has returned, so the test can tell that the detached
    // start-up came to its end.
    auto run = [](ApplicationRoot* r, bool* done) -> QCoro::Task<void> {
      co_await r->firstFrame();
      *done = true;
    };
    // Runs as far as the wait in init(), so the exit below meets a start-up that is under way.
    if (c.frameFirst) common::runDetached(run(root.get(), &started), "first frame");
    zup::testing::RunTask(root->dispose());
    if (!c.frameFirst) zup::testing::RunTask(root->firstFrame());
    // dispose() may end before the failed start-up does, and the flag is a local of this loop that
    // has to outlive it. Without a first frame the condition holds at once.
    ASSERT_TRUE(testing_support::waitFor([&] { return started || !c.frameFirst; }));
    settle();
    EXPECT_EQ(take(), c.want);
    EXPECT_FALSE(root->startupDone());
    EXPECT_FALSE(root->loginPromptShown());
    EXPECT_EQ(controllers, c.frameFirst ? 2 : 1);
    root.reset();
  }
}

}  // namespace application_root_test
}  // namespace zup::manager

// The sync watcher over the real notifier against the fake panel on the fake clock: goals,
// time-outs, expectations, adoption, polling, the subscription updates with their retries and
// notices, and the sign-out.
#include <gtest/gtest.h>

#include <deque>

#include <QString>
#include <QStringList>

#include "client/common/async.h"
#include "client/l10n/l10n.h"
#include "client/pannel/dedicated/dedicated_sync.h"
#include "client/pannel/dedicated/dedicated_test_support.h"

namespace zup::pannel::dedicated {
namespace {

using pannel::testsupport::Drain;
using std::chrono::seconds;
using testsupport::Jo;
using testsupport::kToken;
using zup::testing::RunTask;

// Answers from a queue (true once it is empty); a held answer waits for the test.
class ScriptedRefresher : public DedicatedSubscriptionRefresher {
 public:
  // Each call is counted before anything else, so a test can wait on `calls` even while the answer
  // is held back. A held call takes nothing from `answers`.
  QCoro::Task<bool> refresh() override {
    ++calls;
    if (hold) {
      held = std::make_shared<common::Completer<bool>>();
      // The future stays in the coroutine's own frame, so this call keeps waiting on its own
      // completer even if `held` is replaced meanwhile.
      common::Future<bool> f = held->future();
      co_return co_await f;
    }
    if (answers.empty()) co_return true;
    const bool answer = answers.front();
    answers.pop_front();
    co_return answer;
  }
  std::deque<bool> answers;
  int calls = 0;
  bool hold = false;
  // Null until a held call has begun; tests wait for it to be set before they complete it.
  std::shared_ptr<common::Completer<bool>> held;
};

class DedicatedSyncTest : public testsupport::DedicatedTest {
 protected:
  void SetUp() override {
    DedicatedTest::SetUp();
    fake_->addOffer(TokyoOffer());
    notifier_ = MakeNotifier();
    refresher_ = std::make_shared<ScriptedRefresher>();
    DedicatedSyncOptions o;
    o.notifier = notifier_.get();
    // Notices are stored as the finished text, so the tests check the message key and the place
    // name together.
    o.notice = [this](DedicatedSyncOutcome outcome, const std::string& label) {
      notices_.push_back(l10n::textOfKey(QString::fromLatin1(noticeKey(outcome)), {QString::fromStdString(label)})
                             .toStdString());
    };
    o.refreshBalance = [this] { ++balanceRefreshes_; };
    o.refresher = refresher_;
    watcher_ = std::make_unique<DedicatedSyncWatcher>(std::move(o));
    // Only the catalogue is loaded here. Each test adds its machines first and then calls Load(),
    // which decides what the watcher knows when a watch begins.
    ASSERT_TRUE(RunTask(notifier_->refreshCatalog()));
  }
  // An ASSERT in a helper returns only from the helper, so after a failed load the test body still
  // runs on.
  void Load() { ASSERT_TRUE(RunTask(notifier_->refreshMachines(true))); }
  bool Watched(std::int64_t id) const { return watcher_->state().goals.count(id) > 0; }
  // Lets the subscription update that an outcome started run its turn.
  void Settle() {
    // The predicate never holds, so the wait always runs its full length. That makes it fit for
    // checking that something did not happen, where there is no condition to wait for.
    panel_->waitFor([&] { return false; }, 60);
  }
  // Writing through this pointer changes the fake panel's record only; the watcher learns of it
  // with the next Load().
  Jo* M(std::int64_t id) { return fake_->machine(id); }

  // Declared before `watcher_` so that it is destroyed after it: the watcher holds a plain pointer
  // to the notifier, which has to outlive it.
  std::unique_ptr<DedicatedNotifier> notifier_;
  std::shared_ptr<ScriptedRefresher> refresher_;
  std::unique_ptr<DedicatedSyncWatcher> watcher_;
  std::vector<std::string> notices_;
  int balanceRefreshes_ = 0;
};

const std::string kReady = "Dedicated node Japan \u00B7 Tokyo is ready and your routes are updated";
const std::string kSyncFailed = "Failed to update routes. Please update the subscription manually on the Profiles page.";

TEST_F(DedicatedSyncTest, BudgetTimeOutIsArmedAgainForANewBudget) {
  fake_->addMachine(kToken, Machine(8, "active"));
  Load();
  // Machine 7 is absent from the loaded list, so its budget is unknown and the default of 30
  // minutes gives a limit of 2400 s.
  watcher_->watch(7, DedicatedSyncGoal::becomeActive());  // not listed yet: 30 × 60 + 600 s
  EXPECT_TRUE(Watched(7));
  clock_.advance(seconds(100));
  fake_->addMachine(kToken, Machine(7, "pending", {{"provisioning_budget_minutes", 45}}));
  Load();  // 45 × 60 + 600 = 3300 s from the watch's start
  // Now 2400 s after the watch began, when the first limit would have run out. The goal survives
  // only because the load at 100 s replaced that timer.
  clock_.advance(seconds(2400 - 100));
  EXPECT_TRUE(Watched(7));
  // This reaches 3299 s, one second short of the new limit. Counting from the load instead of the
  // watch would move the end to 3400 s and fail the check after the next step.
  clock_.advance(seconds(899));
  EXPECT_TRUE(Watched(7));
  clock_.advance(seconds(1));
  EXPECT_FALSE(Watched(7));
  EXPECT_TRUE(notices_.empty());
  // Timed out: not adopted again until someone watches it.
  watcher_->start();
  // Machine 7 is still pending and the watcher is started, so this load would adopt it, had its
  // time-out not marked it as dismissed.
  Load();
  watcher_->watchProvisioning(*notifier_->state().machines.data());
  EXPECT_FALSE(Watched(7));
  // An explicit watch overrides the dismissal, which holds back adoption only.
  watcher_->watch(7, DedicatedSyncGoal::becomeActive());
  EXPECT_TRUE(Watched(7));
}

TEST_F(DedicatedSyncTest, MissingAtWatchTimeIsNotFailure) {
  fake_->addMachine(kToken, Machine(8, "active"));
  Load();
  // The list at hand was loaded before the watch, so a machine missing from it may simply be too
  // new. Only a later list can prove it gone.
  watcher_->watch(9, DedicatedSyncGoal::becomeActive());
  EXPECT_TRUE(Watched(9));
  EXPECT_TRUE(notices_.empty());
  Load();  // missing from a list loaded after the watch: refunded before it ran
  EXPECT_FALSE(Watched(9));
  // The two spaces are expected: machine 9 was never listed, so its place name is empty.
  EXPECT_EQ(notices_, (std::vector<std::string>{
                          "Dedicated node  failed to set up. The full amount is being returned to your balance."}));
  EXPECT_EQ(balanceRefreshes_, 1);

  // Seen and then missing: the notice names its place.
  notices_.clear();
  fake_->addMachine(kToken, Machine(10, "provisioning"));
  Load();
  watcher_->watch(10, DedicatedSyncGoal::becomeActive());
  // The machine is no longer in the list when the failure is found, so its label has to come from
  // what the watcher remembered earlier.
  fake_->removeMachine(10);
  Load();
  EXPECT_EQ(notices_, (std::vector<std::string>{"Dedicated node Japan \u00B7 Tokyo failed to set up. The full amount is "
                                                "being returned to your balance."}));
  // Gone: the refund's machine leaving the list is its outcome.
  notices_.clear();
  watcher_->watch(8, DedicatedSyncGoal::gone());
  Load();
  EXPECT_TRUE(Watched(8));
  fake_->removeMachine(8);
  Load();
  EXPECT_FALSE(Watched(8));
  // This notice needs a wait because it follows the subscription update, while the failure notices
  // above are there as soon as the load ends.
  ASSERT_TRUE(panel_->waitFor([&] { return notices_.size() == 1; }));
  EXPECT_EQ(notices_[0], "Dedicated node refunded and its route removed");
}

TEST_F(DedicatedSyncTest, IpChangedNeedsANewerChangeTime) {
  fake_->addMachine(kToken, Machine(7, "active", {{"ip_changed_at", 1000}}));
  Load();
  // The change time must be greater than the one given: 1000 against 1000 leaves the goal open,
  // and 1001 meets it.
  watcher_->watch(7, DedicatedSyncGoal::ipChanged(1000));
  Load();
  EXPECT_TRUE(Watched(7));
  (*M(7))["ip_changed_at"] = 1001;
  Load();
  EXPECT_FALSE(Watched(7));
  ASSERT_TRUE(panel_->waitFor([&] { return notices_.size() == 1; }));
  EXPECT_EQ(notices_[0], "The IP of Japan \u00B7 Tokyo has changed and your routes are updated");
  EXPECT_EQ(refresher_->calls, 1);
  // Without an earlier time any present time of a running machine meets it, at once.
  watcher_->watch(7, DedicatedSyncGoal::ipChanged(std::nullopt));
  // No load comes between: watch() checks the goal against the list already held.
  EXPECT_FALSE(Watched(7));
  ASSERT_TRUE(panel_->waitFor([&] { return notices_.size() == 2; }));
  // An IP change whose machine left the list ends without a word.
  watcher_->watch(7, DedicatedSyncGoal::ipChanged(1001));
  fake_->removeMachine(7);
  Load();
  EXPECT_FALSE(Watched(7));
  Settle();
  EXPECT_EQ(notices_.size(), 2u);
}

TEST_F(DedicatedSyncTest, PollsByWhatIsWatched) {
  fake_->addMachine(kToken, Machine(7, "failed"));
  fake_->addMachine(kToken, Machine(8, "active"));
  Load();
  watcher_->watch(7, DedicatedSyncGoal::awaitReclaim());
  EXPECT_EQ(watcher_->pollInterval(), std::nullopt);  // not started
  watcher_->start();
  EXPECT_EQ(watcher_->pollInterval(), seconds(60));
  EXPECT_EQ(notifier_->currentInterval(), seconds(60));
  // The shortest interval needed wins: machine 7 alone asks for 60 s, but a `gone` goal asks for
  // 20 s, so the whole list is polled every 20 s.
  watcher_->watch(8, DedicatedSyncGoal::gone());
  EXPECT_EQ(watcher_->pollInterval(), seconds(20));
  EXPECT_EQ(notifier_->currentInterval(), seconds(20));
  // A second watch of the same machine replaces its goal, so nothing needs the 20 s pace any more.
  watcher_->watch(8, DedicatedSyncGoal::awaitReclaim());
  EXPECT_EQ(watcher_->pollInterval(), seconds(60));
  // Both listed machines are known, so the expectation stays unmatched and, like an active goal,
  // asks for 20 s.
  watcher_->watchForNewMachine({7, 8});
  EXPECT_EQ(watcher_->pollInterval(), seconds(20));
  // Stopping gives up the polling but keeps the goals and the expectation, as the restart below
  // shows.
  watcher_->stop();
  EXPECT_EQ(watcher_->pollInterval(), std::nullopt);
  EXPECT_FALSE(notifier_->hasPollTimer());
  // The expectation drops silently after 40 minutes; the reclaim watches stay.
  watcher_->start();
  clock_.advance(std::chrono::minutes(40));
  ASSERT_TRUE(panel_->waitFor([&] { return watcher_->state().pendingNewMachines == 0; }));
  EXPECT_EQ(watcher_->pollInterval(), seconds(60));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(DedicatedSyncTest, ExpectationsTakeOneMachineEach) {
  fake_->addMachine(kToken, Machine(7, "active"));
  Load();
  watcher_->watchForNewMachine({7});
  // Both expectations know only machine 7, so machine 9 would suit either. It must settle one of
  // them, or two paid orders would be matched to one machine.
  watcher_->watchForNewMachine({7});
  EXPECT_EQ(watcher_->state().pendingNewMachines, 2);
  fake_->addMachine(kToken, Machine(9, "pending"));
  Load();
  EXPECT_EQ(watcher_->state().pendingNewMachines, 1);
  EXPECT_TRUE(Watched(9));
  Load();
  EXPECT_EQ(watcher_->state().pendingNewMachines, 1);  // 9 is claimed
  fake_->addMachine(kToken, Machine(10, "provisioning"));
  Load();
  EXPECT_EQ(watcher_->state().pendingNewMachines, 0);
  EXPECT_TRUE(Watched(10));
  // A watched machine that fails waits for its reclaim, which refreshes the balance.
  (*M(9))["status"] = "failed";
  Load();
  // The goal is replaced rather than dropped, so the machine stays watched until it leaves the
  // list. The balance is refreshed at the failure and again at the reclaim.
  EXPECT_EQ(watcher_->state().goals.at(9).kind, DedicatedSyncGoal::Kind::awaitReclaim);
  EXPECT_EQ(balanceRefreshes_, 1);
  ASSERT_EQ(notices_.size(), 1u);
  fake_->removeMachine(9);
  Load();
  EXPECT_FALSE(Watched(9));
  EXPECT_EQ(balanceRefreshes_, 2);
}

TEST_F(DedicatedSyncTest, AdoptsMachinesInTransitionWhileStarted) {
  fake_->addMachine(kToken, Machine(7, "pending"));
  fake_->addMachine(kToken, Machine(8, "failed"));
  fake_->addMachine(kToken, Machine(9, "active"));
  Load();
  EXPECT_TRUE(watcher_->state().goals.empty());  // not started
  // Adoption needs a started watcher: the same three machines were loaded before this without a
  // goal being set.
  watcher_->start();
  Load();
  EXPECT_EQ(watcher_->state().goals.at(7).kind, DedicatedSyncGoal::Kind::becomeActive);
  EXPECT_EQ(watcher_->state().goals.at(8).kind, DedicatedSyncGoal::Kind::awaitReclaim);
  EXPECT_FALSE(Watched(9));
}

TEST_F(DedicatedSyncTest, FourFailedUpdatesHoldTheNotice) {
  fake_->addMachine(kToken, Machine(7, "provisioning"));
  fake_->addMachine(kToken, Machine(8, "provisioning"));
  Load();
  watcher_->watch(7, DedicatedSyncGoal::becomeActive());
  // One answer for the first attempt and one for each of the three retries. The queue is then
  // empty, so the later update for machine 8 succeeds.
  refresher_->answers = {false, false, false, false};
  (*M(7))["status"] = "active";
  Load();
  ASSERT_TRUE(panel_->waitFor([&] { return refresher_->calls == 1; }));
  for (int wait : {30, 60, 120}) {
    // The failed answer has to be handled before the clock moves, since only then is the next
    // retry's timer armed.
    Settle();
    const int before = refresher_->calls;
    // One second before the delay ends nothing may be asked; the next second must bring exactly
    // one more call. The delays run one after another, 210 s in all.
    clock_.advance(seconds(wait - 1));
    Settle();
    EXPECT_EQ(refresher_->calls, before) << wait;
    clock_.advance(seconds(1));
    ASSERT_TRUE(panel_->waitFor([&] { return refresher_->calls == before + 1; })) << wait;
  }
  ASSERT_TRUE(panel_->waitFor([&] { return !notices_.empty(); }));
  EXPECT_EQ(notices_, (std::vector<std::string>{kSyncFailed}));
  ASSERT_EQ(watcher_->state().syncFailures.size(), 1u);
  EXPECT_EQ(watcher_->state().syncFailures[0].first, 7);
  EXPECT_FALSE(watcher_->hasRefreshJob(7));

  // The next machine's successful update announces its own outcome, then the held one.
  watcher_->watch(8, DedicatedSyncGoal::becomeActive());
  (*M(8))["status"] = "active";
  Load();
  // Three notices in total: the earlier failure, then machine 8's own, then the one held for
  // machine 7. The last two read the same because both machines carry the same place name.
  ASSERT_TRUE(panel_->waitFor([&] { return notices_.size() == 3; }));
  EXPECT_EQ(notices_[1], kReady);
  EXPECT_EQ(notices_[2], kReady);
  EXPECT_TRUE(watcher_->state().syncFailures.empty());
}

TEST_F(DedicatedSyncTest, RetryFailedSync) {
  fake_->addMachine(kToken, Machine(7, "active"));
  Load();
  RunTask(watcher_->retryFailedSync());  // nothing held: nothing asked
  EXPECT_EQ(refresher_->calls, 0);
  // Four answers serve the automatic attempts and the fifth the first manual retry. The second
  // manual retry finds the queue empty and so succeeds.
  refresher_->answers = {false, false, false, false, false};
  watcher_->watch(7, DedicatedSyncGoal::becomeActive());
  ASSERT_TRUE(panel_->waitFor([&] { return refresher_->calls == 1; }));
  for (int wait : {30, 60, 120}) {
    Settle();
    clock_.advance(seconds(wait));
  }
  ASSERT_TRUE(panel_->waitFor([&] { return watcher_->state().syncFailures.size() == 1; }));
  RunTask(watcher_->retryFailedSync());
  // A manual retry that fails announces the failure again and keeps the single held entry, so it
  // can be tried once more.
  EXPECT_EQ(notices_, (std::vector<std::string>{kSyncFailed, kSyncFailed}));
  EXPECT_EQ(watcher_->state().syncFailures.size(), 1u);
  RunTask(watcher_->retryFailedSync());
  EXPECT_EQ(notices_, (std::vector<std::string>{kSyncFailed, kSyncFailed, kReady}));
  EXPECT_TRUE(watcher_->state().syncFailures.empty());
}

TEST_F(DedicatedSyncTest, SignOutCancelsRetries) {
  fake_->addMachine(kToken, Machine(7, "provisioning"));
  Load();
  watcher_->start();
  watcher_->watch(7, DedicatedSyncGoal::becomeActive());
  // Only the first attempt fails. A retry that slipped through would succeed and show a notice, so
  // the checks below would catch it.
  refresher_->answers = {false};
  (*M(7))["status"] = "active";
  Load();
  ASSERT_TRUE(panel_->waitFor([&] { return refresher_->calls == 1; }));
  Settle();
  ASSERT_TRUE(watcher_->hasRefreshJob(7));
  // Sign-out while the retry waits: no update and no notice follow.
  notifier_->reset();
  watcher_->reset();
  EXPECT_FALSE(watcher_->hasRefreshJob(7));
  EXPECT_EQ(watcher_->pollInterval(), std::nullopt);
  EXPECT_FALSE(notifier_->hasPollTimer());
  // Longer than the three retry delays together (30 + 60 + 120 = 210 s), so no retry could still
  // be pending.
  clock_.advance(seconds(300));
  Settle();
  EXPECT_EQ(refresher_->calls, 1);
  EXPECT_TRUE(notices_.empty());

  // Sign-out while an update runs: it ends without a notice.
  Load();
  watcher_->watch(7, DedicatedSyncGoal::becomeActive());
  // Set after watch(), so the test relies on the update calling refresh() only once the event loop
  // runs, which happens in the wait below.
  refresher_->hold = true;
  ASSERT_TRUE(panel_->waitFor([&] { return refresher_->held != nullptr; }));
  watcher_->reset();
  // The update resumes after the reset with a success. Its epoch is out of date by then, so it
  // must end without touching the cleared state.
  refresher_->held->complete(true);
  Settle();
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(watcher_->state().goals.empty());
}

}  // namespace
}  // namespace zup::pannel::dedicated

/*
 * Checks how the first-connect state follows from sign-in, subscription, profiles and the recorded
 * failure, and which start button variant a state gives. The first two tests are tables over the
 * derivation and the variant. The others use a fixture with a live notifier in a container: they
 * sign in, retry against fake services and change profiles, while a listener collects the variant
 * key of the states it is told about.
 */
#include "client/providers/first_connect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/manager/manager_test_support.h"
#include "client/providers/settings_notifiers.h"
#include "client/testing/run_task.h"

namespace zup::providers {
namespace first_connect_test {

using Kind = FirstConnectErrorKind;
using Stage = FirstConnectStage;

// Signed out outranks a usable plan with a profile, and a profile outranks a lapsed plan. With no
// profile, an unusable plan hides the recorded failure: the lapsed row goes in with
// networkTransient and 4 failures and comes out as subscriptionInvalid with a count of 0 and no
// error.
TEST(FirstConnect, DeriveRowsInOrder) {
  const std::int64_t now = 1'700'000'000'000;
  // Zero in transferEnable and expiredAt sets no limit, so this plan is usable although something
  // was used.
  const SubscriptionUsage usable({.u = 1, .transferEnable = 0, .expiredAt = 0});
  // expiredAt is in seconds while now is in milliseconds: 1,700,000,000,000 / 1000 - 1 =
  // 1,699,999,999, one second in the past.
  const SubscriptionUsage lapsed({.expiredAt = now / 1000 - 1});
  // Use of 10 equals the allowance of 10, and equality already makes the plan unusable.
  const SubscriptionUsage exhausted({.u = 10, .d = 0, .transferEnable = 10});
  struct Case {
    const char* what;
    bool signedIn;
    std::optional<SubscriptionUsage> sub;
    bool profiles;
    // recorded and count are the failure remembered from before and go into derive; the fields
    // from stage on are what must come out.
    Kind recorded;
    std::int64_t count;
    Stage stage;
    std::optional<SyncPhase> phase;
    Kind kind;
    bool hasError;
    std::int64_t failureCount;
    const char* key;
  };
  const Case cases[] = {
      {"signed out keeps the kind", false, usable, true, Kind::authInvalid, 3, Stage::unauthenticated, std::nullopt,
       Kind::authInvalid, false, 0, "login"},
      {"no subscription, no failure", true, std::nullopt, false, Kind::none, 0, Stage::syncing,
       SyncPhase::subscription, Kind::none, false, 0, "prog-subscription"},
      {"no subscription, failed", true, std::nullopt, false, Kind::profileMalformed, 2, Stage::syncing,
       SyncPhase::subscription, Kind::profileMalformed, true, 2, "err-profileMalformed-2"},
      {"usable, no profiles", true, usable, false, Kind::none, 0, Stage::syncing, SyncPhase::profile, Kind::none, false,
       0, "prog-profile"},
      {"usable, no profiles, failed", true, usable, false, Kind::networkTransient, 1, Stage::syncing,
       SyncPhase::profile, Kind::networkTransient, true, 1, "err-networkTransient-1"},
      {"lapsed, no profiles, whatever failed", true, lapsed, false, Kind::networkTransient, 4, Stage::syncing,
       SyncPhase::profile, Kind::subscriptionInvalid, false, 0, "sub-invalid"},
      {"exhausted, no profiles", true, exhausted, false, Kind::none, 0, Stage::syncing, SyncPhase::profile,
       Kind::subscriptionInvalid, false, 0, "sub-invalid"},
      {"a profile and a lapsed plan", true, lapsed, true, Kind::authInvalid, 5, Stage::ready, std::nullopt, Kind::none,
       false, 0, "ready-false"},
  };
  for (const auto& c : cases) {
    const auto s = FirstConnectNotifier::derive(c.signedIn, c.sub, c.profiles, now, c.recorded, c.count);
    EXPECT_EQ(s.stage(), c.stage) << c.what;
    EXPECT_EQ(s.phase(), c.phase) << c.what;
    EXPECT_EQ(s.errorKind(), c.kind) << c.what;
    EXPECT_EQ(s.hasError(), c.hasError) << c.what;
    EXPECT_EQ(s.failureCount(), c.failureCount) << c.what;
    // The second argument says whether the core runs, which is why the ready row expects the key
    // ready-false.
    EXPECT_EQ(startButtonVariant(s, false).key, c.key) << c.what;
  }
}

// Both login rows share the key login although their texts differ, whereas an error's key is made
// of its kind and count, as in err-authInvalid-7.
TEST(FirstConnect, StartButtonTexts) {
  struct Case {
    FirstConnectState::Fields fields;
    bool running;
    StartButtonVariant::Kind kind;
    std::string key;
    std::string text;
  };
  using V = StartButtonVariant::Kind;
  // The last row has no phase while syncing: the key becomes prog-null and the text falls back to
  // that of the subscription phase.
  const Case cases[] = {
      {{Stage::ready, std::nullopt, Kind::none, false, 0}, true, V::startStop, "ready-true", "stop"},
      {{Stage::unauthenticated, std::nullopt, Kind::authInvalid, false, 0}, false, V::login, "login",
       "startButtonAuthExpired"},
      {{Stage::unauthenticated, std::nullopt, Kind::none, false, 0}, false, V::login, "login",
       "startButtonLoginToConnect"},
      {{Stage::syncing, SyncPhase::profile, Kind::subscriptionInvalid, false, 0}, false, V::subscriptionInvalid,
       "sub-invalid", "startButtonSubscriptionExpired"},
      {{Stage::syncing, SyncPhase::subscription, Kind::authInvalid, true, 7}, false, V::error, "err-authInvalid-7",
       "startButtonErrorAuthShort"},
      {{Stage::syncing, SyncPhase::profile, Kind::networkTransient, true, 1}, false, V::error,
       "err-networkTransient-1", "startButtonErrorNetwork"},
      {{Stage::syncing, std::nullopt, Kind::none, false, 0}, false, V::progress, "prog-null",
       "startButtonSyncingSubscription"},
  };
  for (const auto& c : cases) {
    const auto v = startButtonVariant(FirstConnectState(c.fields), c.running);
    EXPECT_EQ(v.kind, c.kind) << c.key;
    EXPECT_EQ(v.key, c.key);
    EXPECT_EQ(v.textKey, c.text) << c.key;
    // Ties the semantics key to the error variant in both directions: filled for an error, empty
    // for the other kinds.
    EXPECT_EQ(v.semanticsKey.empty(), c.kind != V::error) << c.key;
  }
}

// Listens to the state from construction on, so keys holds the sequence of button variants and not
// just the last one. Tests clear it after signing in when they want to compare the exact sequence.
class FirstConnectFlow : public ::testing::Test, public manager::testing_support::RootStore {
 public:
  FirstConnectFlow() {
    keep = container->listen(firstConnectStateProvider, [this](const auto&, const FirstConnectState& s) {
      keys.push_back(startButtonVariant(s, false).key);
    });
    notifier = container->notifier(firstConnectStateProvider);
  }
  ~FirstConnectFlow() override {
    // Closed first because the callback writes to keys, and members are destroyed in reverse
    // order, so keys would otherwise go before the subscription. Both lines run ahead of the
    // RootStore base, which frees the container.
    keep.close();
    notifier.reset();
  }
  FirstConnectState state() { return container->read(firstConnectStateProvider); }
  void signIn() { global.loginState().set(true); }
  void setSubscription(std::optional<SubscriptionUsage> s) {
    container->notifier(subscriptionUsageProvider)->set(std::move(s));
  }

  Subscription keep;
  std::shared_ptr<FirstConnectNotifier> notifier;
  std::vector<std::string> keys;
};

TEST_F(FirstConnectFlow, TwoQuickRetriesMakeOneFetchAndAMalformedAnswerCountsUp) {
  signIn();
  int fetches = 0;
  // Keeps the fetch open until the test completes it, so that the second retry falls within the
  // first.
  common::Completer<SubscriptionFetchOutcome> answer;
  notifier->setServices({.fetchSubscription = [&]() -> QCoro::Task<SubscriptionFetchOutcome> {
                           ++fetches;
                           co_return co_await answer.future();
                         },
                         .addProfileFromSubscription = {}});
  // Drops the key that signing in produced.
  keys.clear();
  // A retry runs up to its first wait when called, so the fetch has begun before the task is
  // awaited. The second call finds the first still running and starts no fetch of its own.
  auto first = notifier->retry();
  auto second = notifier->retry();
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(notifier->retryRunning());
  answer.complete(SubscriptionFetchOutcome::malformed);
  zup::testing::RunTask(std::move(first));
  // The second task must finish as well, and without fetching after the first one is done.
  zup::testing::RunTask(std::move(second));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(state().errorKind(), Kind::profileMalformed);
  EXPECT_EQ(startButtonVariant(state(), false).textKey, "startButtonErrorProfile");
  // The progress variant shows while the retry runs, then the error.
  EXPECT_EQ(keys, std::vector<std::string>({"prog-subscription", "err-profileMalformed-1"}));

  // The next failure of the same kind is a new variant.
  common::Completer<SubscriptionFetchOutcome> again;
  // The service holds answer by reference, so this assignment makes the next fetch wait on again.
  // Copies of a completer share their state, which is why completing again ends that fetch.
  answer = again;
  auto third = notifier->retry();
  again.complete(SubscriptionFetchOutcome::malformed);
  zup::testing::RunTask(std::move(third));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(startButtonVariant(state(), false).key, "err-profileMalformed-2");
}

TEST_F(FirstConnectFlow, FetchOutcomesAndTheReadyStateClearingTheRecord) {
  signIn();
  // Read by the service when it is called, so the loop picks the outcome by setting it before the
  // retry.
  SubscriptionFetchOutcome next = SubscriptionFetchOutcome::transient;
  notifier->setServices({.fetchSubscription = [&]() -> QCoro::Task<SubscriptionFetchOutcome> { co_return next; },
                         .addProfileFromSubscription = {}});
  struct Case { SubscriptionFetchOutcome outcome; Kind kind; std::int64_t count; };
  // The count runs on across different kinds: transient makes it 1, authInvalid 2. A success
  // clears the kind but leaves the count at 2.
  const Case cases[] = {{SubscriptionFetchOutcome::transient, Kind::networkTransient, 1},
                        {SubscriptionFetchOutcome::authInvalid, Kind::authInvalid, 2},
                        {SubscriptionFetchOutcome::success, Kind::none, 2}};
  for (const auto& c : cases) {
    next = c.outcome;
    zup::testing::RunTask(notifier->retry());
    EXPECT_EQ(state().errorKind(), c.kind) << enums::Name(c.kind);
    EXPECT_EQ(state().failureCount(), c.count) << enums::Name(c.kind);
  }
  // A profile makes the user ready and clears the record; deleting it syncs again, clean.
  setSubscription(SubscriptionUsage({.transferEnable = 0}));
  container->notifier(profilesProvider)->setProfile(models::Profile({.id = "p"}));
  EXPECT_EQ(state().stage(), Stage::ready);
  // Only after this deletion do the checks show that the record is gone: a ready state reports a
  // count of 0 whatever is recorded, but a syncing one would bring back the old 2.
  container->notifier(profilesProvider)->deleteProfileById("p");
  EXPECT_EQ(state().stage(), Stage::syncing);
  EXPECT_EQ(state().phase(), SyncPhase::profile);
  EXPECT_EQ(state().failureCount(), 0);
  EXPECT_FALSE(state().hasError());
}

TEST_F(FirstConnectFlow, ProfileRetryAddsOnlyForAUsableSubscriptionAndRetryIsIdleOutsideSyncing) {
  int fetches = 0, adds = 0;
  bool addResult = false;
  notifier->setServices({.fetchSubscription = [&]() -> QCoro::Task<SubscriptionFetchOutcome> {
                           ++fetches;
                           co_return SubscriptionFetchOutcome::success;
                         },
                         .addProfileFromSubscription = [&]() -> QCoro::Task<bool> {
                           ++adds;
                           co_return addResult;
                         }});
  zup::testing::RunTask(notifier->retry());  // signed out: nothing
  signIn();
  // The clock gives milliseconds and expiredAt takes seconds, so this plan ended 5 seconds before
  // the fake clock's present.
  setSubscription(SubscriptionUsage({.expiredAt = clock.now().millisecondsSinceEpoch() / 1000 - 5}));
  EXPECT_EQ(startButtonVariant(state(), false).key, "sub-invalid");
  zup::testing::RunTask(notifier->retry());  // lapsed: nothing fetched
  EXPECT_EQ(fetches + adds, 0);

  // No expiry makes the plan usable, and with a subscription but no profile the retry goes to the
  // add and skips the fetch.
  setSubscription(SubscriptionUsage({.expiredAt = 0}));
  zup::testing::RunTask(notifier->retry());
  EXPECT_EQ(adds, 1);
  EXPECT_EQ(state().errorKind(), Kind::networkTransient);  // the add failed
  // A failure reported from outside joins the same record: the failed add counted 1, this makes 2.
  notifier->reportProfileFetchFailure();
  EXPECT_EQ(state().failureCount(), 2);

  container->notifier(profilesProvider)->setProfile(models::Profile({.id = "p"}));
  zup::testing::RunTask(notifier->retry());  // ready: nothing
  // Still the single add from before; the retry in the ready state called neither service.
  EXPECT_EQ(fetches + adds, 1);
}

TEST_F(FirstConnectFlow, EveryDerivationNotifies) {
  signIn();
  keys.clear();
  container->notifier(profilesProvider)->setValue({});  // same facts, a new derivation
  container->notifier(profilesProvider)->setValue({});
  // Two equal keys show that listeners are told even if the new state matches the old one.
  // Dropping equal states would leave this list empty.
  EXPECT_EQ(keys, std::vector<std::string>({"prog-subscription", "prog-subscription"}));
}

}  // namespace first_connect_test
}  // namespace zup::providers

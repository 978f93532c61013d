/*
 * Turns the sign-in flag, the subscription, the profile list and a failure record into one
 * FirstConnectState, then maps that state to what the start button shows. build listens to the
 * three providers; a change in one of them, like a recorded failure, leads to rederive, which
 * reads the inputs afresh and sets a new state. The failure record (errorKind_ and failureCount_)
 * lives in the notifier and outlasts single derivations. retry takes the step from the current
 * phase, and doRetry runs it and puts a failure back into the record.
 */
#include "client/providers/first_connect.h"

#include <exception>

#include "client/common/clock.h"
#include "client/providers/settings_notifiers.h"
#include "client/l10n/text_keys.h"

namespace zup::providers {

std::string FirstConnectState::toString() const {
  std::string out = "FirstConnectState(stage: " + std::string(enums::Name(stage())) + ", phase: ";
  out += phase() ? std::string(enums::Name(*phase())) : "null";
  out += ", errorKind: " + std::string(enums::Name(errorKind()));
  out += std::string(", hasError: ") + (hasError() ? "true" : "false");
  out += ", failureCount: " + std::to_string(failureCount()) + ")";
  return out;
}

FirstConnectState FirstConnectNotifier::derive(bool signedIn, const std::optional<SubscriptionUsage>& subscription,
                                               bool hasProfiles, std::int64_t nowMs, FirstConnectErrorKind errorKind,
                                               std::int64_t failureCount) {
  using Stage = FirstConnectStage;
  using Kind = FirstConnectErrorKind;
  auto make = [](Stage stage, std::optional<SyncPhase> phase, Kind kind, bool hasError, std::int64_t count) {
    return FirstConnectState(FirstConnectState::Fields{stage, phase, kind, hasError, count});
  };
  const bool failed = errorKind != Kind::none;
  // The kind survives sign-out although hasError and the count do not: startButtonVariant needs
  // authInvalid here to choose the expired-login text.
  if (!signedIn) return make(Stage::unauthenticated, std::nullopt, errorKind, false, 0);
  if (!subscription) return make(Stage::syncing, SyncPhase::subscription, errorKind, failed, failureCount);
  if (!hasProfiles) {
    // An unusable subscription hides the recorded failure, and it is no failed attempt, so
    // hasError stays false and the count 0. The test applies only without profiles; with one in
    // the list the state is ready regardless.
    if (!isSubscriptionUsable(*subscription, nowMs)) {
      return make(Stage::syncing, SyncPhase::profile, Kind::subscriptionInvalid, false, 0);
    }
    return make(Stage::syncing, SyncPhase::profile, errorKind, failed, failureCount);
  }
  return make(Stage::ready, std::nullopt, Kind::none, false, 0);
}

FirstConnectState FirstConnectNotifier::deriveNow() {
  Container& c = container();
  const bool signedIn = c.read(signedInProvider);
  const auto subscription = c.read(subscriptionUsageProvider);
  const bool hasProfiles = !c.read(profilesProvider).empty();
  FirstConnectState next = derive(signedIn, subscription, hasProfiles, c.clock().now().millisecondsSinceEpoch(),
                                  errorKind_, failureCount_);
  // Reaching ready is the one success that clears the failure record.
  if (next.stage() == FirstConnectStage::ready) {
    errorKind_ = FirstConnectErrorKind::none;
    failureCount_ = 0;
  }
  return next;
}

FirstConnectState FirstConnectNotifier::build() {
  Container& c = container();
  // The callback ignores the values it is handed, because deriveNow reads all three providers
  // again.
  auto again = [this](const auto&, const auto&) { rederive(); };
  signedIn_ = c.listen(signedInProvider, again);
  subscription_ = c.listen(subscriptionUsageProvider, again);
  profiles_ = c.listen(profilesProvider, again);
  return deriveNow();
}

void FirstConnectNotifier::recordFailure(FirstConnectErrorKind kind) {
  errorKind_ = kind;
  // The count drops to 0 only when deriveNow reaches ready, so two failures with a retry between
  // them count 1, then 2.
  ++failureCount_;
}

void FirstConnectNotifier::reportProfileFetchFailure() {
  recordFailure(FirstConnectErrorKind::networkTransient);
  rederive();
}

QCoro::Task<void> FirstConnectNotifier::retry() {
  // Keeps the notifier alive across the suspensions below, after which its members are still used.
  auto self = shared_from_this();
  if (disposed() || state().stage() != FirstConnectStage::syncing) co_return;
  if (retryInFlight_) {
    // Copied out of the member, because the running retry resets retryInFlight_ while this caller
    // is still waiting.
    common::Future<bool> running = *retryInFlight_;
    co_await running;
    co_return;
  }
  // Copied before rederive replaces the state it comes from; it also fixes which step doRetry
  // runs.
  const std::optional<SyncPhase> phase = state().phase();
  if (!phase) co_return;
  // With the kind cleared, the button shows progress during the attempt. The count stays, so a new
  // failure gets a higher number.
  errorKind_ = FirstConnectErrorKind::none;
  rederive();
  common::Completer<bool> done;
  retryInFlight_ = done.future();
  co_await doRetry(*phase);
  // Reset comes before complete, so a joined caller that resumes finds no retry running and may
  // start another.
  retryInFlight_.reset();
  done.complete(true);
}

QCoro::Task<void> FirstConnectNotifier::doRetry(SyncPhase phase) {
  try {
    if (phase == SyncPhase::profile) {
      const auto subscription = container().read(subscriptionUsageProvider);
      // There is nothing usable to add a profile from, so deriving again shows the present state
      // without counting a failure.
      if (!subscription || !isSubscriptionUsable(*subscription, container().clock().now().millisecondsSinceEpoch())) {
        rederive();
        co_return;
      }
      // An unset service throws into the catch below and is recorded as networkTransient, like a
      // call that threw.
      if (!services_.addProfileFromSubscription) throw std::runtime_error("adding the subscription profile is not available");
      const bool added = co_await services_.addProfileFromSubscription();
      if (!added) {
        recordFailure(FirstConnectErrorKind::networkTransient);
        rederive();
      }
      // Success needs no rederive here: the profile list listener set up in build does it when the
      // list changes.
      co_return;
    }
    if (!services_.fetchSubscription) throw std::runtime_error("the subscription fetch is not available");
    const SubscriptionFetchOutcome outcome = co_await services_.fetchSubscription();
    applyFetchResult(outcome);
  } catch (const std::exception&) {
    recordFailure(FirstConnectErrorKind::networkTransient);
    rederive();
  }
}

void FirstConnectNotifier::applyFetchResult(SubscriptionFetchOutcome outcome) {
  switch (outcome) {
    case SubscriptionFetchOutcome::success:
      // Only the kind is cleared; the flow may still fail in the profile phase, and the count runs
      // on until ready.
      errorKind_ = FirstConnectErrorKind::none;
      break;
    case SubscriptionFetchOutcome::authInvalid:
      recordFailure(FirstConnectErrorKind::authInvalid);
      break;
    case SubscriptionFetchOutcome::transient:
      recordFailure(FirstConnectErrorKind::networkTransient);
      break;
    case SubscriptionFetchOutcome::malformed:
      recordFailure(FirstConnectErrorKind::profileMalformed);
      break;
  }
  rederive();
}

namespace {

const char* firstConnectErrorShortKey(FirstConnectErrorKind kind) {
  switch (kind) {
    case FirstConnectErrorKind::authInvalid:
      return l10n::key::startButtonErrorAuthShort;
    case FirstConnectErrorKind::subscriptionInvalid:
      return l10n::key::startButtonErrorSubscriptionShort;
    case FirstConnectErrorKind::profileMalformed:
      return l10n::key::startButtonErrorProfile;
    case FirstConnectErrorKind::networkTransient:
    case FirstConnectErrorKind::none:
      break;
  }
  // Shared by networkTransient and by none, though startButtonVariant does not ask for a text when
  // the kind is none.
  return l10n::key::startButtonErrorNetwork;
}

}  // namespace

StartButtonVariant startButtonVariant(const FirstConnectState& state, bool running) {
  using Kind = StartButtonVariant::Kind;
  if (state.stage() == FirstConnectStage::ready) {
    return {Kind::startStop, std::string("ready-") + (running ? "true" : "false"), running ? l10n::key::stop : l10n::key::start, ""};
  }
  if (state.stage() == FirstConnectStage::unauthenticated) {
    return {Kind::login, "login",
            state.errorKind() == FirstConnectErrorKind::authInvalid ? l10n::key::startButtonAuthExpired : l10n::key::startButtonLoginToConnect,
            ""};
  }
  if (state.errorKind() == FirstConnectErrorKind::subscriptionInvalid) {
    return {Kind::subscriptionInvalid, "sub-invalid", l10n::key::startButtonSubscriptionExpired, ""};
  }
  if (state.errorKind() != FirstConnectErrorKind::none && state.hasError()) {
    // The count is part of the key so that a repeated failure of the same kind still changes it:
    // "err-networkTransient-1" becomes "err-networkTransient-2".
    return {Kind::error,
            "err-" + std::string(enums::Name(state.errorKind())) + "-" + std::to_string(state.failureCount()),
            firstConnectErrorShortKey(state.errorKind()), l10n::key::startButtonErrorSemantics};
  }
  // An absent phase compares unequal to profile, so it gets the subscription text.
  const bool profilePhase = state.phase() == SyncPhase::profile;
  return {Kind::progress, "prog-" + (state.phase() ? std::string(enums::Name(*state.phase())) : std::string("null")),
          profilePhase ? l10n::key::startButtonSyncingProfile : l10n::key::startButtonSyncingSubscription, ""};
}

}  // namespace zup::providers

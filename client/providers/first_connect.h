// The first-connect flow: from the sign-in state, the subscription and the profile list
// (plus the last recorded failure) one state that the dashboard's start button shows and
// that gates the network switches and the profile auto-update; `retry` redoes the failed
// step, one retry at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/enum/enum_traits.h"
#include "client/providers/account_state.h"
#include "client/providers/store.h"

namespace zup::providers {

enum class FirstConnectStage { unauthenticated, syncing, ready };
enum class SyncPhase { subscription, profile };
enum class FirstConnectErrorKind { none, networkTransient, authInvalid, subscriptionInvalid, profileMalformed };

}  // namespace zup::providers

namespace zup::enums {
ZUP_ENUM_TRAITS(providers::FirstConnectStage, {"unauthenticated"}, {"syncing"}, {"ready"});
ZUP_ENUM_TRAITS(providers::SyncPhase, {"subscription"}, {"profile"});
ZUP_ENUM_TRAITS(providers::FirstConnectErrorKind, {"none"}, {"networkTransient"}, {"authInvalid"},
                {"subscriptionInvalid"}, {"profileMalformed"});
}  // namespace zup::enums

namespace zup::providers {

// Immutable; equal only to itself (and its copies), so every derivation tells the watchers.
class FirstConnectState {
 public:
  struct Fields {
    FirstConnectStage stage = FirstConnectStage::unauthenticated;
    std::optional<SyncPhase> phase;
    FirstConnectErrorKind errorKind = FirstConnectErrorKind::none;
    bool hasError = false;
    std::int64_t failureCount = 0;
  };
  FirstConnectState() : FirstConnectState(Fields{}) {}
  explicit FirstConnectState(Fields f) : f_(std::make_shared<const Fields>(f)) {}

  FirstConnectStage stage() const { return f_->stage; }
  const std::optional<SyncPhase>& phase() const { return f_->phase; }
  FirstConnectErrorKind errorKind() const { return f_->errorKind; }
  bool hasError() const { return f_->hasError; }
  std::int64_t failureCount() const { return f_->failureCount; }

  friend bool operator==(const FirstConnectState& a, const FirstConnectState& b) { return a.f_ == b.f_; }
  std::size_t hashCode() const { return std::hash<const void*>()(f_.get()); }
  std::string toString() const;

 private:
  std::shared_ptr<const Fields> f_;
};

// The outcome kinds of the panel's subscription fetch.
enum class SubscriptionFetchOutcome { success, authInvalid, transient, malformed };

// What `retry` calls: the panel subscription holder's fetch (which updates the subscription
// itself) and the controller's add-profile-from-subscription (true on success).
struct FirstConnectServices {
  std::function<QCoro::Task<SubscriptionFetchOutcome>()> fetchSubscription;
  std::function<QCoro::Task<bool>()> addProfileFromSubscription;
};

class FirstConnectNotifier : public Notifier<FirstConnectState>,
                             public std::enable_shared_from_this<FirstConnectNotifier> {
 public:
  void setServices(FirstConnectServices services) { services_ = std::move(services); }

  // Redoes the failed step of the syncing stage; a call while one runs joins it.
  QCoro::Task<void> retry();
  // A failed add from the subscription URL: a transient failure, derived again.
  void reportProfileFetchFailure();
  bool retryRunning() const { return retryInFlight_.has_value(); }

  // The state rule, first matching row wins.
  static FirstConnectState derive(bool signedIn, const std::optional<SubscriptionUsage>& subscription, bool hasProfiles,
                                  std::int64_t nowMs, FirstConnectErrorKind errorKind, std::int64_t failureCount);

  bool updateShouldNotify(const FirstConnectState& previous, const FirstConnectState& next) override {
    return !(previous == next);
  }

 protected:
  FirstConnectState build() override;
  void onUpdate(const FirstConnectState&) override {}

 private:
  FirstConnectState deriveNow();
  void rederive() { setValue(deriveNow()); }
  void recordFailure(FirstConnectErrorKind kind);
  QCoro::Task<void> doRetry(SyncPhase phase);
  void applyFetchResult(SubscriptionFetchOutcome outcome);

  FirstConnectErrorKind errorKind_ = FirstConnectErrorKind::none;
  std::int64_t failureCount_ = 0;
  std::optional<common::Future<bool>> retryInFlight_;
  FirstConnectServices services_;
  Subscription signedIn_, subscription_, profiles_;
};

// The notifier lives as long as something listens: the application root listens for the
// whole run, so the failure record survives while screens come and go.
inline const NotifierProvider<FirstConnectNotifier> firstConnectStateProvider{"firstConnectStateProvider"};

// What the dashboard's start button shows for a state: the variant, the key whose change
// animates the switch, and the message keys of its text and accessible label.
struct StartButtonVariant {
  enum class Kind { startStop, login, subscriptionInvalid, error, progress };
  Kind kind = Kind::progress;
  std::string key;
  std::string textKey;
  std::string semanticsKey;  // only for the error variant ("startButtonErrorSemantics")
  friend bool operator==(const StartButtonVariant&, const StartButtonVariant&) = default;
};
StartButtonVariant startButtonVariant(const FirstConnectState& state, bool running);

}  // namespace zup::providers

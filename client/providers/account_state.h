// The account as the shell watches it: whether the user is signed in (following the global
// state's sign-in, sign-out and start-up) and the figures of the last known subscription,
// which the account layer publishes whenever its subscription state changes. The shell's
// reminders and the first-connect flow judge only these figures.
#pragma once

#include <cstdint>
#include <optional>

#include <QMetaObject>

#include "client/common/record.h"
#include "client/providers/store.h"

namespace zup::providers {

// Bytes uploaded and downloaded, the allowance in bytes (0 or less: unlimited) and the
// expiry in seconds since the Unix epoch (0: none).
class SubscriptionUsage {
#define ZUP_FIELDS(F)                     \
  F(std::int64_t, u, 0)                   \
  F(std::int64_t, d, 0)                   \
  F(std::int64_t, transferEnable, 0)      \
  F(std::int64_t, expiredAt, 0)
  ZUP_RECORD(SubscriptionUsage, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// Usable: traffic not exhausted (no allowance, or used below it) and not expired (no expiry,
// or the expiry's millisecond at or after now).
bool isSubscriptionUsable(const SubscriptionUsage& s, std::int64_t nowMs);

// True while signed in; follows GlobalState::loginState().
class LoginStateNotifier : public Notifier<bool> {
 public:
  ~LoginStateNotifier() override;

 protected:
  bool build() override;
  void onUpdate(const bool&) override {}

 private:
  QMetaObject::Connection connection_;
};

// The last known subscription, none while unknown. The account layer sets it; the root's
// listener keeps the holder for the whole run, so nothing but the account layer's own
// state is lost when a holder nobody watches is disposed.
class SubscriptionUsageNotifier : public Notifier<std::optional<SubscriptionUsage>> {
 public:
  void set(std::optional<SubscriptionUsage> usage) { setValue(std::move(usage)); }

 protected:
  std::optional<SubscriptionUsage> build() override { return std::nullopt; }
  void onUpdate(const std::optional<SubscriptionUsage>&) override {}
};

inline const NotifierProvider<LoginStateNotifier> signedInProvider{"signedInProvider"};
inline const NotifierProvider<SubscriptionUsageNotifier> subscriptionUsageProvider{"subscriptionUsageProvider"};

}  // namespace zup::providers

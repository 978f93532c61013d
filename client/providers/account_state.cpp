/*
 * Judges subscription figures against a given time, and keeps a notifier in step with the global
 * sign-in flag, which build() reads once and then follows by signal.
 */
#include "client/providers/account_state.h"

#include <QObject>

#include "client/state/global_state.h"

namespace zup::providers {

bool isSubscriptionUsable(const SubscriptionUsage& s, std::int64_t nowMs) {
  const bool trafficLeft = s.transferEnable() <= 0 || s.u() + s.d() < s.transferEnable();
  // Seconds against milliseconds: an expiredAt of 5 still holds at nowMs 5000 but not at 5001.
  const bool notExpired = s.expiredAt() == 0 || s.expiredAt() * 1000 >= nowMs;
  return trafficLeft && notExpired;
}

// The connected lambda captures `this`, so it must not fire after destruction.
LoginStateNotifier::~LoginStateNotifier() { QObject::disconnect(connection_); }

bool LoginStateNotifier::build() {
  state::LoginState& login = global().loginState();
  connection_ = QObject::connect(&login, &state::LoginState::loggedInChanged, [this](bool on) { setValue(on); });
  return login.loggedIn();
}

}  // namespace zup::providers

/*
 * Turns a subscription's traffic counters and expiry into condition flags, and the flags into the
 * one dialog to show. planReminder calls planConditions first, returns nothing when no flag asks
 * for a dialog, then picks a single title and advice pair and formats the figures. Neither keeps
 * state between calls.
 */
#include "client/manager/plan_reminder.h"

#include <algorithm>
#include <cmath>

#include <cstdio>

#include "client/l10n/l10n.h"
#include "client/l10n/text_keys.h"

namespace zup::manager {

PlanConditions planConditions(const providers::SubscriptionUsage& s, const common::DateTime& now) {
  PlanConditions c;
  const std::int64_t used = s.u() + s.d();
  const bool limited = s.transferEnable() > 0;
  // An allowance of 0 or less counts as unlimited, and testing that first keeps the division from
  // a zero divisor. 90 of 100 gives 0.9 and sets the flag.
  c.usageHigh = limited && static_cast<double>(used) / static_cast<double>(s.transferEnable()) >= 0.9;
  c.exhausted = limited && used >= s.transferEnable();
  c.hasExpiry = s.expiredAt() != 0;
  if (c.hasExpiry) {
    const std::int64_t expiryMs = s.expiredAt() * 1000;
    const std::int64_t nowMs = now.millisecondsSinceEpoch();
    // The expiry moment itself is not yet expired: a difference of 0 ms sets expiringSoon, and one
    // millisecond later expired takes over.
    c.expired = nowMs > expiryMs;
    c.expiringSoon = !c.expired && expiryMs - nowMs <= kExpiringSoonSeconds * 1000;
  }
  return c;
}

namespace {

std::string gigabytes(double bytes) {
  char out[64];
  std::snprintf(out, sizeof out, "%.1f", bytes / 1073741824.0);
  return out;
}

}  // namespace

std::optional<PlanReminder> planReminder(const providers::SubscriptionUsage& s, const common::DateTime& now) {
  const PlanConditions c = planConditions(s, now);
  if (!c.any()) return std::nullopt;
  PlanReminder r;
  // The first match wins, so expiry outranks traffic; the last two branches are reached with
  // usageHigh alone.
  if (c.expired) {
    r.highlightKey = l10n::key::appPlanExpiredTitle, r.adviceKey = l10n::key::appPlanExpiredAdvice;
  } else if (c.expiringSoon) {
    r.highlightKey = l10n::key::appPlanExpiringTitle, r.adviceKey = l10n::key::appPlanExpiringAdvice;
  } else if (c.exhausted && !c.hasExpiry) {
    r.highlightKey = l10n::key::appTrafficPackDepletedTitle, r.adviceKey = l10n::key::appTrafficPackDepletedAdvice;
  } else if (c.exhausted) {
    r.highlightKey = l10n::key::appTrafficCycleDepletedTitle, r.adviceKey = l10n::key::appTrafficCycleDepletedAdvice;
  } else if (!c.hasExpiry) {
    r.highlightKey = l10n::key::appTrafficPackLowTitle, r.adviceKey = l10n::key::appTrafficPackLowAdvice;
  } else {
    r.highlightKey = l10n::key::appTrafficLowTitle, r.adviceKey = l10n::key::appTrafficLowAdvice;
  }
  r.usedGB = gigabytes(std::max<double>(0, static_cast<double>(s.u() + s.d())));
  r.totalGB = s.transferEnable() < 1 ? "∞" : gigabytes(static_cast<double>(s.transferEnable()));
  r.expiry = c.hasExpiry
                 ? common::DateTime::fromMillisecondsSinceEpoch(s.expiredAt() * 1000).toString().substr(0, 16)
                 : l10n::texts().appNoExpiry().toStdString();
  return r;
}


}  // namespace zup::manager

#include "client/manager/plan_reminder.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <cstdio>

namespace zup::manager {

PlanConditions planConditions(const providers::SubscriptionUsage& s, const common::DateTime& now) {
  PlanConditions c;
  const std::int64_t used = s.u() + s.d();
  const bool limited = s.transferEnable() > 0;
  c.usageHigh = limited && static_cast<double>(used) / static_cast<double>(s.transferEnable()) >= 0.9;
  c.exhausted = limited && used >= s.transferEnable();
  c.hasExpiry = s.expiredAt() != 0;
  if (c.hasExpiry) {
    const std::int64_t expiryMs = s.expiredAt() * 1000;
    const std::int64_t nowMs = now.millisecondsSinceEpoch();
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
  if (c.expired) {
    r.highlightKey = "appPlanExpiredTitle", r.adviceKey = "appPlanExpiredAdvice";
  } else if (c.expiringSoon) {
    r.highlightKey = "appPlanExpiringTitle", r.adviceKey = "appPlanExpiringAdvice";
  } else if (c.exhausted && !c.hasExpiry) {
    r.highlightKey = "appTrafficPackDepletedTitle", r.adviceKey = "appTrafficPackDepletedAdvice";
  } else if (c.exhausted) {
    r.highlightKey = "appTrafficCycleDepletedTitle", r.adviceKey = "appTrafficCycleDepletedAdvice";
  } else if (!c.hasExpiry) {
    r.highlightKey = "appTrafficPackLowTitle", r.adviceKey = "appTrafficPackLowAdvice";
  } else {
    r.highlightKey = "appTrafficLowTitle", r.adviceKey = "appTrafficLowAdvice";
  }
  r.usedGB = gigabytes(std::max<double>(0, static_cast<double>(s.u() + s.d())));
  r.totalGB = s.transferEnable() < 1 ? "∞" : gigabytes(static_cast<double>(s.transferEnable()));
  r.expiry = c.hasExpiry
                 ? common::DateTime::fromMillisecondsSinceEpoch(s.expiredAt() * 1000).toString().substr(0, 16)
                 : rootText("appNoExpiry");
  return r;
}

std::string rootText(const std::string& key, const std::string& a, const std::string& b) {
  static const std::map<std::string, std::string> texts = {
      {"appPlanReminderTitle", "Plan reminder"},
      {"appPlanExpiredTitle", "Plan expired"},
      {"appPlanExpiredAdvice", "Your plan has expired. Please renew now to restore service."},
      {"appPlanExpiringTitle", "Plan expiring soon"},
      {"appPlanExpiringAdvice", "Your plan expires within 3 days. We recommend renewing or upgrading soon."},
      {"appTrafficPackDepletedTitle", "Data pack used up"},
      {"appTrafficPackDepletedAdvice", "Your data pack is fully used. Consider buying a new plan or data pack."},
      {"appTrafficCycleDepletedTitle", "Cycle traffic used up"},
      {"appTrafficCycleDepletedAdvice",
       "This month's traffic is used up. Buy a reset data pack or contact support for help."},
      {"appTrafficPackLowTitle", "Data pack running low"},
      {"appTrafficPackLowAdvice", "Your data pack is running low. Buy a new plan in advance to avoid disconnection."},
      {"appTrafficLowTitle", "Traffic running low"},
      {"appTrafficLowAdvice", "This cycle's traffic is running low. Buy a reset data pack or contact support for help."},
      {"appNoExpiry", "No expiry"},
      {"appGoPurchase", "Buy now"},
      {"appLater", "Later"},
      {"appLoginReminderTitle", "Sign-in reminder"},
      {"appNotLoggedIn", "You are not signed in"},
      {"appNotLoggedInDesc", "Sign in to sync your subscription, buy plans, and use all features"},
      {"appSignInNow", "Sign in now"},
      {"appNoSubscriptionRelogin",
       "No subscription config detected. Please sign in again to sync your subscription."},
      {"appNoValidConfigRelogin", "No valid config detected. Please sign in again to sync your subscription."},
  };
  if (key == "appTrafficUsedOfTotal") return "Used " + a + " GB / " + b + " GB";
  if (key == "appExpiryTime") return "Expires: " + a;
  auto it = texts.find(key);
  return it == texts.end() ? key : it->second;
}

}  // namespace zup::manager

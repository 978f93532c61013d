// The plan reminder: which of the four conditions a subscription meets, the texts and
// figures of the dialog (its texts are the localisation frame's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/common/date_time.h"
#include "client/providers/account_state.h"

namespace zup::manager {

inline constexpr std::int64_t kExpiringSoonSeconds = 72 * 3600;

struct PlanConditions {
  bool usageHigh = false;     // used / allowance at least 0.9
  bool exhausted = false;     // used at least the allowance
  bool expired = false;
  bool expiringSoon = false;  // expires within 72 h, inclusive
  bool hasExpiry = false;
  bool any() const { return usageHigh || exhausted || expired || expiringSoon; }
};

PlanConditions planConditions(const providers::SubscriptionUsage& s, const common::DateTime& now);

struct PlanReminder {
  std::string highlightKey;
  std::string adviceKey;
  std::string usedGB;   // one decimal
  std::string totalGB;  // one decimal, or "∞" for an allowance below 1
  std::string expiry;   // "YYYY-MM-DD HH:MM", or the no-expiry text
};

// None when no condition holds.
std::optional<PlanReminder> planReminder(const providers::SubscriptionUsage& s, const common::DateTime& now);

}  // namespace zup::manager

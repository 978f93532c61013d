/*
 * Checks the reminder's flags at the values where they switch, then the dialog's texts and
 * figures. Both tests pass in a fixed current time and run a table of cases, with the row's
 * description printed on a failure. The second test expects the English texts.
 */
#include "client/manager/plan_reminder.h"

#include <gtest/gtest.h>

#include "client/l10n/l10n.h"

namespace zup::manager {
namespace plan_reminder_test {

constexpr std::int64_t kGiB = 1LL << 30;

TEST(PlanReminder, ConditionsAtTheirBoundaries) {
  const common::DateTime now = common::DateTime::fromMillisecondsSinceEpoch(1'700'000'000'000);
  // The same instant as now, in seconds, since expiredAt is counted in seconds.
  const std::int64_t nowS = 1'700'000'000;
  struct Case {
    const char* what;
    providers::SubscriptionUsage s;
    bool usageHigh, exhausted, expired, expiringSoon;
  };
  // The first four rows set no expiry and the last four no allowance, so traffic and expiry flags
  // are tested apart. 89 of 100 stays under the 0.9 limit; 100 of 100 sets both traffic flags,
  // because exhausted does not clear usageHigh.
  const Case cases[] = {
      {"used 0.9", {{.u = 45, .d = 45, .transferEnable = 100}}, true, false, false, false},
      {"used 0.89", {{.u = 89, .d = 0, .transferEnable = 100}}, false, false, false, false},
      {"used all", {{.u = 60, .d = 40, .transferEnable = 100}}, true, true, false, false},
      {"unlimited", {{.u = 5 * kGiB, .d = 0, .transferEnable = 0}}, false, false, false, false},
      {"expires in exactly 72 h", {{.expiredAt = nowS + 72 * 3600}}, false, false, false, true},
      {"expires in 72 h + 1 s", {{.expiredAt = nowS + 72 * 3600 + 1}}, false, false, false, false},
      {"expires now", {{.expiredAt = nowS}}, false, false, false, true},
      {"expired 1 s ago", {{.expiredAt = nowS - 1}}, false, false, true, false},
  };
  for (const auto& c : cases) {
    const PlanConditions got = planConditions(c.s, now);
    EXPECT_EQ(got.usageHigh, c.usageHigh) << c.what;
    EXPECT_EQ(got.exhausted, c.exhausted) << c.what;
    EXPECT_EQ(got.expired, c.expired) << c.what;
    EXPECT_EQ(got.expiringSoon, c.expiringSoon) << c.what;
  }
}

TEST(PlanReminder, TextsInTableOrderAndFigures) {
  // Set in local time because the literal expiry texts are local too: noon on 1 March plus 48
  // hours gives 2025-03-03 12:00.
  const common::DateTime now = common::DateTime::local(2025, 3, 1, 12, 0);
  const std::int64_t nowS = now.millisecondsSinceEpoch() / 1000;
  const std::int64_t inTwoDays = nowS + 48 * 3600;
  struct Case {
    const char* what;
    providers::SubscriptionUsage s;
    const char* highlight;
    const char* used;
    const char* total;
    std::string expiry;
  };
  // Several rows meet more than one condition, which checks the branch order in planReminder: 9 of
  // 10 GiB expiring in two days is both high and expiring, and the expiring title must win. kGiB *
  // 19 / 20 drops its fraction, so it lies just under 0.95 GiB and prints as 0.9.
  const Case cases[] = {
      // Expired wins over an exhausted allowance.
      {"expired and exhausted", {{.u = 20 * kGiB, .transferEnable = 10 * kGiB, .expiredAt = nowS - 60}},
       "appPlanExpiredTitle", "20.0", "10.0",
       common::DateTime::fromMillisecondsSinceEpoch((nowS - 60) * 1000).toString().substr(0, 16)},
      {"expiring and high", {{.u = 9 * kGiB, .transferEnable = 10 * kGiB, .expiredAt = inTwoDays}},
       "appPlanExpiringTitle", "9.0", "10.0", "2025-03-03 12:00"},
      {"exhausted, no expiry", {{.u = kGiB, .d = kGiB, .transferEnable = 2 * kGiB}}, "appTrafficPackDepletedTitle",
       "2.0", "2.0", "No expiry"},
      {"exhausted in a cycle", {{.u = 3 * kGiB, .transferEnable = 2 * kGiB, .expiredAt = nowS + 30 * 86400}},
       "appTrafficCycleDepletedTitle", "3.0", "2.0",
       common::DateTime::fromMillisecondsSinceEpoch((nowS + 30 * 86400) * 1000).toString().substr(0, 16)},
      {"high, no expiry", {{.u = kGiB * 19 / 20, .transferEnable = kGiB}}, "appTrafficPackLowTitle", "0.9", "1.0",
       "No expiry"},
      {"high in a cycle", {{.d = kGiB * 19 / 20, .transferEnable = kGiB, .expiredAt = nowS + 30 * 86400}},
       "appTrafficLowTitle", "0.9", "1.0",
       common::DateTime::fromMillisecondsSinceEpoch((nowS + 30 * 86400) * 1000).toString().substr(0, 16)},
      // An unlimited plan shows "∞" and only its expiry can prompt.
      {"unlimited, expiring", {{.u = 7 * kGiB, .expiredAt = inTwoDays}}, "appPlanExpiringTitle", "7.0", "∞",
       "2025-03-03 12:00"},
  };
  for (const auto& c : cases) {
    auto r = planReminder(c.s, now);
    // ASSERT ends the test on an empty result, since the lines below dereference it.
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->highlightKey, c.highlight) << c.what;
    // Swaps the last five letters, Title, for Advice: appTrafficLowTitle expects
    // appTrafficLowAdvice.
    EXPECT_EQ(r->adviceKey, std::string(c.highlight).replace(std::string(c.highlight).size() - 5, 5, "Advice"))
        << c.what;
    EXPECT_EQ(r->usedGB, c.used) << c.what;
    EXPECT_EQ(r->totalGB, c.total) << c.what;
    EXPECT_EQ(r->expiry, c.expiry) << c.what;
  }
  // Without an allowance or an expiry no flag can be set, so used bytes alone give no reminder.
  EXPECT_FALSE(planReminder(providers::SubscriptionUsage({.u = 1, .transferEnable = 0}), now).has_value());
  const auto t = l10n::texts();
  EXPECT_EQ(t.appTrafficUsedOfTotal("1.5", "∞"), "Used 1.5 GB / ∞ GB");
  EXPECT_EQ(t.appExpiryTime("2025-03-03 12:00"), "Expires: 2025-03-03 12:00");
  EXPECT_EQ(t.appPlanExpiringAdvice(), "Your plan expires within 3 days. We recommend renewing or upgrading soon.");
}

}  // namespace plan_reminder_test
}  // namespace zup::manager

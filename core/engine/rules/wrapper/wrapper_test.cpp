/*
 * Checks the wrapper's counters and switch around a real domain rule, and the text forms of its
 * stored times. The counter test uses the wrapper's own counts, with no miss source attached. The
 * text test changes the process time zone, since marshalling prints local time.
 */
#include "core/engine/rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/engine/rules/common/domain.h"

namespace engine::rules::wrapper {
namespace {

TEST(RuleWrapper, CountsAndSwitch) {
  auto w = NewRuleWrapper(common::NewDomain("a.test", "P"));
  EXPECT_EQ(w->HitCount(), 0u);
  EXPECT_EQ(w->MissCount(), 0u);
  EXPECT_EQ(w->HitAt(), SystemTime{});
  EXPECT_EQ(w->MissAt(), SystemTime{});
  EXPECT_EQ(w->Adapter(), "P");
  EXPECT_EQ(w->Payload(), "a.test");
  EXPECT_EQ(w->RuleType(), constant::RuleType::Domain);

  Metadata hit, miss;
  hit.Host = "a.test";
  miss.Host = "b.test";
  EXPECT_TRUE(w->Match(hit, {}).matched);
  EXPECT_FALSE(w->Match(miss, {}).matched);
  EXPECT_FALSE(w->Match(miss, {}).matched);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  EXPECT_GE(w->MissAt(), w->HitAt());
  EXPECT_GT(w->HitAt(), SystemTime{});

  // While off, even a host the rule would match gives an empty result and leaves both counts as
  // they were; switching on again continues from them.
  w->SetDisabled(true);
  EXPECT_TRUE(w->IsDisabled());
  auto r = w->Match(hit, {});
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.adapter, "");
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  w->SetDisabled(false);
  EXPECT_TRUE(w->Match(hit, {}).matched);
  EXPECT_EQ(w->HitCount(), 2u);
}

TEST(AtomicTime, TextForms) {
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  // Makes the changed TZ take effect, as localtime_r need not read the variable again by itself.
  tzset();
  struct Case {
    std::string text;
    bool ok;
    std::string marshal;
  };
  // Output is in local time whatever zone the input names: midnight at -01:30 is 01:30 UTC,
  // printed as 03:30+02:00. Refused texts include a day missing from the calendar, a space for the
  // T, no zone, a point without digits and a zone without a colon.
  const Case cases[] = {
      {"2024-05-01T10:20:30.5+02:00", true, "2024-05-01T10:20:30.5+02:00"},
      {"2024-05-01T08:20:30.500000000Z", true, "2024-05-01T10:20:30.5+02:00"},
      {"2024-05-01T08:20:30.000000001Z", true, "2024-05-01T10:20:30.000000001+02:00"},
      {"2024-02-29T00:00:00-01:30", true, "2024-02-29T03:30:00+02:00"},
      {"2023-02-29T00:00:00Z", false, ""},
      {"2024-05-01 10:20:30Z", false, ""},
      {"2024-05-01T10:20:30", false, ""},
      {"2024-05-01T10:20:30.Z", false, ""},
      {"2024-05-01T10:20:30+0200", false, ""},
  };
  for (const auto& c : cases) {
    atomicTime t;
    // A known value other than the default, so a refused text can be shown to leave it in place.
    t.Store(SystemTime{} + std::chrono::seconds(7));
    auto r = t.UnmarshalText(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(t.Load(), SystemTime{} + std::chrono::seconds(7)) << c.text;
      continue;
    }
    EXPECT_EQ(*t.MarshalText(), c.marshal) << c.text;
  }
  atomicTime zero;
  EXPECT_EQ(*zero.MarshalText(), "1970-01-01T02:00:00+02:00");
  // Swap hands back the old epoch value and leaves one second stored, which the last check prints
  // in UTC.
  EXPECT_EQ(zero.Swap(SystemTime{} + std::chrono::seconds(1)), SystemTime{});
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(*zero.MarshalText(), "1970-01-01T00:00:01Z");
}

}  // namespace
}  // namespace engine::rules::wrapper

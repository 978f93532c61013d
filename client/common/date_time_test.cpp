/*
 * Checks the reader, the text forms and the age steps of DateTime. Expected instants are given
 * only for texts with a zone, and local times are compared as text or with themselves, so the
 * results do not hang on the time zone of the machine.
 */
#include "client/common/date_time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "client/common/format.h"

namespace zup::common {
namespace {

TEST(DateTime, ParseIso8601) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t utc_us;  // checked for texts with a zone
  };
  // The offsets can be checked against the first row: +08:00 lies 28,800 seconds below it, and
  // -01:30 lies 5,400 seconds above it, plus the half second. "+8" fails because an offset hour
  // needs two digits.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", true, 1714564800000000},
      {"2024-05-01T12:00:00.123456789+08:00", true, 1714536000123456},  // digits past micro dropped
      {"2024-05-01T12:00:00.5-01:30", true, 1714570200500000},
      {"20240501T120000Z", true, 1714564800000000},
      {"2024-05-01 12:00Z", true, 1714564800000000},
      {"2024-05-01", true, 0},
      {"2024-05-01T12", true, 0},
      {"not a date", false, 0},
      {"2024-5-1", false, 0},
      {"2024-05-01T12:00:00+8", false, 0},
      {"", false, 0},
      // The range ends 100,000,000 days either side of the epoch; beyond, the microsecond
      // count would overflow for a six-digit year.
      {"+275760-09-13T00:00:00Z", true, 8640000000000000000},
      {"-271821-04-20T00:00:00Z", true, -8640000000000000000},
      {"+275760-09-13T00:00:00.000001Z", false, 0},
      {"820224-01-01T00:00:00Z", false, 0},
      {"999999-12-31T23:59:59Z", false, 0},
      {"999999-12-31", false, 0},
  };
  for (const auto& c : cases) {
    auto d = DateTime::tryParse(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    // The 0 in the rows without a zone is a filler and is not compared.
    if (d && d->isUtc()) {
      EXPECT_EQ(d->microsecondsSinceEpoch(), c.utc_us) << c.text;
    }
  }
  EXPECT_FALSE(DateTime::tryParse("2024-05-01")->isUtc());
}

TEST(DateTime, TextForms) {
  // 6000 microseconds are exactly 6 milliseconds, so no further digits appear; 6007 leaves 7,
  // printed as "007".
  DateTime utc = DateTime::utc(2024, 1, 2, 3, 4, 5, 6000);
  EXPECT_EQ(utc.toIso8601String(), "2024-01-02T03:04:05.006Z");
  EXPECT_EQ(DateTime::utc(2024, 1, 2, 3, 4, 5, 6007).toIso8601String(), "2024-01-02T03:04:05.006007Z");
  DateTime local = DateTime::local(2024, 12, 31, 23, 59, 58);
  EXPECT_EQ(local.toIso8601String(), "2024-12-31T23:59:58.000");
  EXPECT_EQ(local.toString(), "2024-12-31 23:59:58.000");
  EXPECT_EQ(show(local), "2024-12-31");
  EXPECT_EQ(showFull(local), "2024-12-31 23:59:58");
  // Local texts read back to the same instant.
  EXPECT_EQ(DateTime::tryParse(local.toIso8601String()), local);
  // Out-of-range fields carry over.
  EXPECT_EQ(DateTime::utc(2024, 13, 1), DateTime::utc(2025, 1, 1));
}

TEST(DateTime, Ages) {
  DateTime now = DateTime::utc(2024, 6, 1, 12, 0, 0);
  auto before = [&](std::int64_t seconds) {
    return DateTime::fromMicrosecondsSinceEpoch(now.microsecondsSinceEpoch() - seconds * 1000000, true);
  };
  struct Case {
    std::int64_t seconds;
    Age want;
  };
  const std::int64_t day = 86400;
  // The rows sit on the edges between units: 3599 seconds are still 59 minutes and 3600 the first
  // hour. A month counts 30 days and a year 365, so 364 days are 12 months and 800 days 2 years.
  const Case cases[] = {
      {30, {Age::Unit::justNow, 0}},       {60, {Age::Unit::minutes, 1}},      {3599, {Age::Unit::minutes, 59}},
      {3600, {Age::Unit::hours, 1}},       {day, {Age::Unit::days, 1}},        {29 * day, {Age::Unit::days, 29}},
      {30 * day, {Age::Unit::months, 1}},  {364 * day, {Age::Unit::months, 12}}, {365 * day, {Age::Unit::years, 1}},
      {800 * day, {Age::Unit::years, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ageOf(before(c.seconds), now), c.want) << c.seconds;
  AgoTexts english;
  EXPECT_EQ(english.yearsAgo(1), "1 year ago");
  EXPECT_EQ(english.monthsAgo(3), "3 months ago");
  EXPECT_EQ(english.justNow(), "Just now");
}

}  // namespace
}  // namespace zup::common

/*
 * Converts between calendar fields, text and a count of microseconds since the epoch. Going in,
 * fields become seconds as if they were UTC, and for local times the zone offset is then taken
 * off. Going out, parts() adds the offset back and splits the count, and both text forms print
 * from it. The utc flag never changes the stored instant, only how it is shown and compared for
 * equality. tryParse checks the range of its result; the factories do not.
 */
#include "client/common/date_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>

namespace zup::common {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;
// 8.64e12 seconds, which as microseconds is 8.64e18 and still fits a signed 64-bit count (about
// 9.22e18).
constexpr std::int64_t kMaxSeconds = 100'000'000LL * 86'400;

// Plain division truncates towards zero and would put instants before 1970 in the wrong day: one
// second before the epoch must be day -1, not day 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. For 1970-01-01 this gives year 1969, era 4, year 369 of the era and day 306 of the
  // year; the sum is 719468, which the final subtraction turns into 0.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // The fraction yields the days before each month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. The last day of an era, 146096,
  // becomes 145999 and so year 399; undivided by them it would give year 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Seconds since the epoch of calendar fields read as UTC; fields may be out of range.
std::int64_t UtcSeconds(std::int64_t year, int month, int day, int hour, int minute, int second) {
  // Counting in months lets any month carry: month 13 of 2024 is month 24300 in all, which is
  // January 2025. Days and smaller fields are simply added, so day 0 is the last day of the month
  // before.
  std::int64_t months = year * 12 + (month - 1);
  std::int64_t y = FloorDiv(months, 12);
  int m = static_cast<int>(FloorMod(months, 12)) + 1;
  std::int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  return days * 86400 + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 + second;
}

// The local time zone's offset from UTC, in seconds, at the given instant.
std::int64_t LocalOffsetAt(std::int64_t utc_seconds) {
  std::time_t t = static_cast<std::time_t>(utc_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Positive east of UTC: added to an instant it gives wall time, subtracted from wall time the
  // instant.
  return tm.tm_gmtoff;
}

// The UTC instant of a local wall-clock time, as the C library resolves it.
std::int64_t LocalToUtcSeconds(std::int64_t wall) {
  // Two passes settle the offset across a daylight-saving change.
  std::int64_t guess = wall - LocalOffsetAt(wall);
  // The first lookup treats wall time as UTC and can fall past a change. If a zone goes from +1 to
  // +2 hours at 01:00 UTC, wall 01:30 first finds +2 and guesses 23:30; there the offset is +1,
  // which gives the right 00:30.
  return wall - LocalOffsetAt(guess);
}

// The sign stays outside the padding: -5 becomes "-0005".
std::string FourDigits(std::int64_t n) {
  char buf[32];
  std::int64_t a = n < 0 ? -n : n;
  std::snprintf(buf, sizeof buf, "%s%04lld", n < 0 ? "-" : "", static_cast<long long>(a));
  return buf;
}

std::string SixDigits(std::int64_t n) {
  char buf[32];
  std::int64_t a = n < 0 ? -n : n;
  std::snprintf(buf, sizeof buf, "%s%06lld", n < 0 ? "-" : "+", static_cast<long long>(a));
  return buf;
}

std::string Two(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

std::string Three(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", n);
  return buf;
}

// A failed read leaves the position and the output as they were, so tryParse can try an optional
// part and go on.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool accept(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

}  // namespace

DateTime DateTime::local(std::int64_t year, int month, int day, int hour, int minute, int second, int microsecond) {
  std::int64_t wall = UtcSeconds(year, month, day, hour, minute, second);
  return DateTime(LocalToUtcSeconds(wall) * kUsPerSecond + microsecond, false);
}

DateTime DateTime::utc(std::int64_t year, int month, int day, int hour, int minute, int second, int microsecond) {
  return DateTime(UtcSeconds(year, month, day, hour, minute, second) * kUsPerSecond + microsecond, true);
}

std::optional<DateTime> DateTime::tryParse(std::string_view text) {
  Cursor c{text};
  // Year: optional sign, four to six digits.
  bool negative = c.accept('-');
  if (!negative) c.accept('+');
  std::size_t start = c.i;
  std::int64_t year = 0;
  while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek())) && c.i - start < 6) {
    year = year * 10 + (c.peek() - '0');
    ++c.i;
  }
  std::size_t year_digits = c.i - start;
  if (year_digits < 4) return std::nullopt;
  // With six digits read and no separator, the date is compact (YYYYMMDD): give back two.
  if (year_digits > 4 && c.peek() != '-') {
    // "20240501" is first read as 202405 with a digit following; stepping back two leaves year
    // 2024 and "0501" for month and day.
    std::size_t extra = year_digits - 4;
    c.i -= extra;
    for (std::size_t k = 0; k < extra; ++k) year /= 10;
  }
  if (negative) year = -year;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  c.accept('-');
  if (!c.digits(2, month)) return std::nullopt;
  c.accept('-');
  if (!c.digits(2, day)) return std::nullopt;
  bool utc = false;
  std::int64_t offset_minutes = 0;
  if (!c.done()) {
    if (!c.accept('T') && !c.accept(' ')) return std::nullopt;
    if (!c.digits(2, hour)) return std::nullopt;
    // Marks the end of the last complete field. A colon without two digits after it is handed
    // back, and the end check then rejects the text.
    std::size_t before = c.i;
    bool colon = c.accept(':');
    if (c.digits(2, minute)) {
      before = c.i;
      colon = c.accept(':');
      if (c.digits(2, second)) {
        if (c.accept('.') || c.accept(',')) {
          std::size_t fs = c.i;
          while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek()))) ++c.i;
          if (c.i == fs) return std::nullopt;
          std::string_view frac = text.substr(fs, c.i - fs);
          // Pads or cuts to six digits: "5" gives 500000, "123456789" gives 123456.
          for (int k = 0; k < 6; ++k) {
            micro *= 10;
            if (k < static_cast<int>(frac.size())) micro += frac[k] - '0';
          }
        }
      } else {
        c.i = before;
      }
    } else if (colon) {
      c.i = before;
    }
    // Zone: optional blank, then Z or a signed offset.
    std::size_t zone_start = c.i;
    c.accept(' ');
    if (c.accept('Z') || c.accept('z')) {
      utc = true;
    } else if (c.peek() == '+' || c.peek() == '-') {
      int sign = c.peek() == '-' ? -1 : 1;
      ++c.i;
      int oh = 0, om = 0;
      if (!c.digits(2, oh)) return std::nullopt;
      c.accept(':');
      // The minutes may be missing, as in "+08"; om then stays 0.
      c.digits(2, om);
      utc = true;
      offset_minutes = sign * (oh * 60 + om);
    } else {
      // Hands back a blank that no zone follows, so a trailing blank fails the end check.
      c.i = zone_start;
    }
  }
  if (!c.done()) return std::nullopt;
  std::int64_t wall = UtcSeconds(year, month, day, hour, minute, second);
  std::int64_t seconds = utc ? wall - offset_minutes * 60 : LocalToUtcSeconds(wall);
  // Dates stay within 100,000,000 days of the epoch, the range of ECMAScript dates; a
  // six-digit year could otherwise overflow the microsecond count.
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds ||
      (seconds == kMaxSeconds && micro > 0)) {
    return std::nullopt;
  }
  return DateTime(seconds * kUsPerSecond + micro, utc);
}

std::int64_t DateTime::millisecondsSinceEpoch() const { return FloorDiv(us_, 1000); }

DateTime::Parts DateTime::parts() const {
  std::int64_t seconds = FloorDiv(us_, kUsPerSecond);
  std::int64_t sub = FloorMod(us_, kUsPerSecond);
  // The offset is looked up at this very instant, so summer and winter times each get their own.
  if (!utc_) seconds += LocalOffsetAt(seconds);
  std::int64_t days = FloorDiv(seconds, 86400);
  std::int64_t rest = FloorMod(seconds, 86400);
  Parts p{};
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(rest / 3600);
  p.minute = static_cast<int>(rest % 3600 / 60);
  p.second = static_cast<int>(rest % 60);
  p.millisecond = static_cast<int>(sub / 1000);
  p.microsecond = static_cast<int>(sub % 1000);
  return p;
}

std::string DateTime::toIso8601String() const {
  Parts p = parts();
  std::string out = (p.year >= -9999 && p.year <= 9999) ? FourDigits(p.year) : SixDigits(p.year);
  out += '-' + Two(p.month) + '-' + Two(p.day) + 'T' + Two(p.hour) + ':' + Two(p.minute) + ':' + Two(p.second) +
         '.' + Three(p.millisecond);
  if (p.microsecond != 0) out += Three(p.microsecond);
  if (utc_) out += 'Z';
  return out;
}

std::string DateTime::toString() const {
  Parts p = parts();
  std::string out = FourDigits(p.year);
  out += '-' + Two(p.month) + '-' + Two(p.day) + ' ' + Two(p.hour) + ':' + Two(p.minute) + ':' + Two(p.second) +
         '.' + Three(p.millisecond);
  if (p.microsecond != 0) out += Three(p.microsecond);
  if (utc_) out += 'Z';
  return out;
}

// Equality compares the utc flag too, so the same instant as local and as UTC gets two different
// hashes.
std::size_t DateTime::hashCode() const { return std::hash<std::int64_t>{}(us_) ^ (utc_ ? 1 : 0); }

}  // namespace zup::common

// A point in time with microsecond precision that is either local or UTC, with the ISO-8601
// reader and the text forms the client's records and screens use.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zup::common {

class DateTime {
 public:
  struct Parts {
    std::int64_t year;
    int month, day, hour, minute, second, millisecond, microsecond;
  };

  DateTime() = default;
  static DateTime fromMicrosecondsSinceEpoch(std::int64_t us, bool utc = false) { return DateTime(us, utc); }
  static DateTime fromMillisecondsSinceEpoch(std::int64_t ms, bool utc = false) { return DateTime(ms * 1000, utc); }
  // A local time from its calendar fields; out-of-range fields carry over (month 13 is
  // January of the next year).
  static DateTime local(std::int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int microsecond = 0);
  static DateTime utc(std::int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int microsecond = 0);

  // ISO-8601 date, optionally with a time ("T" or a blank), a fraction (digits past the
  // sixth are dropped) and a zone. A text with a zone gives a UTC time, one without a
  // local time. Anything else gives none.
  static std::optional<DateTime> tryParse(std::string_view text);

  std::int64_t microsecondsSinceEpoch() const { return us_; }
  std::int64_t millisecondsSinceEpoch() const;
  bool isUtc() const { return utc_; }
  DateTime toUtc() const { return DateTime(us_, true); }
  DateTime toLocal() const { return DateTime(us_, false); }
  Parts parts() const;

  // "2024-01-02T03:04:05.123" with three more digits when the microseconds are not zero
  // and "Z" for a UTC time.
  std::string toIso8601String() const;
  // "2024-01-02 03:04:05.123", the same additions.
  std::string toString() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
  // Order by the instant only.
  std::strong_ordering compareTo(const DateTime& other) const { return us_ <=> other.us_; }
  bool isBefore(const DateTime& other) const { return us_ < other.us_; }
  std::size_t hashCode() const;

 private:
  DateTime(std::int64_t us, bool utc) : us_(us), utc_(utc) {}
  std::int64_t us_ = 0;
  bool utc_ = false;
};

}  // namespace zup::common

/*
 * Counts how often a rule matched or not, and converts the times of those events to and from text.
 * Match asks the wrapped rule and records the outcome in atomics. Misses may also be counted by an
 * attached source that only reports running totals, so the wrapper remembers the total at which
 * its counting began and adds the difference when read. mu_ guards that source, its slot and its
 * starting point; folding moves the difference into the wrapper's own counter before any of them
 * changes.
 */
#include "core/engine/rules/wrapper/wrapper.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/engine/common/errors/gofmt.h"

namespace engine::rules::wrapper {
namespace {

int64_t ToNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
SystemTime FromNanos(int64_t ns) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(ns)));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are taken to start in March, which puts the leap day last. 1970-01-01 becomes year 1969:
  // era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399: year -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

SystemTime atomicTime::Load() const { return FromNanos(ns_.load()); }
void atomicTime::Store(SystemTime t) { ns_.store(ToNanos(t)); }
SystemTime atomicTime::Swap(SystemTime t) { return FromNanos(ns_.exchange(ToNanos(t))); }
Result<std::string> atomicTime::MarshalText() const { return FormatRFC3339Nano(Load()); }
Result<void> atomicTime::UnmarshalText(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return t.error();
  Store(*t);
  return {};
}

Result<std::string> FormatRFC3339Nano(SystemTime t) {
  const int64_t ns = ToNanos(t);
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs--;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return NewError("Time.MarshalText: cannot convert time");
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return NewError("Time.MarshalText: year outside of range [0,9999]");
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // Nine padded digits lose their trailing zeros, 500000000 giving ".5"; a non-zero fraction
  // guarantees that the trimming loop stops at a digit.
  if (frac != 0) {
    snprintf(buf, sizeof(buf), "%09d", static_cast<int>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  snprintf(buf, sizeof(buf), "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600),
           static_cast<int>(a % 3600 / 60));
  return out + buf;
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", std::string(s)); };
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test comes before the first direct index, so the fixed positions are in bounds.
  // Twenty is the 19 characters up to the seconds plus at least one for the zone.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. The table allows 29 days in February, and the
  // leap test then refuses that day in other years.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      sec > 59) {
    return bad();
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    // The first digit is worth 100,000,000 ns, so ".5" adds 500,000,000. After nine digits the
    // scale is 0, and further digits are accepted but dropped.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) frac += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  int64_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The sign covers hours and minutes together. Subtracting the offset below gives UTC:
    // 10:20:30+02:00 becomes 08:20:30.
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  const int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + sec - off;
  return FromNanos(secs * 1'000'000'000 + frac);
}

void RuleWrapper::Hit() {
  hit_count_.fetch_add(1, std::memory_order_relaxed);
  hit_at_.Store(std::chrono::system_clock::now());
}

void RuleWrapper::Miss() {
  miss_count_.fetch_add(1, std::memory_order_relaxed);
  miss_at_.Store(std::chrono::system_clock::now());
}

uint64_t RuleWrapper::ExternalMissesLocked() const {
  if (!source_ || disabled_.load()) return 0;
  // With a starting total of 40 and a present total of 47, the rule is owed 7 misses.
  return source_->Misses(slot_) - offset_;
}

int64_t RuleWrapper::ExternalMissNsLocked() const {
  if (!source_ || disabled_.load()) return 0;
  const int64_t ns = source_->LastMissNs(slot_);
  // A miss no later than the start of counting was folded already or is not this rule's, so it
  // reports none.
  return ns > counting_since_ ? ns : 0;
}

// Moves what the source counted so far into the wrapper's own figures.
void RuleWrapper::FoldLocked() {
  // Both figures must be read before offset_ and counting_since_ move below, or the misses since
  // the last fold would be lost.
  if (const uint64_t n = ExternalMissesLocked(); n > 0) miss_count_.fetch_add(n, std::memory_order_relaxed);
  if (const int64_t ns = ExternalMissNsLocked(); ns > ToNanos(miss_at_.Load())) miss_at_.Store(FromNanos(ns));
  if (source_) offset_ = source_->Misses(slot_);
  counting_since_ = ToNanos(std::chrono::system_clock::now());
}

void RuleWrapper::AttachMissSource(std::shared_ptr<const MissSource> source, size_t slot) {
  std::lock_guard lock(mu_);
  // Settles the old source under its own slot and offset before they are replaced.
  FoldLocked();
  source_ = std::move(source);
  slot_ = slot;
  // Starts from the new source's present total, so misses it counted before being attached are
  // left out.
  offset_ = source_ ? source_->Misses(slot_) : 0;
}

void RuleWrapper::SetDisabled(bool disabled) {
  std::lock_guard lock(mu_);
  // Without this return, enabling an enabled rule would move offset_ forward and drop the misses
  // counted since.
  if (disabled == disabled_.load()) return;
  // Must precede the store: once disabled_ is set, the external figures read as 0 and nothing
  // would be folded.
  if (disabled) FoldLocked();
  disabled_.store(disabled);
  if (!disabled && source_) {
    // Counting restarts: what the source saw while the rule was off is not the rule's.
    offset_ = source_->Misses(slot_);
    counting_since_ = ToNanos(std::chrono::system_clock::now());
  }
}

uint64_t RuleWrapper::MissCount() const {
  std::lock_guard lock(mu_);
  return miss_count_.load(std::memory_order_relaxed) + ExternalMissesLocked();
}

SystemTime RuleWrapper::MissAt() const {
  std::lock_guard lock(mu_);
  const int64_t own = ToNanos(miss_at_.Load());
  return FromNanos(std::max(own, ExternalMissNsLocked()));
}

MatchResult RuleWrapper::Match(Metadata& m, const RuleMatchHelper& h) {
  // A switched-off rule is not asked at all and counts neither a hit nor a miss.
  if (IsDisabled()) return {};
  auto r = rule_->Match(m, h);
  if (r.matched) {
    Hit();
  } else {
    Miss();
  }
  return r;
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(RulePtr rule) { return std::make_shared<RuleWrapper>(std::move(rule)); }

}  // namespace engine::rules::wrapper

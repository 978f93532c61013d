/*
 * Turns numbers, money amounts and dates into display text, and scales layout lengths with the
 * text size. The money and decimal formatters share toStringAsFixed for rounding and TrimZeros for
 * dropping trailing zeros. Relative dates go through ageOf, which picks one unit, and
 * lastUpdateTimeDesc, which fetches the matching text. Two process-wide scales sit at the top: one
 * can be replaced, the other keeps its first value. The one-argument ap reads the former at the
 * moment of the call, so lengths computed earlier do not follow a later change.
 */
#include "client/common/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "client/l10n/l10n.h"

namespace zup::common {
namespace {

double g_text_scale = 1.0;
std::optional<double> g_platform_scale;

std::string TrimZeros(std::string s) {
  // Without a decimal point the zeros are significant: 20 must not become 2.
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string toStringAsFixed(double value, int digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  bool negative = std::signbit(value) && value != 0.0;
  double a = std::fabs(value);
  // glibc prints the exact decimal expansion of the double; round that half away from zero.
  char buf[512];
  // The digit right after the kept ones decides the rounding, so 1.005 with two digits, stored as
  // 1.00499..., gives 1.00.
  std::snprintf(buf, sizeof buf, "%.*f", digits + 30, a);
  std::string exact(buf);
  std::size_t dot = exact.find('.');
  std::string whole = exact.substr(0, dot);
  std::string frac = exact.substr(dot + 1);
  bool round_up = frac[digits] >= '5';
  std::string kept = whole + frac.substr(0, digits);
  if (round_up) {
    std::size_t k = kept.size();
    // The carry runs leftwards over nines and may add a digit: 9.96 with one digit goes from 99 to
    // 100, which is split into 10.0.
    while (k > 0) {
      --k;
      if (kept[k] == '9') {
        kept[k] = '0';
      } else {
        ++kept[k];
        break;
      }
      if (k == 0) kept.insert(kept.begin(), '1');
    }
  }
  // Counted from the end because a carry can lengthen the whole part.
  std::size_t whole_len = kept.size() - digits;
  std::string out = kept.substr(0, whole_len);
  if (digits > 0) out += "." + kept.substr(whole_len);
  // A negative value keeps its sign even when it rounds to zero: -0.04 gives -0.0.
  if (negative) out.insert(out.begin(), '-');
  return out;
}

std::string fixed(double value) { return TrimZeros(toStringAsFixed(value, 1)); }

std::string cenToYuanStr(std::int64_t cents) {
  if (cents % 100 == 0) return std::to_string(cents / 100);
  return TrimZeros(toStringAsFixed(static_cast<double>(cents) / 100.0, 2));
}

std::string cenToYuanStr(double cents) {
  // The bound lies below the 64-bit maximum, so llround stays in range; larger amounts give 0.
  if (!std::isfinite(cents) || std::fabs(cents) >= 9.0e18) return "0";
  return cenToYuanStr(static_cast<std::int64_t>(std::llround(cents)));
}

std::string priceFormat(double price) {
  if (price == std::trunc(price) && std::isfinite(price)) return TrimZeros(toStringAsFixed(price, 0));
  return TrimZeros(toStringAsFixed(price, 2));
}

double textScaleFactor() { return g_text_scale; }
void setTextScaleFactor(double factor) { g_text_scale = factor; }

double defaultTextScaleFactor() { return g_platform_scale.value_or(1.0); }
void setPlatformTextScaleFactor(double factor) {
  if (!g_platform_scale) g_platform_scale = factor;
}

// Half of the text growth reaches the layout: 16 at scale 1.5 gives 20.
double ap(double value, double scale) { return value * ((scale - 1) * 0.5 + 1); }
double ap(double value) { return ap(value, g_text_scale); }

std::string show(const DateTime& date) { return date.toString().substr(0, 10); }
std::string showFull(const DateTime& date) { return date.toString().substr(0, 19); }

bool isBeforeNow(const DateTime& date, const Clock& clock) { return date.isBefore(clock.now()); }

Age ageOf(const DateTime& date, const DateTime& now) {
  // A future date gives a negative difference, which passes no threshold and ends as justNow.
  std::int64_t us = now.microsecondsSinceEpoch() - date.microsecondsSinceEpoch();
  std::int64_t minutes = us / 60'000'000;
  std::int64_t hours = us / 3'600'000'000LL;
  std::int64_t days = us / 86'400'000'000LL;
  // Days 360 to 364 count as 12 months; 365 is the first full year.
  if (days > 364) return {Age::Unit::years, days / 365};
  if (days >= 30) return {Age::Unit::months, days / 30};
  if (days >= 1) return {Age::Unit::days, days};
  if (hours >= 1) return {Age::Unit::hours, hours};
  if (minutes >= 1) return {Age::Unit::minutes, minutes};
  return {Age::Unit::justNow, 0};
}

// The relative ages are the localisation frame's plural messages of the current locale.
std::string AgoTexts::yearsAgo(std::int64_t n) const { return l10n::texts().yearsAgo(n).toStdString(); }
std::string AgoTexts::monthsAgo(std::int64_t n) const { return l10n::texts().monthsAgo(n).toStdString(); }
std::string AgoTexts::daysAgo(std::int64_t n) const { return l10n::texts().daysAgo(n).toStdString(); }
std::string AgoTexts::hoursAgo(std::int64_t n) const { return l10n::texts().hoursAgo(n).toStdString(); }
std::string AgoTexts::minutesAgo(std::int64_t n) const { return l10n::texts().minutesAgo(n).toStdString(); }
std::string AgoTexts::justNow() const { return l10n::texts().justNow().toStdString(); }

std::string lastUpdateTimeDesc(const DateTime& date, const AgoTexts& texts, const Clock& clock) {
  Age age = ageOf(date, clock.now());
  switch (age.unit) {
    case Age::Unit::years:
      return texts.yearsAgo(age.count);
    case Age::Unit::months:
      return texts.monthsAgo(age.count);
    case Age::Unit::days:
      return texts.daysAgo(age.count);
    case Age::Unit::hours:
      return texts.hoursAgo(age.count);
    case Age::Unit::minutes:
      return texts.minutesAgo(age.count);
    case Age::Unit::justNow:
      break;
  }
  return texts.justNow();
}

EdgeInsets baseInfoEdgeInsets() { return {ap(16), ap(16), ap(16), ap(16)}; }
EdgeInsets listHeaderPadding() { return {ap(16), ap(24), ap(8), ap(8)}; }
// The clamp covers small counts: 0 rows would give -16, while 2 rows give 176 before scaling.
double getWidgetHeight(double rows) { return ap(std::max(0.0, rows * 96 - 16)); }

}  // namespace zup::common

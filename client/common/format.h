// Number, date and layout formatting for the screens.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

#include "client/common/clock.h"
#include "client/common/date_time.h"

namespace zup::common {

// The decimal text of `value` with `digits` decimals, rounded half away from zero on the
// exact value of the double (2.25 gives 2.3 with one digit).
std::string toStringAsFixed(double value, int digits);

// One decimal place, then trailing zeros and a trailing "." removed: 1.5, 2, 0.
std::string fixed(double value);

// An amount in cents as text: 2000 gives 20, 1999 gives 19.99, 1990 gives 19.9.
std::string cenToYuanStr(std::int64_t cents);
// The panel's amounts arrive as reals (1234.5 fen): rounded half away from zero to whole
// cents first, then as above; a value that is not finite gives "0".
std::string cenToYuanStr(double cents);
// Other integer types take the integer form (an int would otherwise be ambiguous).
template <std::integral T>
std::string cenToYuanStr(T cents) {
  return cenToYuanStr(static_cast<std::int64_t>(cents));
}
// The same formatting without the division: 19.9 gives 19.9, 20.0 gives 20.
std::string priceFormat(double price);

// The text scale of the user interface; set by the theme, 1 until then.
double textScaleFactor();
void setTextScaleFactor(double factor);
// The platform's text scale factor as first read (the theme's factor when the user's own
// scale is off); the first call to set it wins.
double defaultTextScaleFactor();
void setPlatformTextScaleFactor(double factor);

// Scales a layout length with the text scale s: x * ((s - 1) * 0.5 + 1).
double ap(double value);
double ap(double value, double scale);

// Dates: "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS".
std::string show(const DateTime& date);
std::string showFull(const DateTime& date);
bool isBeforeNow(const DateTime& date, const Clock& clock = processClock());

// How long ago a date was, in whole units; the screens turn it into a localised text.
struct Age {
  enum class Unit { justNow, minutes, hours, days, months, years };
  Unit unit;
  std::int64_t count;
  friend bool operator==(const Age&, const Age&) = default;
};
Age ageOf(const DateTime& date, const DateTime& now);

// The localised texts of an age (the message tables give them); English by default.
class AgoTexts {
 public:
  virtual ~AgoTexts() = default;
  virtual std::string yearsAgo(std::int64_t n) const;
  virtual std::string monthsAgo(std::int64_t n) const;
  virtual std::string daysAgo(std::int64_t n) const;
  virtual std::string hoursAgo(std::int64_t n) const;
  virtual std::string minutesAgo(std::int64_t n) const;
  virtual std::string justNow() const;
};
std::string lastUpdateTimeDesc(const DateTime& date, const AgoTexts& texts, const Clock& clock = processClock());

// Layout constants.
inline constexpr double kHeaderHeight = 40;
// The common blur: a Gaussian of sigma 5 both ways, mirrored at the edges.
inline constexpr double kCommonFilterSigma = 5;

struct EdgeInsets {
  double left, top, right, bottom;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};
// 16 on every side, through ap.
EdgeInsets baseInfoEdgeInsets();
// Left 16, top 24, right 8, bottom 8, through ap.
EdgeInsets listHeaderPadding();
// max(0, rows * 96 - 16) through ap: a dashboard card spanning that many rows.
double getWidgetHeight(double rows);

}  // namespace zup::common

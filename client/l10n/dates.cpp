/*
 * Turns dates into short texts for display. `shortDate` lets ICU choose the pattern that suits the
 * current locale, while `conversationEndTime` uses fixed numeric patterns whatever the language.
 * Both leave out the year when it equals that of the reference day, which the caller passes in, so
 * no clock is read here.
 */
#include "client/l10n/dates.h"

#include <memory>
#include <string>

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "client/l10n/l10n.h"

namespace zup::l10n {
namespace {

// The ICU locale of the current name ("zh_CN", "ru", "en_US").
icu::Locale currentIcuLocale() {
  const std::string name = currentLocaleName().toStdString();
  return icu::Locale::createCanonical(name.c_str());
}

// The skeleton names the wanted fields, not their order: for `MMMd` ICU gives "Mar 5" in en_US.
// When ICU reports a failure the result is the ISO date, such as 2024-03-05.
QString formatWithSkeleton(const QDate& date, const char* skeleton) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = currentIcuLocale();
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return date.toString(Qt::ISODate);
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) return date.toString(Qt::ISODate);
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return date.toString(Qt::ISODate);
  // The date is a calendar day: format it at noon UTC in UTC, so no zone moves it.
  format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  const QDateTime noon(date, QTime(12, 0), Qt::UTC);
  icu::UnicodeString out;
  format.format(static_cast<UDate>(noon.toMSecsSinceEpoch()), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return QString::fromStdString(utf8);
}

}  // namespace

QString shortDate(const QDate& date, const QDate& today) {
  if (!date.isValid()) return QString();
  // The calendar year decides, not the distance: on 2025-01-02, 2024-12-31 still gets its year.
  return formatWithSkeleton(date, date.year() == today.year() ? "MMMd" : "yMMMd");
}

QString conversationEndTime(const QDateTime& when, const QDateTime& now) {
  // Days are compared in local time: 23:30 UTC is already 01:30 of the next day at UTC+2.
  const QDateTime local = when.toLocalTime();
  const QDate day = local.date();
  const QDate today = now.toLocalTime().date();
  const QString time = local.toString(QStringLiteral("HH:mm"));
  if (day == today) return time;
  if (day.year() == today.year()) return local.toString(QStringLiteral("MM-dd ")) + time;
  return local.toString(QStringLiteral("yyyy-MM-dd ")) + time;
}

}  // namespace zup::l10n

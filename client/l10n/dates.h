// Dates as the screens write them, in the frame's current locale (the name of the latest
// load, resolved as lookups resolve it), so a language switch changes them with the texts.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

namespace zup::l10n {

// Month and day in the current locale's own order and month names ("Dec 17", "17 дек.",
// "12月17日"); with the year when the date is not in today's year.
QString shortDate(const QDate& date, const QDate& today = QDate::currentDate());

// When a support conversation ended, in local time: "09:05" on today's date, "03-07 09:05"
// on another day of this year, "2024-12-31 23:05" before. Digits only, the same in every
// locale.
QString conversationEndTime(const QDateTime& when, const QDateTime& now = QDateTime::currentDateTime());

}  // namespace zup::l10n

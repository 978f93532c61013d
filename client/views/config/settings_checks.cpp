/*
 * Turns the texts typed into the settings fields into messages or numbers. The checks share one
 * integer parser and one helper that puts a field's label into a message, and an empty result
 * means the input is accepted. Submitting the ports runs the field check on the shown fields first
 * and then parses all five, so what is stored comes from the same parser as what was checked.
 */
#include "client/views/config/settings_checks.h"

#include <limits>

#include "client/common/utils.h"
#include "client/theme/texts.h"
#include "client/l10n/text_keys.h"

namespace zup::config {

namespace {

// `labelKey` is a message key too: its text is looked up first and then placed into the tip.
QString tipWithLabel(const char* tip, const QString& labelKey) {
  return theme::lookupText(QString::fromLatin1(tip), {theme::lookupText(labelKey)});
}

}  // namespace

std::optional<std::int64_t> parseInteger(const QString& text) {
  const QString t = text.trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
    negative = t[i] == QLatin1Char('-');
    ++i;
  }
  // Nothing is left after the blanks and the sign, as in "" or "-".
  if (i == t.size()) return std::nullopt;
  // Accumulated as a negative number so that the smallest 64-bit value parses too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < t.size(); ++i) {
    const QChar c = t[i];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    const int digit = c.unicode() - '0';
    // Refuses the digit before the multiplication could overflow. After 922337203685477580 a digit
    // 8 still fits, giving exactly kMin, while a 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The smallest value has no positive counterpart, so an unsigned 9223372036854775808 is
    // refused here.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

QString keepAliveIntervalCheck(const QString& text) {
  const QString label = QStringLiteral("interval");
  // Only a truly empty text counts as empty; blanks alone fail the parse and get the number
  // message.
  if (text.isEmpty()) return tipWithLabel("emptyTip", label);
  const auto value = parseInteger(text);
  if (!value || *value < 0) return tipWithLabel("numberTip", label);
  return {};
}

QString testUrlCheck(const QString& text) {
  const QString label = QStringLiteral("testUrl");
  if (text.isEmpty()) return tipWithLabel("emptyTip", label);
  if (!common::isUrl(text.toStdString())) return tipWithLabel("urlTip", label);
  return {};
}

QString emptyCheck(const QString& text, const QString& labelKey) {
  if (text.isEmpty()) return tipWithLabel("emptyTip", labelKey);
  return {};
}

QString portLabelKey(PortField field) {
  switch (field) {
    case PortField::mixed: return QStringLiteral("mixedPort");
    case PortField::http: return QStringLiteral("port");
    case PortField::socks: return QStringLiteral("socksPort");
    case PortField::redir: return QStringLiteral("redirPort");
    case PortField::tproxy: return QStringLiteral("tproxyPort");
  }
  return {};
}

QString portCheck(PortField field, const PortTexts& texts) {
  const auto index = static_cast<std::size_t>(field);
  const QString label = portLabelKey(field);
  const QString& text = texts[index];
  if (text.isEmpty()) return tipWithLabel("emptyTip", label);
  const auto value = parseInteger(text);
  if (!value) return tipWithLabel("numberTip", label);
  // Leaves before the range and conflict checks, so an extra port's 0 passes both.
  if (field != PortField::mixed && *value == 0) return {};
  if (*value < kMinPort || *value > kMaxPort) return tipWithLabel("portTip", label);
  for (std::size_t other = 0; other < kPortCount; ++other) {
    if (other == index) continue;
    // A field that does not parse gives no value and so never equals this one, which is a number
    // here.
    if (parseInteger(texts[other]) == value) return theme::lookupText(QString::fromLatin1(l10n::key::portConflictTip));
  }
  return {};
}

std::optional<PortValues> portsToSubmit(const PortTexts& texts, bool expanded) {
  // The mixed port is the first enum value, so a count of 1 covers exactly that field.
  const std::size_t shown = expanded ? kPortCount : 1;
  for (std::size_t i = 0; i < shown; ++i) {
    if (!portCheck(static_cast<PortField>(i), texts).isEmpty()) return std::nullopt;
  }
  PortValues out{};
  for (std::size_t i = 0; i < kPortCount; ++i) {
    const auto value = parseInteger(texts[i]);
    // Hidden fields need only parse: "80" is stored, "12x" stops the whole submit.
    if (!value) return std::nullopt;
    out[i] = *value;
  }
  return out;
}

PortTexts portTextsOf(const QStringList& list) {
  PortTexts out;
  // A short list leaves the remaining texts empty, which portsToSubmit refuses; extra entries are
  // ignored.
  for (std::size_t i = 0; i < kPortCount && static_cast<qsizetype>(i) < list.size(); ++i) out[i] = list[i];
  return out;
}

}  // namespace zup::config

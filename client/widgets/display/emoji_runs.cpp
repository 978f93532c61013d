/*
 * Splits text into runs of emoji and of other text so that emoji can be drawn in a font of their
 * own. ICU finds the character clusters, each cluster is judged as a whole, and neighbours of the
 * same kind are joined. The styled text and the QML list are both built from these runs.
 */
#include "client/widgets/display/emoji_runs.h"

#include <QVariantMap>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace zup::display {

namespace {

bool clusterIsEmoji(const char16_t* s, int32_t begin, int32_t end) {
  int regional = 0;
  for (int32_t i = begin; i < end;) {
    UChar32 c;
    U16_NEXT(s, i, end, c);
    if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) {
      return true;
    }
    if (u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR)) ++regional;
    if (c == 0x20E3) return true;  // combining keycap: "1️⃣"
  }
  // A flag is a pair of regional indicators; a single one is only a letter symbol.
  return regional >= 2;
}

}  // namespace

std::vector<EmojiRun> emojiRuns(const QString& text) {
  std::vector<EmojiRun> out;
  if (text.isEmpty()) return out;
  const auto* s = reinterpret_cast<const char16_t*>(text.utf16());
  const auto length = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", s, length, &status);
  if (U_FAILURE(status)) {
    // If ICU cannot open its iterator, the text is still returned, as one plain run.
    out.push_back({text, false});
    return out;
  }
  int32_t begin = ubrk_first(it);
  for (int32_t end = ubrk_next(it); end != UBRK_DONE; begin = end, end = ubrk_next(it)) {
    const bool emoji = clusterIsEmoji(s, begin, end);
    // ICU's offsets count UTF-16 units, as QString does, so they index the text directly.
    const QString part = text.mid(begin, end - begin);
    if (!out.empty() && out.back().emoji == emoji) out.back().text += part;
    else out.push_back({part, emoji});
  }
  ubrk_close(it);
  return out;
}

QString emojiStyledText(const QString& text, const QString& emojiFamily) {
  QString out;
  const QString family = emojiFamily.toHtmlEscaped();
  for (const EmojiRun& run : emojiRuns(text)) {
    QString escaped = run.text.toHtmlEscaped();
    // Done after the escaping, which would otherwise turn the inserted break tag into visible
    // text.
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    if (run.emoji) out += QStringLiteral("<font face=\"%1\">%2</font>").arg(family, escaped);
    else out += escaped;
  }
  return out;
}

QVariantList Emoji::runs(const QString& text) {
  QVariantList out;
  for (const EmojiRun& run : emojiRuns(text)) {
    out.push_back(QVariantMap{{QStringLiteral("text"), run.text}, {QStringLiteral("emoji"), run.emoji}});
  }
  return out;
}

}  // namespace zup::display

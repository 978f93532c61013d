// Cuts a text into runs of emoji and of other text, so the emoji are drawn with the emoji
// font. Qt's regular expressions know no emoji properties, so the runs come from ICU: a
// grapheme cluster is emoji when it holds an Extended_Pictographic or Emoji_Presentation
// code point, a regional-indicator pair (a flag) or a keycap; ZWJ sequences are one
// cluster, so a family or a flag is never split.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace zup::display {

struct EmojiRun {
  QString text;
  bool emoji = false;
  friend bool operator==(const EmojiRun&, const EmojiRun&) = default;
};

// Adjacent clusters of the same kind form one run; an empty text gives no runs.
std::vector<EmojiRun> emojiRuns(const QString& text);

// The runs as styled text: emoji runs in the font family, every run escaped.
QString emojiStyledText(const QString& text, const QString& emojiFamily);

class Emoji : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // [{text, emoji}] for QML.
  Q_INVOKABLE static QVariantList runs(const QString& text);
  Q_INVOKABLE static QString styledText(const QString& text, const QString& emojiFamily) {
    return emojiStyledText(text, emojiFamily);
  }
};

}  // namespace zup::display

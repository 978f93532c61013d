// The texts of the screens by message key, through the localisation frame (client/l10n):
// the current locale's text with the arguments put in ("{0}", "{1}" ...), the English text
// where the table has none; a key without a message shows the key itself.
//
// QML reads them through the singleton `Texts` (Texts.qml), whose `get` reads the frame's
// revision before it asks `TextTables.lookup`, so every binding that calls it is evaluated
// again after a language change; a binding that called a C++ method directly would record
// no dependency and keep its old text.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace zup::theme {

// The message with the arguments put in; the key itself when there is no message.
QString lookupText(const QString& key, const QVariantList& args = {});
// Whether the English table has the key.
bool hasText(const QString& key);

class TextTables : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The default locale name of the latest load ("en" before any); writing it loads that
  // locale (a name as the settings store it: "en", "ja", "ru", "zh_CN").
  Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY revisionChanged)
  Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

 public:
  explicit TextTables(QObject* parent = nullptr);
  Q_INVOKABLE QString lookup(const QString& key, const QVariantList& args = {}) const { return lookupText(key, args); }
  Q_INVOKABLE bool has(const QString& key) const { return hasText(key); }
  QString locale() const;
  void setLocale(const QString& locale);
  int revision() const;

 signals:
  void revisionChanged();
};

}  // namespace zup::theme

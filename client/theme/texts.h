// The texts of the screens: one lookup by message key, with arguments inserted in order
// ("{0}", "{1}" ...) and the English text as the fallback; a key without a message shows
// the key itself. Until the localisation tables exist the English table is the only one.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace zup::theme {

// The English message of a key, or null when there is none.
const char* englishText(const QString& key);
// The message with the arguments put in; the key itself when there is no message.
QString lookupText(const QString& key, const QVariantList& args = {});

class Texts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY localeChanged)

 public:
  using QObject::QObject;
  Q_INVOKABLE QString get(const QString& key, const QVariantList& args = {}) const { return lookupText(key, args); }
  Q_INVOKABLE bool has(const QString& key) const { return englishText(key) != nullptr; }
  QString locale() const { return locale_; }
  void setLocale(const QString& locale) {
    if (locale == locale_) return;
    locale_ = locale;
    emit localeChanged();
  }

 signals:
  void localeChanged();

 private:
  QString locale_ = QStringLiteral("en");
};

}  // namespace zup::theme

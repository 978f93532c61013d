// The localisation frame: the four supported locales, loading a locale's message table, and
// the lookups the accessors of AppLocalizations and the screens use.
//
// Before any load every text is the accessor's English and plural choices follow the en_US
// rules. A load installs its locale's table once (tables are built on first load and kept)
// and sets the default locale name; every later lookup resolves that name against the
// installed tables by the name itself, its canonical form and its language-only form. A key
// the table lacks shows the English text; a computed name (an enumeration value's name, a
// locale name) that no table knows shows itself. Loading and lookups belong to the UI thread.
#pragma once

#include <cstdint>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "client/l10n/app_localizations.h"
#include "client/l10n/locale.h"

namespace zup::l10n {

// en, ja, ru, zh_CN, in this order.
const std::vector<Locale>& supportedLocales();
// True when the locale's language is that of a supported locale (script and country aside).
bool isSupported(const Locale& locale);

// "zh-cn" gives "zh_CN": "-" reads as "_" and a two- or three-letter country is upper case.
QString canonicalName(const QString& name);
// The part before the first "-" or "_", in lower case ("en_US" gives "en").
QString languageOnly(const QString& name);

// Finds the table for the name (itself, its canonical form, its language-only form) and
// installs it once; false when there is none.
bool initializeMessages(const QString& name);
// The default locale name of the latest load; empty before the first.
QString defaultLocaleName();
// The name lookups resolve: the default locale name, "en_US" before any load.
QString currentLocaleName();
// Grows by one with every load, so a binding that reads it follows the language.
std::uint64_t revision();
// How many times the table of a supported locale was built (tests: once per process).
int tableBuilds(const QString& tableName);

// The message lookup: the text of the key in the current table with the arguments put in,
// else the English text. An empty key looks the English text itself up (computed names).
QString messageLookup(const QString& english, const QString& key, const QStringList& args = {});
// A computed name's text: the name when no table knows it.
QString computedText(const QString& name);
// The text of a key as its accessor gives it (plural keys take the count as argument 0); a
// key the en table lacks gives itself. Screens that look texts up by key go through this.
QString textOfKey(const QString& key, const QStringList& args = {});
// Whether the en table has the key.
bool hasKey(const QString& key);
// Stateless: any instance gives the texts of the latest load.
inline AppLocalizations texts() { return AppLocalizations{}; }

// Says when a load changed the current locale (the QML texts and the tray listen).
class LocaleNotifier : public QObject {
  Q_OBJECT
 public:
  static LocaleNotifier& instance();
 signals:
  void changed();
};

namespace detail {
QString keyText(int index, const QStringList& args);
QString pluralText(int index, std::int64_t count);
// Back to the state before any load, for tests that need it.
void resetForTesting();
}  // namespace detail

}  // namespace zup::l10n

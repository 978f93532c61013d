/*
 * Passes text lookups and the locale between QML and the localisation frame, keeping no copy of
 * either, and forwards the frame's change signal as revisionChanged.
 */
#include "client/theme/texts.h"

#include "client/l10n/l10n.h"

namespace zup::theme {

QString lookupText(const QString& key, const QVariantList& args) {
  QStringList strings;
  strings.reserve(args.size());
  for (const QVariant& a : args) strings.push_back(a.toString());
  return l10n::textOfKey(key, strings);
}

bool hasText(const QString& key) { return l10n::hasKey(key); }

TextTables::TextTables(QObject* parent) : QObject(parent) {
  connect(&l10n::LocaleNotifier::instance(), &l10n::LocaleNotifier::changed, this, &TextTables::revisionChanged);
}

QString TextTables::locale() const {
  const QString name = l10n::defaultLocaleName();
  return name.isEmpty() ? QStringLiteral("en") : name;
}

void TextTables::setLocale(const QString& locale) {
  // Before any load the frame's name is empty, so writing "en" still loads it although locale()
  // already reads "en".
  if (locale == l10n::defaultLocaleName()) return;
  auto parsed = l10n::Locale::fromName(locale);
  if (!parsed) return;
  l10n::AppLocalizations::load(*parsed);
}

int TextTables::revision() const { return static_cast<int>(l10n::revision()); }

}  // namespace zup::theme

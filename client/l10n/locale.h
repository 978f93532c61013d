// A locale as the localisation frame takes it: a language code with an optional script and
// country. A present but empty country counts as none when the locale is loaded.
#pragma once

#include <optional>

#include <QString>

namespace zup::l10n {

struct Locale {
  QString language;
  std::optional<QString> script;
  std::optional<QString> country;

  // "en", "zh_CN", "zh_Hans_CN": the name split at "_" (one part: the language; two: language
  // and country; three: language, script and country); none for any other number of parts
  // and for an empty name.
  static std::optional<Locale> fromName(const QString& name);
  // The name: the language, then "_" and the script, then "_" and the country, each where
  // present.
  QString name() const;
  friend bool operator==(const Locale&, const Locale&) = default;
};

}  // namespace zup::l10n

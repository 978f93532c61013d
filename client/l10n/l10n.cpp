/*
 * Turns a key and its arguments into a text of the loaded language. load resolves a locale name to
 * a source table through triesOf, builds that table once, records the name and then signals the
 * change. Lookups resolve the recorded name the same way against the installed tables, find the
 * key's index and put the arguments in. keyText and pluralText supply the English text for keys
 * the current table cannot answer. What a load sets sits in one process-wide FrameState without a
 * lock, and AppLocalizations::current throws until a load has run.
 */
#include "client/l10n/l10n.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include "client/l10n/tables/messages.h"

namespace zup::l10n {
namespace {

using tables::Kind;

// A table as lookups read it: the rows of its source turned into texts once.
struct Message {
  // In a built table, true only for rows whose source has an other form; lookups show English for
  // the rest.
  bool present = false;
  QString other, one, few, many;
};
struct BuiltTable {
  QString name;
  std::string language;
  std::vector<Message> messages;
};

struct FrameState {
  std::optional<QString> defaultName;
  // Set by the first load that found a table; until then every lookup is English.
  bool lookupInstalled = false;
  // Points into the tables that built owns, so the two maps must be emptied together. One table
  // may stand here under two names.
  std::map<QString, const BuiltTable*> installed;
  std::map<QString, std::unique_ptr<BuiltTable>> built;
  std::map<QString, int> builds;
  std::map<std::string, std::unique_ptr<icu::PluralRules>> rules;
  std::uint64_t revision = 0;
  bool loaded = false;
};

FrameState& state() {
  static FrameState s;
  return s;
}

// Keeps a missing form (null) apart from an empty one, which chooseForm relies on to fall back to
// the other form.
QString utf8(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

const tables::TableSource* findExact(const QString& name) {
  for (int i = 0; i < tables::kTableCount; ++i) {
    if (name == QLatin1String(tables::kTables[i].name)) return &tables::kTables[i];
  }
  return nullptr;
}

// The tries of a name: itself, its canonical form, its language-only form.
std::vector<QString> triesOf(const QString& name) {
  // Doubles are dropped and the order is kept: "ru_RU" gives "ru_RU" and "ru", "en" gives only
  // "en".
  std::vector<QString> out{name};
  for (const QString& n : {canonicalName(name), languageOnly(name)}) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

const BuiltTable& buildTable(const tables::TableSource& source) {
  auto& s = state();
  const QString name = QString::fromLatin1(source.name);
  auto it = s.built.find(name);
  if (it != s.built.end()) return *it->second;
  auto table = std::make_unique<BuiltTable>();
  table->name = name;
  table->language = source.language;
  table->messages.resize(tables::kKeyCount);
  for (int i = 0; i < tables::kKeyCount; ++i) {
    const auto& raw = source.messages[i];
    if (!raw.other) continue;
    table->messages[i] = Message{true, utf8(raw.other), utf8(raw.one), utf8(raw.few), utf8(raw.many)};
  }
  ++s.builds[name];
  return *s.built.emplace(name, std::move(table)).first->second;
}

// Null sends the caller to English. That happens before any table was found, and also after a load
// of a name without a table, because the name is recorded all the same and none of its tries is
// installed.
const BuiltTable* currentTable() {
  auto& s = state();
  if (!s.lookupInstalled) return nullptr;
  for (const QString& n : triesOf(currentLocaleName())) {
    auto it = s.installed.find(n);
    if (it != s.installed.end()) return it->second;
  }
  return nullptr;
}

// Binary search over [lo, hi), so kKeys must stay sorted in strcmp's byte order; a key out of
// order can be missed and its text then falls back.
int indexOf(const QString& key) {
  const QByteArray k = key.toUtf8();
  int lo = 0, hi = tables::kKeyCount;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = std::strcmp(tables::kKeys[mid].key, k.constData());
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return -1;
}

// Arguments go in in one pass, so an argument holding "{1}" stays as it is.
QString insertArguments(const QString& text, const QStringList& args) {
  if (args.isEmpty() || !text.contains(QLatin1Char('{'))) return text;
  QString out;
  out.reserve(text.size() + 16);
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('{')) {
      qsizetype j = i + 1;
      // Reads one to three digits. "{12}" is argument 12, while "{}", "{a}" and "{1000}" are
      // copied as they stand. A number past the last argument drops its placeholder without a
      // trace.
      int n = 0;
      while (j < text.size() && text[j].isDigit() && j - i <= 3) n = n * 10 + text[j++].digitValue();
      if (j > i + 1 && j < text.size() && text[j] == QLatin1Char('}')) {
        if (n < args.size()) out += args[n];
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The CLDR cardinal category of the count in the language ("one", "few", "many", "other").
QString pluralCategory(const std::string& language, std::int64_t count) {
  auto& s = state();
  auto it = s.rules.find(language);
  if (it == s.rules.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(language.c_str()), status));
    // A failure is cached as a null entry, so ICU is asked once per language and each count then
    // takes "other". With Russian rules 21 is "one", 22 is "few" and 25 is "many".
    if (U_FAILURE(status)) rules.reset();
    it = s.rules.emplace(language, std::move(rules)).first;
  }
  if (!it->second) return QStringLiteral("other");
  icu::UnicodeString category = it->second->select(static_cast<double>(count));
  std::string out;
  category.toUTF8String(out);
  return QString::fromStdString(out);
}

// Categories without a field of their own, such as "two", and forms the table leaves out end in
// the other form.
QString chooseForm(const Message& m, const QString& category) {
  if (category == QLatin1String("one") && !m.one.isNull()) return m.one;
  if (category == QLatin1String("few") && !m.few.isNull()) return m.few;
  if (category == QLatin1String("many") && !m.many.isNull()) return m.many;
  return m.other;
}

// Reads row 0 of kTables, which must stay the en table. It bypasses buildTable, so tableBuilds
// does not count it and resetForTesting leaves it alone.
const Message& englishMessage(int index) {
  static const std::vector<Message> english = [] {
    std::vector<Message> out(tables::kKeyCount);
    const auto& en = tables::kTables[0];
    for (int i = 0; i < tables::kKeyCount; ++i) {
      const auto& raw = en.messages[i];
      out[i] = Message{true, utf8(raw.other), utf8(raw.one), utf8(raw.few), utf8(raw.many)};
    }
    return out;
  }();
  return english[index];
}

}  // namespace

// Splits at "_" only: "zh-CN" becomes a language with no country, and "en_" gets an empty country,
// which load handles. The middle of three parts is the script.
std::optional<Locale> Locale::fromName(const QString& name) {
  if (name.isEmpty()) return std::nullopt;
  const QStringList parts = name.split(QLatin1Char('_'));
  switch (parts.size()) {
    case 1: return Locale{parts[0], std::nullopt, std::nullopt};
    case 2: return Locale{parts[0], std::nullopt, parts[1]};
    case 3: return Locale{parts[0], parts[1], parts[2]};
    default: return std::nullopt;
  }
}

QString Locale::name() const {
  QString out = language;
  if (script) out += QLatin1Char('_') + *script;
  if (country) out += QLatin1Char('_') + *country;
  return out;
}

const std::vector<Locale>& supportedLocales() {
  static const std::vector<Locale> locales = {
      {QStringLiteral("en"), std::nullopt, std::nullopt},
      {QStringLiteral("ja"), std::nullopt, std::nullopt},
      {QStringLiteral("ru"), std::nullopt, std::nullopt},
      {QStringLiteral("zh"), std::nullopt, QStringLiteral("CN")},
  };
  return locales;
}

bool isSupported(const Locale& locale) {
  for (const auto& l : supportedLocales()) {
    if (l.language == locale.language) return true;
  }
  return false;
}

// The first part is left as it is, and so is a four-letter script: "zh-hant-tw" gives
// "zh_hant_TW".
QString canonicalName(const QString& name) {
  QString n = name;
  n.replace(QLatin1Char('-'), QLatin1Char('_'));
  QStringList parts = n.split(QLatin1Char('_'));
  for (qsizetype i = 1; i < parts.size(); ++i) {
    if (parts[i].size() == 2 || parts[i].size() == 3) parts[i] = parts[i].toUpper();
  }
  return parts.join(QLatin1Char('_'));
}

QString languageOnly(const QString& name) {
  qsizetype cut = name.size();
  for (qsizetype i = 0; i < name.size(); ++i) {
    if (name[i] == QLatin1Char('-') || name[i] == QLatin1Char('_')) {
      cut = i;
      break;
    }
  }
  return name.left(cut).toLower();
}

bool initializeMessages(const QString& name) {
  auto& s = state();
  std::optional<QString> available;
  for (const QString& n : triesOf(name)) {
    if (findExact(n)) {
      available = n;
      break;
    }
  }
  if (!available) return false;
  s.lookupInstalled = true;
  // Stored under both the name found and its canonical form, so later lookups hit on either. A
  // repeated load skips this block.
  if (!s.installed.count(*available)) {
    const BuiltTable& table = buildTable(*findExact(*available));
    s.installed[*available] = &table;
    s.installed[canonicalName(*available)] = &table;
  }
  return true;
}

AppLocalizations AppLocalizations::load(const Locale& locale) {
  auto& s = state();
  // An empty country would leave a trailing "_" in the name, so only the language is used.
  const QString name = locale.country && locale.country->isEmpty() ? locale.language : locale.name();
  const QString canonical = canonicalName(name);
  initializeMessages(canonical);
  s.defaultName = canonical;
  s.loaded = true;
  ++s.revision;
  // Last, so that listeners reading texts or revision() from the signal already get the new
  // locale.
  emit LocaleNotifier::instance().changed();
  return AppLocalizations{};
}

AppLocalizations AppLocalizations::current() {
  if (!state().loaded) throw std::logic_error("AppLocalizations read before a locale was loaded");
  return AppLocalizations{};
}

QString defaultLocaleName() { return state().defaultName.value_or(QString()); }

// The first read before a load stores "en_US", so defaultLocaleName gives it from then on too.
QString currentLocaleName() {
  auto& s = state();
  if (!s.defaultName) s.defaultName = QStringLiteral("en_US");
  return *s.defaultName;
}

std::uint64_t revision() { return state().revision; }

int tableBuilds(const QString& tableName) {
  auto it = state().builds.find(tableName);
  return it == state().builds.end() ? 0 : it->second;
}

// The English text is returned untouched, so a caller must have put the arguments into it already,
// as keyText does.
QString messageLookup(const QString& english, const QString& key, const QStringList& args) {
  const BuiltTable* table = currentTable();
  if (!table) return english;
  const int index = indexOf(key.isEmpty() ? english : key);
  if (index < 0 || !table->messages[index].present) return english;
  const Message& m = table->messages[index];
  // A plural whose first argument is not a whole number takes the other form.
  if (tables::kKeys[index].kind == Kind::Plural && !args.isEmpty()) {
    bool ok = false;
    const qint64 count = args[0].toLongLong(&ok);
    if (ok) return insertArguments(chooseForm(m, pluralCategory(table->language, count)), args);
  }
  return insertArguments(m.other, args);
}

QString computedText(const QString& name) { return messageLookup(name, QString(), {}); }

bool hasKey(const QString& key) { return indexOf(key) >= 0; }

QString textOfKey(const QString& key, const QStringList& args) {
  const int index = indexOf(key);
  if (index < 0) return key;
  if (tables::kKeys[index].kind == Kind::Plural) {
    bool ok = false;
    // Without arguments ok stays false, so the text comes from keyText with its placeholders left
    // in.
    const qint64 count = args.isEmpty() ? 0 : args[0].toLongLong(&ok);
    if (ok) return detail::pluralText(index, count);
  }
  return detail::keyText(index, args);
}

LocaleNotifier& LocaleNotifier::instance() {
  static LocaleNotifier* notifier = new LocaleNotifier;  // lives for the process
  return *notifier;
}

namespace detail {

QString keyText(int index, const QStringList& args) {
  const QString key = QString::fromLatin1(tables::kKeys[index].key);
  return messageLookup(insertArguments(englishMessage(index).other, args), key, args);
}

QString pluralText(int index, std::int64_t count) {
  const QStringList args{QString::number(count)};
  const QString key = QString::fromLatin1(tables::kKeys[index].key);
  // A table that answers has chosen among its own forms.
  if (const BuiltTable* table = currentTable()) {
    // The English passed is empty because it cannot surface: the row was just seen to be present.
    if (table->messages[index].present) return messageLookup(QString(), key, args);
  }
  const Message& english = englishMessage(index);
  if (count == 1) return insertArguments(english.one.isNull() ? english.other : english.one, args);
  std::string language = languageOnly(currentLocaleName()).toStdString();
  return insertArguments(chooseForm(english, pluralCategory(language, count)), args);
}

// The plural rules stay, as they depend on no load. revision grows instead of returning to zero,
// so a reader never sees an old value again; changed() is not emitted.
void resetForTesting() {
  auto& s = state();
  s.defaultName.reset();
  s.lookupInstalled = false;
  s.installed.clear();
  s.built.clear();
  s.builds.clear();
  s.loaded = false;
  ++s.revision;
}

}  // namespace detail
}  // namespace zup::l10n

/*
 * Exercises the localisation frame at two levels. The fixture tests load a locale and read texts,
 * plurals and dates back through the same calls the client uses, and they depend on process-wide
 * state (the loaded locale, the built tables, the revision) that has to be reset around each test.
 * The table tests walk the generated rows directly and check them against the key list. Three
 * further tests scan the client's sources for keys without a message and for literal English, and
 * skip themselves when no source folder is given.
 */
#include "client/l10n/l10n.h"
#include "client/l10n/dates.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "client/l10n/tables/messages.h"

namespace zup::l10n {
namespace {

// The parse result is dereferenced unchecked, so the name must have one to three parts separated
// by "_"; a name that does not parse has no value to take.
Locale localeOf(const char* name) { return *Locale::fromName(QString::fromUtf8(name)); }

// Every case starts as a fresh process would: no table installed, no locale loaded.
class L10nFrame : public ::testing::Test {
 protected:
  void SetUp() override { detail::resetForTesting(); }
  void TearDown() override { detail::resetForTesting(); }
  // Made once per test, before SetUp runs, and kept across every load in it. The expectations
  // therefore also prove that the accessors look up the current locale when called, not when this
  // object was made.
  AppLocalizations t = texts();
};

TEST_F(L10nFrame, SupportedLocalesInOrderAndByLanguage) {
  std::vector<QString> names;
  for (const auto& l : supportedLocales()) names.push_back(l.name());
  EXPECT_EQ(names, (std::vector<QString>{"en", "ja", "ru", "zh_CN"}));
  // Support goes by language alone: zh_TW and zh_Hant_TW count because zh_CN shares their
  // language, although neither has a table of its own.
  for (const char* name : {"en_US", "ja_JP", "zh_TW", "zh_Hant_TW", "ru", "zh_CN"}) {
    EXPECT_TRUE(isSupported(localeOf(name))) << name;
  }
  for (const char* name : {"fr", "de_DE", "ko_KR"}) EXPECT_FALSE(isSupported(localeOf(name))) << name;
}

TEST_F(L10nFrame, LocaleNames) {
  // A hyphen becomes an underscore and the country goes to upper case, so "zh-cn" gives the
  // spelling the tables are named by. A name of three parts comes back as it was.
  EXPECT_EQ(canonicalName("zh-cn"), "zh_CN");
  EXPECT_EQ(canonicalName("en_us"), "en_US");
  EXPECT_EQ(canonicalName("zh_Hans_CN"), "zh_Hans_CN");
  EXPECT_EQ(languageOnly("en_US"), "en");
  EXPECT_EQ(languageOnly("ZH-tw"), "zh");
  EXPECT_EQ(Locale::fromName("zh_Hans_CN")->script, QString("Hans"));
  // Four parts fit no form of a name, so the result is empty rather than a locale cut short.
  EXPECT_FALSE(Locale::fromName("a_b_c_d"));
  EXPECT_FALSE(Locale::fromName(""));
}

TEST_F(L10nFrame, BeforeAnyLoadEverythingIsEnglish) {
  EXPECT_EQ(t.cancel(), "Cancel");
  EXPECT_EQ(computedText("global"), "global");
  EXPECT_EQ(t.yearsAgo(1), "1 year ago");
  EXPECT_EQ(t.yearsAgo(4), "4 years ago");
  EXPECT_EQ(t.tip(), "tip");
  // The accessors fall back to English with nothing loaded, but asking for the current instance
  // before a load is an error.
  EXPECT_THROW(AppLocalizations::current(), std::logic_error);
  EXPECT_EQ(currentLocaleName(), "en_US");
  // An unknown key looked up by key shows itself.
  EXPECT_EQ(textOfKey("noSuchKeyAnywhere"), "noSuchKeyAnywhere");
}

TEST_F(L10nFrame, LoadOfEnUsFindsTheEnglishTable) {
  AppLocalizations::load(localeOf("en_US"));
  EXPECT_EQ(defaultLocaleName(), "en_US");
  // The full name en_US stays the default locale's name while the table is found, and counted,
  // under the language "en".
  EXPECT_EQ(tableBuilds("en"), 1);
  EXPECT_EQ(t.cancel(), "Cancel");
  // The capital tells the table's text from the fallback, which gives the name itself back as
  // "global". "Cancel" reads the same either way and could not show that the table was found.
  EXPECT_EQ(computedText("global"), "Global");
  EXPECT_NO_THROW(AppLocalizations::current());
}

TEST_F(L10nFrame, LocalesWithoutATableShowTheAccessorsEnglish) {
  for (const char* name : {"zh_TW", "zh_Hans_CN", "fr"}) {
    // SetUp runs once for the whole test, so each round resets by hand to begin without the
    // previous round's locale.
    detail::resetForTesting();
    EXPECT_FALSE(initializeMessages(canonicalName(name))) << name;
    AppLocalizations::load(localeOf(name));
    EXPECT_EQ(defaultLocaleName(), QString::fromUtf8(name));
    // zh_TW and zh_Hans_CN do not borrow the zh_CN table, or this would be "虚拟网卡": being a
    // supported language and having a table are separate questions.
    EXPECT_EQ(t.tun(), "TUN") << name;
    EXPECT_EQ(t.minutesAgo(3), "3 minutes ago") << name;
    EXPECT_EQ(computedText("global"), "global") << name;
    // A stored locale name that is none of the four shows unchanged.
    EXPECT_EQ(computedText("fr"), "fr") << name;
  }
}

TEST_F(L10nFrame, EmptyCountryLoadsUnderTheLanguage) {
  // Built by hand to get a country that is present but empty. It must be dropped before the table
  // is looked up, leaving the plain name "ja".
  AppLocalizations::load(Locale{"ja", std::nullopt, QString("")});
  EXPECT_EQ(defaultLocaleName(), "ja");
  EXPECT_EQ(t.cancel(), "キャンセル");
}

TEST_F(L10nFrame, SwitchingBackReusesTheBuiltTable) {
  AppLocalizations::load(localeOf("ja"));
  EXPECT_EQ(t.daysAgo(3), "3日前");
  // Taken after the first load, so the two loads that follow (ru, then ja again) make the
  // difference 2. A load that reuses a built table still moves the revision on.
  const auto before = revision();
  AppLocalizations::load(localeOf("ru"));
  EXPECT_EQ(t.cancel(), "Отмена");
  AppLocalizations::load(localeOf("ja"));
  EXPECT_EQ(t.cancel(), "キャンセル");
  EXPECT_EQ(tableBuilds("ja"), 1);
  EXPECT_EQ(tableBuilds("ru"), 1);
  EXPECT_EQ(revision(), before + 2);
}

TEST_F(L10nFrame, ChineseStoreLabelAndLanguageNames) {
  AppLocalizations::load(localeOf("zh_CN"));
  EXPECT_EQ(computedText("purchase"), "套餐");
  EXPECT_EQ(computedText("en"), "英语");
  EXPECT_EQ(computedText("ja"), "日语");
  EXPECT_EQ(computedText("ru"), "俄语");
  EXPECT_EQ(computedText("zh_CN"), "中文简体");
  EXPECT_EQ(t.defaultText(), "默认");
  EXPECT_EQ(t.tun(), "虚拟网卡");
  EXPECT_EQ(t.ok(), t.confirm());
}

TEST_F(L10nFrame, EachTableNamesTheLanguagesInItsOwnLanguage) {
  struct Case {
    const char* locale;
    std::vector<QString> names;  // en, ja, ru, zh_CN
  };
  const Case cases[] = {
      {"en", {"English", "Japanese", "Russian", "Simplified Chinese"}},
      {"ja", {"英語", "日本語", "ロシア語", "簡体字中国語"}},
      {"ru", {"Английский", "Японский", "Русский", "Упрощенный китайский"}},
      {"zh_CN", {"英语", "日语", "俄语", "中文简体"}},
  };
  for (const auto& c : cases) {
    AppLocalizations::load(localeOf(c.locale));
    EXPECT_EQ((std::vector<QString>{t.en(), t.ja(), t.ru(), t.zh_CN()}), c.names) << c.locale;
  }
}

TEST_F(L10nFrame, RussianPluralsCarryTheCount) {
  AppLocalizations::load(localeOf("ru"));
  // The last digits choose the form: 1 takes one, 2 to 4 take few and the rest many, except that
  // numbers ending in 11 to 14 take many. So 21 goes with 1 and 22 with 2, but 111 ends in 11 and
  // goes with 5.
  const std::pair<int, const char*> cases[] = {
      {1, "1 минута назад"},  {21, "21 минута назад"}, {2, "2 минуты назад"},   {22, "22 минуты назад"},
      {5, "5 минут назад"},   {11, "11 минут назад"},  {25, "25 минут назад"}, {111, "111 минут назад"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(t.minutesAgo(n), QString::fromUtf8(want)) << n;
  EXPECT_EQ(t.yearsAgo(5), "5 лет назад");
  // Written as escapes because these two Cyrillic letters look just like the Latin "OK"; the next
  // line makes sure the Latin pair has not slipped in.
  EXPECT_EQ(t.ok(), QString::fromUtf8("\u041e\u041a"));
  EXPECT_NE(t.ok(), "OK");
  EXPECT_EQ(t.tip(), "подсказка");
}

TEST_F(L10nFrame, EnglishAndSingleFormPlurals) {
  AppLocalizations::load(localeOf("en"));
  EXPECT_EQ(t.daysAgo(1), "1 day ago");
  // English keeps its one form for exactly 1, so 21 is plural here although Russian treats it like
  // 1.
  EXPECT_EQ(t.daysAgo(21), "21 days ago");
  AppLocalizations::load(localeOf("ja"));
  EXPECT_EQ(t.daysAgo(1), "1日前");
  EXPECT_EQ(t.minutesAgo(7), "7分前");
  AppLocalizations::load(localeOf("zh_CN"));
  EXPECT_EQ(t.daysAgo(1), "1 天前");
  EXPECT_EQ(t.monthsAgo(2), "2 个月前");
}

TEST_F(L10nFrame, PluralsOfALanguageWithoutATableFollowItsRules) {
  // Ukrainian has no table: the accessor's English forms, chosen by Ukrainian rules, where
  // exactly 1 is one and the categories the English forms lack take other.
  AppLocalizations::load(localeOf("uk"));
  EXPECT_EQ(t.hoursAgo(1), "1 hour ago");
  // 21 ends in 1 but not in 11, which is the one category in Ukrainian, and the English one form
  // is a fixed text without the count. 3 is few, which English lacks, so it takes other and shows
  // its number.
  EXPECT_EQ(t.hoursAgo(21), "1 hour ago");
  EXPECT_EQ(t.hoursAgo(3), "3 hours ago");
}

TEST_F(L10nFrame, SharedTextsWorthExactness) {
  AppLocalizations::load(localeOf("en"));
  EXPECT_EQ(t.loading(), "Loading...");
  EXPECT_EQ(t.systemProxy(), "System proxy");
  EXPECT_EQ(t.infiniteTime(), "Long term effective");
  EXPECT_EQ(t.justNow(), "Just now");
  EXPECT_EQ(t.resetPageChangesTip(), "The current page has changes. Are you sure you want to reset?");
  for (const char* locale : {"ja", "ru", "zh_CN"}) {
    AppLocalizations::load(localeOf(locale));
    // Three separate dots are required, so the single ellipsis character would fail.
    EXPECT_TRUE(t.loading().endsWith("...")) << locale;
  }
}

TEST_F(L10nFrame, ArgumentsGoInOnceAndUnchanged) {
  EXPECT_EQ(t.appTrafficUsedOfTotal("1.5", "∞"), "Used 1.5 GB / ∞ GB");
  // An argument that looks like a placeholder must come out as it went in: inserted text is not
  // searched for placeholders again.
  EXPECT_EQ(t.proxyBrowserRestartTitle("{0}"), "Restart {0} with the proxy?");
  EXPECT_EQ(t.emptyTip(""), " cannot be empty");
  EXPECT_EQ(textOfKey("nullTip", {"Proxies"}), "No Proxies yet");
  // A lookup by key takes the count as text and still applies the plural rules, so "1" picks the
  // singular. No locale is loaded in this test, so English answers.
  EXPECT_EQ(textOfKey("minutesAgo", {"1"}), "1 minute ago");
}

// The generated tables themselves.
QSet<int> placeholdersOf(const char* text) {
  QSet<int> out;
  // The result is a set: it tells which arguments a text uses, not how often or in what order.
  // "{1} of {0}, {0}" gives 0 and 1.
  static const QRegularExpression re(QStringLiteral("\\{(\\d+)\\}"));
  auto it = re.globalMatch(QString::fromUtf8(text));
  while (it.hasNext()) out.insert(it.next().captured(1).toInt());
  return out;
}

TEST(L10nTables, KeysAscendAndMessagesFitTheirAccessors) {
  using tables::Kind;
  // A floor rather than the exact count: keys may be added freely, but a list that has shrunk
  // stops the test before the loops below pass on too little.
  ASSERT_GE(tables::kKeyCount, 819);
  for (int i = 1; i < tables::kKeyCount; ++i) {
    // Strictly less, so a duplicate key fails as well as one out of order.
    EXPECT_LT(std::strcmp(tables::kKeys[i - 1].key, tables::kKeys[i].key), 0) << tables::kKeys[i].key;
  }
  for (int t = 0; t < tables::kTableCount; ++t) {
    const auto& table = tables::kTables[t];
    const QString locale = QString::fromLatin1(table.name);
    int present = 0;
    for (int i = 0; i < tables::kKeyCount; ++i) {
      const auto& key = tables::kKeys[i];
      const auto& m = table.messages[i];
      // A null `other` means the table lacks the key. Only table 0, the English one, must hold
      // them all; elsewhere the key is skipped and left out of the count.
      if (!m.other) {
        EXPECT_NE(t, 0) << "the en table lacks " << key.key;
        continue;
      }
      ++present;
      QSet<int> want;
      // The expected numbers run from 0 to the argument count less one: two arguments want 0 and
      // 1, and none wants an empty set, so a stray placeholder in a plain text fails too.
      for (int a = 0; a < key.argumentCount; ++a) want.insert(a);
      const std::string where = locale.toStdString() + " " + key.key;
      if (key.kind != Kind::Plural) {
        EXPECT_EQ(placeholdersOf(m.other), want) << where;
        EXPECT_FALSE(m.one || m.few || m.many) << where;
        continue;
      }
      // Plural forms per locale: en one and other (one a fixed text), ru all four, ja and
      // zh_CN a single form; every form but the English one carries the count.
      if (locale == "en") {
        EXPECT_TRUE(m.one && !m.few && !m.many) << where;
      } else if (locale == "ru") {
        EXPECT_TRUE(m.one && m.few && m.many) << where;
      } else {
        EXPECT_TRUE(!m.one && !m.few && !m.many) << where;
      }
      // The one form is left out because the English one need not carry the count; it is checked
      // below for the other locales. Forms a locale does not have are null and passed over.
      for (const char* form : {m.other, m.few, m.many}) {
        if (form) {
          EXPECT_EQ(placeholdersOf(form), want) << where;
        }
      }
      if (m.one && locale != "en") {
        EXPECT_EQ(placeholdersOf(m.one), want) << where;
      }
    }
    // The size counts the messages a table holds, not its rows: a row exists for every key, with
    // nulls where the message is absent.
    EXPECT_EQ(present, table.size) << locale.toStdString();
  }
}

TEST(L10nTables, EveryLocaleHoldsTheSharedTextsAndLanguageNames) {
  const char* keys[] = {"tip", "cancel", "confirm", "add", "edit", "ok", "submit", "copy", "selectAll",
                        "search", "key", "value", "noData", "resetPageChangesTip", "loading", "systemProxy",
                        "tun", "infiniteTime", "justNow", "minutesAgo", "hoursAgo", "daysAgo", "monthsAgo",
                        "yearsAgo", "en", "ja", "ru", "zh_CN"};
  for (int t = 0; t < tables::kTableCount; ++t) {
    for (const char* key : keys) {
      int i = 0;
      while (i < tables::kKeyCount && std::strcmp(tables::kKeys[i].key, key) != 0) ++i;
      // Must stop the test: with a name that is not in the list, the index would lie past the end
      // of every table's rows on the next line.
      ASSERT_LT(i, tables::kKeyCount) << key;
      EXPECT_TRUE(tables::kTables[t].messages[i].other) << tables::kTables[t].name << " " << key;
    }
  }
}

// The keys the screens look up: every literal key of a Texts.get call in the client's QML,
// every computed name, and the keys of calls that build their key.
QString sourceDir() {
  // Unset and empty are treated alike, and the scanning tests turn the empty result into a skip,
  // so the suite can run without the source tree.
  const QByteArray dir = qgetenv("ZUP_SOURCE_DIR");
  return dir.isEmpty() ? QString() : QString::fromLocal8Bit(dir);
}

TEST(L10nTables, EveryKeyTheScreensAskForIsInTheEnglishTable) {
  const QString root = sourceDir();
  if (root.isEmpty()) GTEST_SKIP() << "ZUP_SOURCE_DIR is not set";
  // The comma or closing bracket after the quote shows that the literal is the whole key. A
  // literal followed by "+" is only the start of one and is left to the next pattern.
  static const QRegularExpression literal(QStringLiteral("Texts\\.get\\(\\s*\"([A-Za-z0-9_]+)\"\\s*[,)]"));
  // A call that builds its key from a literal start: the start names a family of keys.
  static const QRegularExpression built(QStringLiteral("Texts\\.get\\(\\s*\"([A-Za-z0-9_]+)\"\\s*\\+"));
  // A new family needs its start here and its full keys in the computed list below; the start
  // alone does not prove that any of its messages exist.
  const std::set<QString> families = {"faqQ", "faqA"};
  int files = 0, calls = 0;
  std::set<std::string> missing;
  QDirIterator it(root + "/client", {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    // Tests look unknown names up on purpose.
    if (f.fileName().contains("/qml_tests/")) continue;
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    ++files;
    const QString text = QString::fromUtf8(f.readAll());
    auto m = literal.globalMatch(text);
    while (m.hasNext()) {
      const QString key = m.next().captured(1);
      ++calls;
      // Collected in a set and reported after the scan, so a key missing several times in one file
      // is named once.
      if (!hasKey(key)) missing.insert(key.toStdString() + " (" + QDir(root).relativeFilePath(f.fileName()).toStdString() + ")");
    }
    auto b = built.globalMatch(text);
    while (b.hasNext()) {
      const QString start = b.next().captured(1);
      if (!families.count(start)) missing.insert(start.toStdString() + "... (a built key of no listed family)");
    }
  }
  // Without these floors the test would pass on an empty scan, for instance after the folder moved
  // or the call's spelling changed.
  EXPECT_GT(files, 50);
  EXPECT_GT(calls, 300);
  for (const auto& m : missing) ADD_FAILURE() << "no message for " << m;

  // Computed names: Mode, ProxyCardType, ProxiesType, PageLabel, the scheme variants and the
  // locale names; and the keys built by number (the FAQ's nine pairs).
  std::vector<QString> computed = {"rule", "global", "direct", "expand", "shrink", "min", "tab", "list",
                                   "dashboard", "proxies", "purchase", "referer", "userInfo", "tools",
                                   "profiles", "en", "ja", "ru", "zh_CN"};
  for (const char* v : {"tonalSpot", "fidelity", "monochrome", "neutral", "vibrant", "expressive", "content",
                        "rainbow", "fruitSalad"}) {
    // The variant's name takes a suffix to become its key: "tonalSpot" is looked up as
    // "tonalSpotScheme".
    computed.push_back(QString::fromLatin1(v) + "Scheme");
  }
  for (int i = 1; i <= 9; ++i) {
    computed.push_back(QStringLiteral("faqQ%1").arg(i));
    computed.push_back(QStringLiteral("faqA%1").arg(i));
  }
  for (const auto& key : computed) EXPECT_TRUE(hasKey(key)) << key.toStdString();
}

// The lookups the frame replaced keep no English of their own: none of their sources holds
// a text of the en table as a literal, and the theme's English tables are gone.
TEST(L10nTables, NoEnglishTableLeftBesideTheFrame) {
  const QString root = sourceDir();
  if (root.isEmpty()) GTEST_SKIP() << "ZUP_SOURCE_DIR is not set";
  const char* files[] = {"client/theme/texts.cpp", "client/updater/update_texts.cpp", "client/desktop/desktop_texts.cpp",
                         "client/manager/plan_reminder.cpp", "client/common/format.cpp", "client/main.cpp"};
  for (const char* name : files) {
    QFile f(root + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    const QString text = QString::fromUtf8(f.readAll());
    for (int i = 0; i < tables::kKeyCount; ++i) {
      const QString english = QString::fromUtf8(tables::kTables[0].messages[i].other);
      // Short texts turn up as ordinary literals for other reasons. "Cancel", at 6 characters, is
      // skipped; "System proxy", at exactly 12, is checked.
      if (english.size() < 12) continue;
      // The quotes are part of the search, so only a literal that is the whole text counts, not a
      // longer one that contains it.
      EXPECT_FALSE(text.contains("\"" + english + "\"")) << name << " holds the English of " << tables::kKeys[i].key;
    }
  }
  QDirIterator it(root + "/client/theme", {"texts_*.inc"}, QDir::Files);
  // The message is evaluated only when the expectation fails, which is when there is a file for
  // next() to return.
  EXPECT_FALSE(it.hasNext()) << it.next().toStdString();
}


// What a screen shows or reads out comes from the tables: no property that holds a text
// (a label, a title, an accessible name ...) is given a literal word outside a lookup. A
// literal that is a key is a computed name the screen looks up; the rest allowed are names
// and tokens every language writes alike.
TEST(L10nTables, NoLiteralEnglishInTheScreens) {
  const QString root = sourceDir();
  if (root.isEmpty()) GTEST_SKIP() << "ZUP_SOURCE_DIR is not set";
  // Works line by line: the property must begin the line or follow one opening such as "Text {".
  // The second group holds the rest of the line, the only part searched for literals.
  static const QRegularExpression property(QStringLiteral(
      "^\\s*(?:[A-Za-z]+\\s*\\{\\s*)?\\b(text|title|label|placeholderText|subtitle|hint|tooltip|ToolTip\\.text|"
      "Accessible\\.name|Accessible\\.description)\\s*:\\s*(.*)$"));
  static const QRegularExpression lookup(QStringLiteral("Texts\\.get\\("));
  static const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
  // Two Latin letters in a row make a word, so numbers, punctuation and single letters pass.
  static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
  // Matched against the text just before a literal, which must end in ==, ===, != or !==.
  static const QRegularExpression compared(QStringLiteral("[!=]==?\\s*$"));
  const QSet<QString> tokens = {"Zup", "DNS", "IPv6", "Geoip", "Geosite", "VPN", "PRE", "Aa", "Ag", "Twemoji", "ms",
                                 // icon glyphs, drawn from the icon font by name
                                 "lock", "public", "visibility", "visibility_off"};
  // Shown before any table can load: the start-up failure window is bilingual by design.
  const QSet<QString> fixedFiles = {"client/qml/BootFailure.qml"};
  // A Texts.get(...) call with its argument, balanced parentheses included, taken out.
  auto withoutLookups = [](QString rhs) {
    for (auto m = lookup.match(rhs); m.hasMatch(); m = lookup.match(rhs)) {
      // The match already includes the opening bracket, so the depth starts at 1 and the call ends
      // where it returns to 0. From Texts.get("a", [f(x)]) + "b" only + "b" is left. A call that
      // does not close on the line is removed up to the line's end.
      int depth = 1, end = m.capturedEnd();
      for (; end < rhs.size() && depth > 0; ++end) {
        if (rhs[end] == '(') ++depth;
        if (rhs[end] == ')') --depth;
      }
      rhs.remove(m.capturedStart(), end - m.capturedStart());
    }
    return rhs;
  };
  int lines = 0;
  QDirIterator it(root + "/client", {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = QDir(root).relativeFilePath(path);
    if (name.contains("/qml_tests/") || name.contains("/qml_panel_tests/") || fixedFiles.contains(name)) continue;
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    int number = 0;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
      ++number;
      const auto p = property.match(line);
      if (!p.hasMatch()) continue;
      ++lines;
      // For mode === "rule" ? Texts.get("rule") : "Off" the lookup goes first, then "rule" is
      // passed over as a comparison, and "Off" is reported unless it is a key or a listed token.
      const QString rhs = withoutLookups(p.captured(2));
      auto l = literal.globalMatch(rhs);
      while (l.hasNext()) {
        const auto found = l.next();
        const QString value = found.captured(1).trimmed();
        // A value the property is compared with, a resource address or an escaped glyph.
        if (compared.match(rhs.left(found.capturedStart())).hasMatch() || value.contains(":/") || value.startsWith('\\')) continue;
        if (!word.match(value).hasMatch() || tokens.contains(value) || hasKey(value)) continue;
        ADD_FAILURE() << name.toStdString() << ":" << number << " shows the literal \"" << value.toStdString() << "\"";
      }
    }
  }
  // Guards against a pattern that no longer matches the screens, which would otherwise find
  // nothing to complain about.
  EXPECT_GT(lines, 300);
}

TEST(L10nTables, ComputedNamesReachTheirEnglish) {
  // This test does not use the fixture, so it clears the shared state itself, here and again at
  // its end, to leave no locale loaded for the tests after it.
  detail::resetForTesting();
  AppLocalizations::load(*Locale::fromName("en"));
  // Every expected text differs from its name, if only by a capital, so a lookup that fell back to
  // showing the name would fail.
  const std::pair<const char*, const char*> cases[] = {
      {"rule", "Smart"},           {"global", "Global"},         {"expand", "Standard"},
      {"shrink", "Shrink"},        {"min", "Min"},               {"tab", "Tab"},
      {"list", "List"},            {"purchase", "Store"},        {"referer", "Refer & Earn"},
      {"userInfo", "My"},          {"tools", "Setting"},         {"tonalSpotScheme", "TonalSpot"},
      {"fruitSaladScheme", "FruitSalad"}, {"en", "English"},      {"zh_CN", "Simplified Chinese"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(computedText(name), QString::fromUtf8(want)) << name;
  detail::resetForTesting();
}

}  // namespace
}  // namespace zup::l10n

namespace zup::l10n {
namespace {

// Short dates follow the loaded language (month names and order), with the year only when
// the date lies outside today's year; a switch changes them without anything else.
TEST_F(L10nFrame, ShortDatesFollowTheCurrentLocale) {
  // A fixed day keeps the results independent of when the test runs.
  const QDate today(2026, 12, 17);
  struct Case {
    const char* locale;
    QDate date;
    const char* expected;
  };
  // The calendar year decides, not the distance: 2 January 2027 is only 16 days after the fixed
  // day and still shows its year, while 7 March 2026, nine months back, does not.
  const Case cases[] = {
      {"en", QDate(2026, 3, 7), "Mar 7"},
      {"en", QDate(2025, 12, 31), "Dec 31, 2025"},
      {"ja", QDate(2026, 3, 7), "3月7日"},
      {"ja", QDate(2027, 1, 2), "2027年1月2日"},
      {"zh_CN", QDate(2026, 3, 7), "3月7日"},
      {"zh_CN", QDate(2025, 12, 31), "2025年12月31日"},
  };
  for (const auto& c : cases) {
    AppLocalizations::load(localeOf(c.locale));
    EXPECT_EQ(shortDate(c.date, today), QString::fromUtf8(c.expected)) << c.locale << " " << c.date.toString().toStdString();
  }
  AppLocalizations::load(localeOf("ru"));
  const QString ru = shortDate(QDate(2026, 3, 7), today);
  // Only the leading day and the month's stem are pinned, so the ending or a full stop after the
  // abbreviation may vary.
  EXPECT_TRUE(ru.startsWith(QStringLiteral("7 ")) && ru.contains(QStringLiteral("мар"))) << ru.toStdString();
  EXPECT_TRUE(shortDate(QDate(2025, 3, 7), today).contains(QStringLiteral("2025")));
  // A default QDate is invalid and must give an empty text.
  EXPECT_TRUE(shortDate(QDate(), today).isEmpty());
}

TEST(L10nDates, ConversationEndTimeByDay) {
  // Half an hour into the new year, so that 23:59 on 31 December is only 31 minutes ago and yet
  // needs the full date: days and years are compared, not elapsed time. 09:05 still lies ahead but
  // falls on the same day, so it shows the time alone.
  const QDateTime now(QDate(2026, 1, 1), QTime(0, 30));
  struct Case {
    QDateTime when;
    const char* expected;
  };
  const Case cases[] = {
      {QDateTime(QDate(2026, 1, 1), QTime(0, 0)), "00:00"},
      {QDateTime(QDate(2026, 1, 1), QTime(9, 5)), "09:05"},
      {QDateTime(QDate(2025, 12, 31), QTime(23, 59)), "2025-12-31 23:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(conversationEndTime(c.when, now), QString::fromLatin1(c.expected));
  // Covers the middle case, another day of the same year, where month and day appear without the
  // year, whether it was yesterday or months ago.
  const QDateTime later(QDate(2026, 7, 3), QTime(18, 0));
  EXPECT_EQ(conversationEndTime(QDateTime(QDate(2026, 7, 2), QTime(23, 59)), later), QStringLiteral("07-02 23:59"));
  EXPECT_EQ(conversationEndTime(QDateTime(QDate(2026, 3, 7), QTime(9, 5)), later), QStringLiteral("03-07 09:05"));
}

}  // namespace
}  // namespace zup::l10n

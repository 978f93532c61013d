// The message tables of every screen group in en, ja, ru and zh_CN: the same keys in each,
// no text left in English where a translation belongs, and the structures each locale must
// keep (argument positions, money signs, colons, fixed numbers, punctuation, separators).
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/l10n/l10n.h"
#include "client/l10n/tables/messages.h"

namespace zup::l10n {
namespace {

// The locales measured against English, which is the reference and so not listed.
const char* const kTranslated[] = {"ja", "ru", "zh_CN"};

// Scans from the start instead of searching by halves, so these tests find a key even where the
// order that the frame's own lookup needs is broken.
int indexOfKey(const char* key) {
  for (int i = 0; i < tables::kKeyCount; ++i) {
    if (std::strcmp(tables::kKeys[i].key, key) == 0) return i;
  }
  return -1;
}

// Throws on a name no table has, so a mistyped locale in a test stops that test instead of
// comparing nothing.
const tables::TableSource& table(const std::string& locale) {
  for (int t = 0; t < tables::kTableCount; ++t) {
    if (locale == tables::kTables[t].name) return tables::kTables[t];
  }
  throw std::logic_error("no table " + locale);
}

// The raw message of a key ("{0}" where argument 0 goes); a plural's other form.
QString raw(const std::string& locale, const char* key) {
  const int i = indexOfKey(key);
  // An unknown key or an absent message gives a marker in angle brackets instead of a null text,
  // so the output of a failed expectation names the cause.
  if (i < 0) return QStringLiteral("<no key %1>").arg(QString::fromLatin1(key));
  const char* text = table(locale).messages[i].other;
  return text ? QString::fromUtf8(text) : QStringLiteral("<missing>");
}

// The text a screen shows with the locale loaded.
class Loaded : public ::testing::Test {
 protected:
  // The frame's state is one static for the whole process. Resetting before and after each test
  // keeps a locale loaded in one test from deciding the texts of the next.
  void SetUp() override { detail::resetForTesting(); }
  void TearDown() override { detail::resetForTesting(); }
  // The name is dereferenced unchecked, so it must be one that fromName accepts: not empty and of
  // at most three parts.
  AppLocalizations load(const char* locale) { return AppLocalizations::load(*Locale::fromName(QString::fromLatin1(locale))); }
};

TEST(L10nTablesKeys, EveryTableHoldsEveryKey) {
  // Stops the test when a table is added or removed. The tests name their locales by hand, so
  // their lists need the same change.
  ASSERT_EQ(tables::kTableCount, 4);
  for (int t = 0; t < tables::kTableCount; ++t) {
    const auto& source = tables::kTables[t];
    // A key's index in kKeys is also its row in each table, so a table of another length would
    // pair keys with the wrong texts.
    EXPECT_EQ(source.size, tables::kKeyCount) << source.name;
    for (int i = 0; i < tables::kKeyCount; ++i) {
      // Only the other form is required. buildTable takes a row without it as absent, even if the
      // row has a one or few form.
      EXPECT_TRUE(source.messages[i].other) << source.name << " lacks " << tables::kKeys[i].key;
    }
  }
}

// A translated table shows its own words; only names and tokens stay as in English.
TEST(L10nTablesKeys, NoTranslatedTextIsTheEnglishOne) {
  // Keys that may equal the English in all three translated locales. Four of them are pinned to
  // exact texts in FixedValuesInEveryLocale.
  const std::set<std::string> everywhere = {"dedicatedPerPeriod", "dedicatedProviderLightsail",
                                            "dedicatedProviderLinode", "ipcidr", "url", "vpnButton"};
  // Exceptions of a single locale. The lookup below uses at(), which throws for a locale without
  // an entry, so a locale added to kTranslated needs one here, even an empty one.
  const std::map<std::string, std::set<std::string>> also = {
      {"ja", {"tun", "tunButton", "ok", "loginCopyright"}},
      {"ru", {"tun", "tunButton", "logcat"}},
      // "{0} s": the seconds abbreviation the Parts give the Chinese countdowns.
      {"zh_CN", {"forgetPwdCountdownSeconds", "registerCountdownSeconds"}},
  };
  for (const char* locale : kTranslated) {
    for (int i = 0; i < tables::kKeyCount; ++i) {
      const std::string key = tables::kKeys[i].key;
      if (everywhere.count(key) || also.at(locale).count(key)) continue;
      // Compares the other forms only, since raw reads nothing else; a plural's one, few and many
      // forms are not looked at.
      EXPECT_NE(raw(locale, key.c_str()), raw("en", key.c_str())) << locale << " " << key << " is the English text";
    }
  }
}

// One expectation about where "{0}" stands in the raw text of one key in one locale.
struct Position {
  const char* locale;
  const char* key;
  // inside means neither at the start nor at the end; afterPrefix means that something other than
  // a blank comes directly before the argument.
  enum { first, last, inside, twice, afterPrefix } where;
};

TEST(L10nTablesStructure, ArgumentPositions) {
  std::vector<Position> cases;
  // Two locales times seven keys give fourteen cases, all opening with the argument.
  for (const char* locale : {"ja", "zh_CN"}) {
    for (const char* key : {"dedicatedExpiresOn", "dedicatedExpiredOn", "dedicatedOpenedOn", "dedicatedResetsOn",
                            "dedicatedChangeIpCooldown", "dedicatedLoadFailed", "dedicatedNoticeIpUpdated"}) {
      cases.push_back({locale, key, Position::first});
    }
  }
  cases.push_back({"ja", "proxyBrowserLaunchFailed", Position::first});
  cases.push_back({"zh_CN", "existsTip", Position::first});
  cases.push_back({"zh_CN", "referRule2", Position::last});
  // One key, three word orders: Russian opens with the noun ("Прокси пока нет"), Japanese has text
  // on both sides, Chinese puts it straight after the prefix ("暂无代理").
  cases.push_back({"ru", "nullTip", Position::first});
  cases.push_back({"ja", "nullTip", Position::inside});
  cases.push_back({"zh_CN", "nullTip", Position::afterPrefix});
  for (const char* locale : {"en", "ja", "ru", "zh_CN"}) {
    cases.push_back({locale, "proxyBrowserRestartDescription", Position::twice});
    cases.push_back({locale, "dedicatedChangeIpConfirmBody", Position::last});
    cases.push_back({locale, "supportSessionEnded", Position::last});
  }
  for (const auto& c : cases) {
    const QString text = raw(c.locale, c.key);
    // All cases share one loop, so a failure has to carry its own locale, key and text to be
    // found.
    const std::string where = std::string(c.locale) + " " + c.key + ": " + text.toStdString();
    switch (c.where) {
      case Position::first: EXPECT_TRUE(text.startsWith("{0}")) << where; break;
      case Position::last: EXPECT_TRUE(text.endsWith("{0}")) << where; break;
      case Position::inside: EXPECT_TRUE(!text.startsWith("{0}") && !text.endsWith("{0}")) << where; break;
      case Position::twice: EXPECT_EQ(text.count("{0}"), 2) << where; break;
      case Position::afterPrefix: {
        const qsizetype at = text.indexOf("{0}");
        // at > 0 rules out a missing placeholder (-1) and one at the very start (0), and so keeps
        // at - 1 inside the text.
        EXPECT_TRUE(at > 0 && !text[at - 1].isSpace()) << where;
        break;
      }
    }
  }
  // Before the scope sentence: a blank in en and ru, none after the ideographic full stop.
  EXPECT_TRUE(raw("en", "dedicatedChangeIpConfirmBody").endsWith(". {0}"));
  EXPECT_TRUE(raw("ru", "dedicatedChangeIpConfirmBody").endsWith(". {0}"));
  EXPECT_TRUE(raw("ja", "dedicatedChangeIpConfirmBody").endsWith(QString::fromUtf8("。{0}")));
  EXPECT_TRUE(raw("zh_CN", "dedicatedChangeIpConfirmBody").endsWith(QString::fromUtf8("。{0}")));
}

// Every amount the English writes after "¥" has the sign right before it in every locale.
TEST(L10nTablesStructure, YuanSignRightBeforeEveryAmount) {
  // Captures the argument's single digit, so the same argument can be looked for in the
  // translations, wherever their word order puts it.
  static const QRegularExpression amount(QString::fromUtf8("¥\\{(\\d)\\}"));
  int checked = 0;
  for (int i = 0; i < tables::kKeyCount; ++i) {
    const char* key = tables::kKeys[i].key;
    auto m = amount.globalMatch(raw("en", key));
    // A text with several amounts is checked once for each: "¥{0}" and "¥{1}" in one message are
    // two rounds.
    while (m.hasNext()) {
      const QString placeholder = "{" + m.next().captured(1) + "}";
      for (const char* locale : kTranslated) {
        const QString text = raw(locale, key);
        const qsizetype at = text.indexOf(placeholder);
        // The sign must be U+00A5 itself, with no blank between; the full-width yen sign U+FFE5
        // fails.
        EXPECT_TRUE(at > 0 && text[at - 1] == QChar(0xA5)) << locale << " " << key << ": " << text.toStdString();
      }
      ++checked;
    }
  }
  // Guards against an empty pass: if the pattern stopped matching, the loops would check nothing.
  // Each English amount counts once, not once per locale.
  EXPECT_GE(checked, 15);
}

TEST(L10nTablesStructure, LabelsBeforeAValue) {
  // The full-width colon brings its own spacing, so no blank follows it; en and ru take an ASCII
  // colon and one blank.
  const QString fullWidth = QString::fromUtf8("：{0}");
  for (const char* key : {"userCenterPlanTag", "userCenterExpiryTag", "userCenterValidUntilTag", "referCodeLabel",
                          "giftCardRedeemSuccess"}) {
    for (const char* locale : {"ja", "zh_CN"}) EXPECT_TRUE(raw(locale, key).endsWith(fullWidth)) << locale << " " << key;
    for (const char* locale : {"en", "ru"}) EXPECT_TRUE(raw(locale, key).endsWith(": {0}")) << locale << " " << key;
  }
  EXPECT_TRUE(raw("ja", "referQrSavedTo").endsWith(fullWidth));
  EXPECT_TRUE(raw("ru", "referQrSavedTo").endsWith(": {0}"));
  // ja and zh word the account card's expiry otherwise than the reminder's.
  for (const char* locale : {"ja", "zh_CN"}) EXPECT_NE(raw(locale, "userCenterExpiryTag"), raw(locale, "appExpiryTime"));
  EXPECT_EQ(raw("ru", "userCenterExpiryTag"), raw("ru", "appExpiryTime"));
  for (const char* locale : {"ja", "ru", "zh_CN"}) {
    // From here on, pairs of keys that must read the same within a locale: an edit to one text
    // needs the same edit to the other.
    EXPECT_EQ(raw(locale, "orderPurchasePlan"), raw(locale, "planDetailOrderDescription")) << locale;
    EXPECT_EQ(raw(locale, "orderNumber"), raw(locale, "paymentOrderNo")) << locale;
    EXPECT_EQ(raw(locale, "registerPasswordTooShort"), raw(locale, "forgetPwdPasswordTooShort")) << locale;
  }
  for (const char* locale : {"ja", "zh_CN"}) EXPECT_TRUE(raw(locale, "orderPurchasePlan").endsWith(fullWidth));
}

// part must occur somewhere in the key's text in all four locales; where it stands is left open.
struct Fixed {
  const char* key;
  const char* part;
};

// Values the screens rely on stand in every locale's text.
TEST(L10nTablesStructure, FixedValuesInEveryLocale) {
  // A key with several fixed values has one row for each, as portTip has for 1024 and 49151.
  // "{0}/6…" pins the placeholder, the total and the ellipsis together, which is what makes
  // paymentSyncing(6) end in "6/6…".
  const Fixed cases[] = {
      {"appPlanExpiringAdvice", "3"},     {"registerSubtitle", "3"},          {"faqA3", "3"},
      {"referInviteSubtitle", "30"},      {"invitationText", "30%"},          {"userCenterDepositHint", "10"},
      {"supportAttachTooLarge", "50"},    {"supportAttachTooMany", "5"},      {"paymentSyncing", "{0}/6…"},
      {"dedicatedAutoRenewHint", "2"},    {"portTip", "1024"},                {"portTip", "49151"},
      {"externalControllerDesc", "9090"}, {"externalControllerDesc", "Orvex"}, {"respectRulesDesc", "proxy-server-nameserver"},
      {"rechargeCardRuleNoFee", "1:1"},   {"dedicatedAbout1", "IPv4"},        {"dedicatedAbout1", "IPv6"},
      {"proxyBrowserUnavailable", "Google Chrome"}, {"proxyBrowserUnavailable", "Microsoft Edge"},
      {"faqA2", "Zup"},                   {"faqA2", "Linux"},                 {"loginCopyright", "Zup"},
  };
  for (const auto& c : cases) {
    for (const char* locale : {"en", "ja", "ru", "zh_CN"}) {
      EXPECT_TRUE(raw(locale, c.key).contains(QString::fromUtf8(c.part))) << locale << " " << c.key << " lacks " << c.part;
    }
  }
  for (const char* locale : {"en", "ja", "ru", "zh_CN"}) {
    // These four are exempt from NoTranslatedTextIsTheEnglishOne, so their exact texts are fixed
    // here instead.
    EXPECT_EQ(raw(locale, "url"), "URL");
    EXPECT_EQ(raw(locale, "dedicatedProviderLightsail"), "AWS");
    EXPECT_EQ(raw(locale, "dedicatedProviderLinode"), "Linode");
    EXPECT_EQ(raw(locale, "dedicatedPerPeriod"), "/{0}");
    for (const char* key : {"supportSubjectImage", "supportSubjectVideo", "supportSubjectFile"}) {
      const QString text = raw(locale, key);
      EXPECT_TRUE(text.startsWith('[') && text.endsWith(']')) << locale << " " << key;
    }
    // The equivalent is the amount followed by the per-month text, with nothing between, so a
    // change to dedicatedPerMonth in a locale must be repeated in dedicatedMonthlyEquivalent.
    EXPECT_EQ(raw(locale, "dedicatedMonthlyEquivalent"), QString::fromUtf8("¥{0}") + raw(locale, "dedicatedPerMonth"))
        << locale;
  }
  EXPECT_EQ(raw("ru", "logcat"), "Logcat");
  // With the composition checked above, this also makes dedicatedPerMonth the same in ja and
  // zh_CN.
  EXPECT_EQ(raw("ja", "dedicatedMonthlyEquivalent"), raw("zh_CN", "dedicatedMonthlyEquivalent"));
  EXPECT_EQ(raw("ja", "dedicatedMineCount"), raw("zh_CN", "dedicatedMineCount"));
}

TEST(L10nTablesStructure, Punctuation) {
  for (const char* locale : {"en", "ja", "ru", "zh_CN"}) {
    const std::string l = locale;
    // These end in three ASCII dots and the next group in the single character U+2026. The two
    // look alike on screen but do not match each other here, so neither may be swapped for the
    // other.
    for (const char* key : {"loading", "connecting", "planDetailVerifying"}) {
      EXPECT_TRUE(raw(l, key).endsWith("...")) << l << " " << key;
    }
    for (const char* key : {"preparingDownload", "startButtonSyncingProfile", "startButtonSyncingSubscription",
                            "paymentSyncing", "dedicatedSubmitting"}) {
      EXPECT_TRUE(raw(l, key).endsWith(QString::fromUtf8("…"))) << l << " " << key;
    }
    // The number is joined directly in front of this text, so the blank has to come from the text:
    // "21" and " записей" give "21 записей". Chinese goes without one.
    EXPECT_EQ(raw(l, "entries").startsWith(' '), l != "zh_CN") << l;
    // Comparing two truth values checks both directions: ja and ru must end in the ellipsis, en
    // and zh_CN must not.
    EXPECT_EQ(raw(l, "supportOffline").endsWith(QString::fromUtf8("…")), l == "ja" || l == "ru") << l;
    // No line breaks in the main screens' texts.
    for (const char* key : {"appPlanExpiringAdvice", "proxyBrowserQuitFailed", "reinstallRequiredTip", "entries"}) {
      EXPECT_FALSE(raw(l, key).contains('\n')) << l << " " << key;
    }
  }
  // Indexing the first character needs a text that is not empty.
  EXPECT_TRUE(raw("ru", "tunDesc")[0].isLower());
  EXPECT_TRUE(raw("en", "tunDesc")[0].isLower());
  EXPECT_EQ(raw("en", "tip"), "tip");
  EXPECT_EQ(raw("ru", "tip"), QString::fromUtf8("подсказка"));
  // The Chinese auto-renewal help breaks after its second clause; the others are one paragraph.
  EXPECT_EQ(raw("zh_CN", "userCenterAutoRenewalHelpBody").count('\n'), 1);
  for (const char* locale : {"en", "ja", "ru"}) EXPECT_FALSE(raw(locale, "userCenterAutoRenewalHelpBody").contains('\n'));
}

TEST(L10nTablesStructure, SeparatorsAndDashes) {
  // The separator includes its blanks, so a dot with a blank missing on either side is not
  // counted.
  const QString dot = QString::fromUtf8(" · ");
  for (const char* locale : {"en", "ja", "ru", "zh_CN"}) {
    const std::string l = locale;
    EXPECT_EQ(raw(l, "rechargeCardAvailableFunds").count(dot), 1) << l;
    // Two separators make three fields. They stay even when the middle field is empty, as in
    // "Dedicated node ·  · Monthly".
    EXPECT_EQ(raw(l, "dedicatedOrderDescription").count(dot), 2) << l;
    EXPECT_TRUE(raw(l, "supportSessionEnded").endsWith(dot + "{0}")) << l;
  }
  EXPECT_TRUE(raw("en", "balancePartialHint").endsWith(':'));
  EXPECT_TRUE(raw("ru", "balancePartialHint").endsWith(':'));
  EXPECT_TRUE(raw("ja", "balancePartialHint").endsWith(QString::fromUtf8("：")));
  const QString zhPartial = raw("zh_CN", "balancePartialHint");
  // Chinese must end in neither kind of colon, ASCII or full-width.
  EXPECT_FALSE(zhPartial.endsWith(':') || zhPartial.endsWith(QString::fromUtf8("：")));

  // The range sign differs by locale: an en dash between blanks in en and ru, a full-width tilde
  // in ja, an ASCII tilde in zh_CN, the last two without blanks.
  EXPECT_TRUE(raw("en", "rechargeCardRuleLimits").contains(QString::fromUtf8("{0} – {1}")));
  EXPECT_TRUE(raw("ru", "rechargeCardRuleLimits").contains(QString::fromUtf8("{0} – {1}")));
  EXPECT_TRUE(raw("ja", "rechargeCardRuleLimits").contains(QString::fromUtf8("{0}～{1}")));
  EXPECT_TRUE(raw("zh_CN", "rechargeCardRuleLimits").contains(QString::fromUtf8("{0}~{1}")));

  const QString emDash = QString::fromUtf8(" — ");
  for (const char* key : {"paymentSyncTimeout", "paymentSyncCancelled"}) {
    EXPECT_TRUE(raw("en", key).contains(emDash)) << key;
    EXPECT_TRUE(raw("ru", key).contains(emDash)) << key;
    // Where en and ru join two clauses with a dash, ja makes separate sentences and zh_CN uses a
    // comma. The bare U+2014 is looked for, so a dash without blanks fails too.
    EXPECT_TRUE(raw("ja", key).contains(QString::fromUtf8("。")) && !raw("ja", key).contains(QChar(0x2014))) << key;
    EXPECT_TRUE(raw("zh_CN", key).contains(QString::fromUtf8("，")) && !raw("zh_CN", key).contains(QChar(0x2014))) << key;
  }
  // Here ja does carry the em dash, unlike in the two texts above; zh_CN ends with the amount
  // instead.
  for (const char* locale : {"en", "ja", "ru"}) EXPECT_TRUE(raw(locale, "rechargeCardRedeemSuccess").contains(QChar(0x2014)));
  EXPECT_TRUE(raw("zh_CN", "rechargeCardRedeemSuccess").endsWith(QString::fromUtf8("¥{0}")));
}

// Counts without plural forms: ru writes a label, a colon and the number; one genitive form
// where a number stands; ja and zh count with counter words.
TEST(L10nTablesStructure, CountsWithoutPluralForms) {
  for (const char* key : {"dedicatedDaysLeft", "dedicatedRefundUsed", "dedicatedMineCount", "dedicatedChangeIpRemaining",
                          "dedicatedCountries", "dedicatedPendingOrders"}) {
    // With the number after a colon no noun has to agree with it, so 1, 2 and 5 all read correctly
    // without plural forms.
    EXPECT_TRUE(raw("ru", key).endsWith(": {0}")) << key << ": " << raw("ru", key).toStdString();
  }
  EXPECT_TRUE(raw("ru", "rechargeCardRuleExpire").contains(QString::fromUtf8("{0} дней")));
  for (const char* locale : {"ja", "zh_CN"}) {
    // The counter word follows the number without a blank, so a count of 3 shows as "3台".
    EXPECT_EQ(raw(locale, "purchaseDeviceCount"), QString::fromUtf8("{0}台")) << locale;
    EXPECT_EQ(raw(locale, "dedicatedMineCount"), QString::fromUtf8("{0}台")) << locale;
    EXPECT_TRUE(raw(locale, "rechargeCardRuleExpire").startsWith("{0}")) << locale;
  }
}

// The texts whose meaning the locales choose differently.
TEST(L10nTablesStructure, MeaningsByLocale) {
  // Equalities here are as binding as differences: zh_CN uses one word for tools and settings,
  // while ja and ru must keep the two apart.
  EXPECT_EQ(raw("zh_CN", "tools"), raw("zh_CN", "settings"));
  EXPECT_NE(raw("ja", "tools"), raw("ja", "settings"));
  EXPECT_NE(raw("ru", "tools"), raw("ru", "settings"));
  EXPECT_EQ(raw("zh_CN", "ok"), raw("zh_CN", "confirm"));
  // Japanese words a coming and a past expiry alike, so its two texts change together; Russian
  // must tell them apart.
  EXPECT_EQ(raw("ja", "dedicatedExpiresOn"), raw("ja", "dedicatedExpiredOn"));
  EXPECT_NE(raw("ru", "dedicatedExpiresOn"), raw("ru", "dedicatedExpiredOn"));
  // The counterpart of the loginCopyright exception for ja in NoTranslatedTextIsTheEnglishOne.
  EXPECT_EQ(raw("ja", "loginCopyright"), raw("en", "loginCopyright"));
  // The two nouns read inside the load-failure text.
  for (const char* locale : {"en", "ru"}) {
    EXPECT_TRUE(raw(locale, "dedicatedMachinesNoun")[0].isLower()) << locale;
    EXPECT_TRUE(raw(locale, "dedicatedOffersNoun")[0].isLower()) << locale;
  }
  // The terms name carries its own quotation marks outside English.
  EXPECT_TRUE(raw("ja", "dedicatedTermsName").startsWith(QString::fromUtf8("「")));
  EXPECT_TRUE(raw("ru", "dedicatedTermsName").startsWith(QString::fromUtf8("«")));
  EXPECT_TRUE(raw("zh_CN", "dedicatedTermsName").startsWith(QString::fromUtf8("《")));
  EXPECT_TRUE(raw("en", "dedicatedAgreePrefix").endsWith(' '));
  EXPECT_TRUE(raw("ru", "dedicatedAgreePrefix").endsWith(' '));
  // The full-width colon needs no blank after it, where en and ru have to end in one.
  EXPECT_TRUE(raw("ja", "dedicatedAgreePrefix").endsWith(QString::fromUtf8("：")));
}

TEST_F(Loaded, EdgeCasesOfTheScreenGroups) {
  // text is a plain function pointer, so the lambdas below must capture nothing; they get the
  // loaded texts as their parameter.
  struct Case {
    const char* locale;
    QString (*text)(const AppLocalizations&);
    const char* expected;
  };
  // The rows cover one text put into another (nullTip with proxies), a value that is no number
  // ("∞"), the last step of a count (6 of 6) and empty arguments. An empty argument leaves the
  // blanks around it, hence the leading blank of " cannot be empty".
  const Case cases[] = {
      {"en", [](const AppLocalizations& t) { return t.nullTip(t.proxies()); }, "No Proxies yet"},
      {"zh_CN", [](const AppLocalizations& t) { return t.nullTip(t.proxies()); }, "暂无代理"},
      {"ru", [](const AppLocalizations& t) { return t.nullTip(t.proxies()); }, "Прокси пока нет"},
      {"en", [](const AppLocalizations& t) { return t.appTrafficUsedOfTotal("1.5", "∞"); }, "Used 1.5 GB / ∞ GB"},
      {"ru", [](const AppLocalizations& t) { return t.appTrafficUsedOfTotal("1.5", "∞"); }, "Использовано 1.5 ГБ / ∞ ГБ"},
      {"en", [](const AppLocalizations& t) { return t.appExpiryTime(t.appNoExpiry()); }, "Expires: No expiry"},
      {"zh_CN", [](const AppLocalizations& t) { return t.appExpiryTime(t.appNoExpiry()); }, "到期：无到期时间"},
      {"en", [](const AppLocalizations& t) { return t.paymentSyncing(6); }, "Syncing plan 6/6…"},
      {"ja", [](const AppLocalizations& t) { return t.paymentSyncing(6); }, "プランを同期中 6/6…"},
      {"en", [](const AppLocalizations& t) { return t.dedicatedOrderDescription("", t.periodMonth()); },
       "Dedicated node ·  · Monthly"},
      {"ru", [](const AppLocalizations& t) { return t.dedicatedOrderDescription("", t.periodMonth()); },
       "Выделенный узел ·  · Месяц"},
      {"en", [](const AppLocalizations& t) { return t.emptyTip(""); }, " cannot be empty"},
  };
  for (const auto& c : cases) {
    // An AppLocalizations holds no locale of its own and answers from the latest load, so each row
    // loads its locale right before its text is read.
    const AppLocalizations t = load(c.locale);
    EXPECT_EQ(c.text(t), QString::fromUtf8(c.expected)) << c.locale;
  }

  // Russian entries: one text for every count.
  const AppLocalizations ru = load("ru");
  EXPECT_EQ(QString::number(1) + ru.entries(), QString::fromUtf8("1 записей"));
  // 21 takes the singular in Russian grammar, as 1 does, so these two counts would show it if a
  // plural choice crept in.
  EXPECT_EQ(QString::number(21) + ru.entries(), QString::fromUtf8("21 записей"));
  EXPECT_EQ(ru.purchaseDeviceCount(1), QString::fromUtf8("1 устр."));
  EXPECT_EQ(ru.purchaseDeviceCount(21), QString::fromUtf8("21 устр."));
}

// The invitation keeps its six lines and their spacing in every locale, the code's blank
// included when the user has no code.
TEST_F(Loaded, InvitationWithAnEmptyCode) {
  const AppLocalizations en = load("en");
  const QString english = en.invitationText("https://a", "https://b", "");
  // Two blanks in a row: the one before the code and the one after it, with nothing between.
  EXPECT_TRUE(english.contains("Enter my ID:  after the installation!")) << english.toStdString();
  // Reduces a text to its layout, "L" for a line with text and "_" for an empty one, so that
  // locales can be compared without their words.
  const auto shape = [](const QString& text) {
    QStringList lines = text.split('\n');
    QString out;
    for (const QString& line : lines) out += line.isEmpty() ? '_' : 'L';
    return out;
  };
  // Ten lines: six with text and four empty, the third and fourth texts standing directly under
  // each other.
  EXPECT_EQ(shape(english), "L_L_LL_L_L");
  for (const char* locale : kTranslated) {
    // The addresses are passed in the same order for each locale, and both must come out in the
    // text, so a translation that drops a placeholder fails.
    const QString text = load(locale).invitationText("https://a", "https://b", "");
    EXPECT_EQ(shape(text), "L_L_LL_L_L") << locale;
    EXPECT_TRUE(text.contains("https://a") && text.contains("https://b")) << locale;
    EXPECT_TRUE(text.contains("30%")) << locale;
  }
  EXPECT_TRUE(load("zh_CN").invitationText("a", "b", "CODE").contains(QString::fromUtf8("3 天")));
}

}  // namespace
}  // namespace zup::l10n

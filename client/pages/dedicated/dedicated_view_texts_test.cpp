// The dedicated tab's texts and card values, by tables: short dates by locale and year,
// offer cards (prices, cheaper lines, countries, flags, quota), machine subtitles and bodies,
// sellable offers' order and the about card's facts.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "client/l10n/l10n.h"
#include "client/pages/dedicated/dedicated_view_texts.h"

namespace zup::dedicatedpages {
namespace {

using Json = common::Json;

// Gives the epoch seconds of a day's noon in the machine's local zone, the zone the short dates
// are written in. Building and formatting in the same zone keeps the expected day right wherever
// the tests run, and noon stays well away from a change of date. Tests that need milliseconds
// multiply it by 1000.
std::int64_t LocalNoon(int y, int m, int d) {
  return QDateTime(QDate(y, m, d), QTime(12, 0)).toSecsSinceEpoch();
}

// Goes through the real JSON parser, so the cases below also depend on the field names and
// defaults that fromJson applies to missing fields.
dd::DedicatedOffer Offer(const char* json) { return dd::DedicatedOffer::fromJson(Json::parse(json)); }
dd::DedicatedMachine Machine(const char* json) { return dd::DedicatedMachine::fromJson(Json::parse(json)); }

class DedicatedViewTexts : public ::testing::Test {
 protected:
  // The expected texts are English, so that language is loaded before each test. It is separate
  // from the locale argument of the date functions: the Chinese dates below are asked for while
  // English is loaded.
  void SetUp() override { l10n::AppLocalizations::load(*l10n::Locale::fromName("en")); }
};

TEST_F(DedicatedViewTexts, ShortDatesByLocaleAndYear) {
  const std::int64_t now = LocalNoon(2026, 12, 17);
  struct Case {
    std::int64_t at;
    const char* locale;
    QString want;
  };
  // The calendar year decides, not the distance: seen from 17 December 2026, 5 March 2026 has no
  // year though nine months past, while 1 January 2027 shows its year though 15 days ahead.
  const Case cases[] = {
      {LocalNoon(2026, 3, 5), "en", "Mar 5"},
      {LocalNoon(2025, 3, 5), "en", "Mar 5, 2025"},
      {LocalNoon(2026, 3, 5), "zh_CN", QString::fromUtf8("3月5日")},
      {LocalNoon(2025, 3, 5), "zh_CN", QString::fromUtf8("2025年3月5日")},
      // The first of January of the present year has no year either.
      {LocalNoon(2026, 1, 1), "en", "Jan 1"},
      {LocalNoon(2027, 1, 1), "en", "Jan 1, 2027"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dedicatedShortDate(c.at, now, QString::fromLatin1(c.locale)), c.want) << c.locale << " " << c.at;
  }
}

TEST_F(DedicatedViewTexts, OfferCardPrices) {
  struct Case {
    const char* prices;
    QString price, per, cheaper;
  };
  // The headline is the monthly price where there is one, else that of a longer period, as in the
  // first and last rows. The cheaper line divides a period's cents by its months and takes the
  // lowest: 30000 / 12 = 2500 gives ¥25. Fractions of a cent are rounded: 1503 / 6 = 250.5 shows
  // as ¥2.51, and 100 / 24 = 4.17 as ¥0.04. With a single period there is nothing to compare, so
  // the line is empty.
  const Case cases[] = {
      {R"({"yearly": 30000})", "¥300", "/Yearly", ""},
      {R"({"monthly": 3000, "yearly": 30000})", "¥30", "/mo", QString::fromUtf8("Yearly ≈ ¥25/mo")},
      // Quarterly's 28 a month is cheaper than monthly, yearly's 25 the cheapest.
      {R"({"monthly": 3000, "quarterly": 8400, "yearly": 30000})", "¥30", "/mo", QString::fromUtf8("Yearly ≈ ¥25/mo")},
      {R"({"monthly": 1550, "half_yearly": 1503})", "¥15.5", "/mo", QString::fromUtf8("Half-yearly ≈ ¥2.51/mo")},
      {R"({"quarterly": 1000, "two_yearly": 100})", "¥10", "/Quarterly", QString::fromUtf8("2 years ≈ ¥0.04/mo")},
  };
  for (const Case& c : cases) {
    const std::string json = std::string(R"({"id": 1, "name": "Tokyo", "prices": )") + c.prices + "}";
    const QVariantMap card = offerCard(Offer(json.c_str()));
    EXPECT_EQ(card.value("price").toString(), c.price) << c.prices;
    EXPECT_EQ(card.value("per").toString(), c.per) << c.prices;
    EXPECT_EQ(card.value("cheaper").toString(), c.cheaper) << c.prices;
  }
  // An offer without prices has no headline, so the whole card is empty instead of one with blank
  // fields.
  EXPECT_TRUE(offerCard(Offer(R"({"id": 1, "name": "Unpriced", "prices": {}})")).isEmpty());
}

TEST_F(DedicatedViewTexts, OfferCardCountriesAndQuota) {
  // regions is the offer's region array, and more is one further field of the offer itself,
  // spliced in after it; this lets a row set a quota at either level.
  struct Case {
    const char* regions;
    const char* more;
    QStringList flags;
    QString summary;
  };
  // Sizes count in powers of 1024: 1099511627776 is 1024^4, so 1 TB, and 536870912000 is 500 ×
  // 1024^3, so 500 GB. Countries are counted without duplicates, so two regions in jp give one
  // flag and the country's name. The flags keep the regions' order and stop at five, while the
  // summary still counts seven. A zero quota adds no text, and a region without a country code
  // adds no flag.
  const Case cases[] = {
      // One region: its country's name, and its quota before the offer's.
      {R"([{"id": "a", "country_code": "jp", "quota_bytes": 1099511627776}])", R"("quota_bytes": 536870912000)",
       {"JP"}, QString::fromUtf8("Japan · About 1 TB/mo")},
      {R"([{"id": "a", "country_code": "jp"}])", R"("quota_bytes": 536870912000)", {"JP"},
       QString::fromUtf8("Japan · About 500 GB/mo")},
      // Two regions in two countries: the count; the offer's bytes are not for several regions.
      {R"([{"id": "a", "country_code": "jp"}, {"id": "b", "country_code": "us"}])", R"("quota_bytes": 536870912000)",
       {"JP", "US"}, "2 countries available"},
      {R"([{"id": "a", "country_code": "jp"}, {"id": "b", "country_code": "jp"}])", R"("quota_note": "Unmetered")",
       {"JP"}, QString::fromUtf8("Japan · Unmetered")},
      {R"([{"id": "a"}])", R"("quota_bytes": 0)", {}, ""},
      {R"([{"id": "1", "country_code": "jp"}, {"id": "2", "country_code": "us"}, {"id": "3", "country_code": "de"},
          {"id": "4", "country_code": "gb"}, {"id": "5", "country_code": "fr"}, {"id": "6", "country_code": "sg"},
          {"id": "7", "country_code": "au"}])",
       R"("quota_bytes": 0)", {"JP", "US", "DE", "GB", "FR"}, "7 countries available"},
  };
  for (const Case& c : cases) {
    const std::string json =
        std::string(R"({"id": 1, "name": "N", "prices": {"monthly": 100}, "regions": )") + c.regions + ", " + c.more + "}";
    const QVariantMap card = offerCard(Offer(json.c_str()));
    EXPECT_EQ(card.value("flags").toStringList(), c.flags) << c.regions;
    EXPECT_EQ(card.value("summary").toString(), c.summary) << c.regions;
  }
}

TEST_F(DedicatedViewTexts, SellableOffersRecommendedFirstInCatalogOrder) {
  // The catalog is a named local because sellableOffers returns pointers to offers, which must
  // stay alive while the loop reads their ids.
  const dd::DedicatedCatalog catalog = dd::DedicatedCatalog::fromJson(Json::parse(R"({"offers": [
      {"id": 1, "name": "a", "prices": {"monthly": 100}},
      {"id": 2, "name": "b", "prices": {}},
      {"id": 3, "name": "c", "prices": {"monthly": 100}, "recommended": true},
      {"id": 4, "name": "d", "prices": {"yearly": 100}},
      {"id": 5, "name": "e", "prices": {"monthly": 100}, "recommended": true}]})"));
  std::vector<std::int64_t> ids;
  for (const auto* o : sellableOffers(catalog)) ids.push_back(o->id);
  // Offer 2 drops out for want of a price, and 4 stays because a yearly price is enough for a
  // headline. 3 and 5 move to the front, and both groups keep their catalog order.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 5, 1, 4}));
}

TEST_F(DedicatedViewTexts, MachineSubtitles) {
  // The function takes its present time in milliseconds, while the records hold seconds. Starting
  // from whole seconds makes the elapsed time exact: a start 309 seconds back reads 5:09.
  const std::int64_t nowMs = LocalNoon(2026, 12, 17) * 1000;
  const std::int64_t now = nowMs / 1000;
  const std::string expiry = std::to_string(LocalNoon(2026, 12, 31));
  const std::string past = std::to_string(LocalNoon(2026, 12, 10));
  struct Case {
    std::string json;
    QString want;
  };
  // Missing parts leave no stray separator: an active machine of an unnamed kind without an expiry
  // gives an empty text. The blocked, expired machine has auto_renewal set, yet its subtitle
  // leaves "Auto-renew" out and says "Expired". A pending machine without a provisioning record
  // shows its stage alone, as there is no start to count from.
  const Case cases[] = {
      {R"({"id": 1, "status": "active", "kind": "lightsail", "auto_renewal": true, "expired_at": )" + expiry + "}",
       QString::fromUtf8("AWS · Expires Dec 31 · Auto-renew")},
      {R"({"id": 1, "status": "blocked", "kind": "linode", "auto_renewal": true, "block_reasons": ["expired"],
          "expired_at": )" + past + "}",
       QString::fromUtf8("Linode · Expired Dec 10")},
      {R"({"id": 1, "status": "active", "kind": "other"})", ""},
      {R"({"id": 1, "status": "pending"})", "Preparing"},
      {R"({"id": 1, "status": "provisioning", "provisioning": {"started_at": )" + std::to_string(now - 309) +
           R"(, "stage": "creating"}})",
       QString::fromUtf8("Creating server · Elapsed 5:09")},
      {R"({"id": 1, "status": "failed", "kind": "lightsail", "created_at": )" + past + "}",
       QString::fromUtf8("AWS · Opened Dec 10")},
      {R"({"id": 1, "status": "failed", "kind": "lightsail"})", "AWS"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(machineSubtitle(Machine(c.json.c_str()), nowMs, "en"), c.want) << c.json;
  }
  // Both conditions are needed: a pending machine without a record has no start time, and an
  // active one that still carries its record is no longer being set up.
  EXPECT_TRUE(machineTicking(Machine(R"({"status": "provisioning", "provisioning": {"started_at": 5}})")));
  EXPECT_FALSE(machineTicking(Machine(R"({"status": "pending"})")));
  EXPECT_FALSE(machineTicking(Machine(R"({"status": "active", "provisioning": {"started_at": 5}})")));
}

TEST_F(DedicatedViewTexts, MachineCardBodies) {
  const std::int64_t nowMs = LocalNoon(2026, 12, 17) * 1000;
  const std::string gb = "1073741824";
  // The usage fields are checked in rows with another body too, since the card fills them whatever
  // body it shows.
  struct Case {
    std::string json;
    QString body, usageTone, usageText, reasonTone, reasonIcon, chipTone;
    bool action;
  };
  // Used 85 of 100 GB turns the usage to warning. A quota block makes it danger even at 10 B of 1
  // GB, so the block counts and not the ratio. With several reasons one is chosen: expired wins
  // over quota, banned over expired. In the quota and expired row the body follows the expiry, yet
  // the usage tone stays danger. The LL suffix keeps the shift by 30 bits from overflowing an int.
  const Case cases[] = {
      {R"({"status": "active", "used_bytes": )" + std::to_string(85LL << 30) + R"(, "quota_bytes": )" +
           std::to_string(100LL << 30) + "}",
       "usage", "warning", "85 GB / 100 GB", "", "", "normal", false},
      {R"({"status": "active", "used_bytes": )" + gb + "}", "usage", "normal", "1 GB", "", "", "normal", false},
      {R"({"status": "blocked", "block_reasons": ["quota"], "used_bytes": 10, "quota_bytes": )" + gb + "}", "quota",
       "danger", "10 B / 1 GB", "danger", "pause_circle_outline", "danger", false},
      {R"({"status": "blocked", "block_reasons": ["quota", "expired"]})", "reason", "danger", "0 B", "warning",
       "event_busy", "warning", false},
      {R"({"status": "blocked", "block_reasons": ["banned", "expired"]})", "reason", "normal", "0 B", "danger", "block",
       "danger", false},
      {R"({"status": "blocked"})", "reason", "normal", "0 B", "danger", "pause_circle_outline", "danger", false},
      {R"({"status": "failed"})", "reason", "normal", "0 B", "danger", "error_outline", "danger", true},
      {R"({"status": "pending"})", "stage", "normal", "0 B", "", "", "progress", false},
      {R"({"status": "destroyed"})", "none", "normal", "0 B", "", "", "danger", false},
  };
  for (const Case& c : cases) {
    // The catalog may be null: these values come from the machine's record alone.
    const QVariantMap card = machineCard(Machine(c.json.c_str()), nullptr, nowMs, "en");
    EXPECT_EQ(card.value("body").toString(), c.body) << c.json;
    const QVariantMap usage = card.value("usage").toMap();
    EXPECT_EQ(usage.value("tone").toString(), c.usageTone) << c.json;
    EXPECT_EQ(usage.value("text").toString(), c.usageText) << c.json;
    // A missing entry converts to an empty map, whose values read as empty texts and false, so the
    // rows without a reason expect exactly those.
    const QVariantMap reason = card.value("reason").toMap();
    EXPECT_EQ(reason.value("tone").toString(), c.reasonTone) << c.json;
    EXPECT_EQ(reason.value("icon").toString(), c.reasonIcon) << c.json;
    EXPECT_EQ(reason.value("action").toBool(), c.action) << c.json;
    EXPECT_EQ(card.value("chip").toMap().value("tone").toString(), c.chipTone) << c.json;
  }
  // The quota's reset date goes into its message.
  const QVariantMap quota = machineCard(
      Machine((R"({"status": "blocked", "block_reasons": ["quota"], "quota_reset_at": )" +
               std::to_string(LocalNoon(2027, 1, 1)) + "}").c_str()),
      nullptr, nowMs, "en");
  // The date carries its year because the reset falls in 2027 while the present time is in 2026.
  EXPECT_EQ(quota.value("reason").toMap().value("text").toString(),
            "This period's traffic is used up and the node is stopped. It resumes automatically on Jan 1, 2027.");
  // The stage and its budget.
  const std::string started = std::to_string(nowMs / 1000 - 31 * 60);
  // The start lies 31 minutes back against a budget of 30, just enough to be over it.
  const QVariantMap slow = machineCard(
      Machine((R"({"status": "provisioning", "provisioning": {"started_at": )" + started +
               R"(, "stage": "installing", "budget_minutes": 30}})").c_str()),
      nullptr, nowMs, "en");
  EXPECT_EQ(slow.value("stage").toInt(), 2);
  EXPECT_EQ(slow.value("stageLabel").toString(), "Installing");
  EXPECT_TRUE(slow.value("overBudget").toBool());
}

TEST_F(DedicatedViewTexts, AboutFacts) {
  auto texts = [](const dd::DedicatedCatalog* catalog) {
    QStringList out;
    for (const QVariant& f : aboutFacts(catalog)) out << f.toMap().value("text").toString();
    return out;
  };
  const QStringList none = texts(nullptr);
  // An assertion that ends the test on failure, because the lines after it index into the list.
  ASSERT_EQ(none.size(), 4);
  EXPECT_TRUE(none[0].startsWith("A server that is yours alone"));
  EXPECT_TRUE(none[3].startsWith("Once ready"));
  struct Case {
    std::int64_t fee, limit;
    int count;
    const char* feeText;
  };
  // A catalog adds the fee fact and, with a limit above zero, the IP fact: 4 + 2 = 6, or 5 when
  // the limit is 0. A fee of 0 is still stated, as ¥0.
  const Case cases[] = {{1500, 3, 6, "minus a one-time ¥15 setup fee"},
                        {1550, 0, 5, "minus a one-time ¥15.5 setup fee"},
                        {0, 5, 6, "minus a one-time ¥0 setup fee"}};
  for (const Case& c : cases) {
    dd::DedicatedCatalog catalog;
    catalog.setupFee = c.fee;
    catalog.ipChangeLimit = c.limit;
    const QStringList t = texts(&catalog);
    ASSERT_EQ(t.size(), c.count) << c.fee;
    // The fee fact takes index 3, where the "Once ready" fact stands when there is no catalog.
    EXPECT_TRUE(t[3].contains(QString::fromUtf8(c.feeText))) << t[3].toStdString();
    // Guarded because with a limit of 0 the IP fact is left out and index 4 holds another one.
    if (c.limit > 0) EXPECT_EQ(t[4], QString("Change your IP with one tap, %1 free changes per billing period.").arg(c.limit));
  }
}

}  // namespace
}  // namespace zup::dedicatedpages

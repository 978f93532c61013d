// The dedicated readers, the HTML reader and the display helpers, by tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "client/pannel/dedicated/dedicated_display.h"
#include "client/pannel/dedicated/dedicated_records.h"

namespace zup::pannel::dedicated {
namespace {

using common::DateTime;

// Parsing throws on malformed text, so a mistake in a test's JSON fails that test instead of
// passing as a missing value.
Json J(const char* text) { return Json::parse(text); }

// Runs each row through both integer readers, covering the number kinds, the text forms and both
// ends of the int64 range.
TEST(DedicatedReaders, Integers) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  };
  // Quoted rows are JSON texts and go through the digit parser, the others through the number
  // branches. So 3600.9 as a number is cut to 3600, but as a text gives none, because a point is
  // not a digit. Unquoted 9223372036854775808 still fits an unsigned 64-bit number and is refused
  // by the unsigned check; 1e19 and -9.3e18 arrive as doubles and fail the range check.
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"3600.9", 3600},
      {"-3.9", -3},
      {"\" 12 \"", 12},
      {"\"+5\"", 5},
      {"\"0x1F\"", 31},
      {"\"0x\"", std::nullopt},
      {"\"3600.9\"", std::nullopt},
      {"\"1e3\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"-\"", std::nullopt},
      {"\"9223372036854775807\"", INT64_MAX},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"\"9223372036854775808\"", std::nullopt},
      {"\"0x8000000000000000\"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1e19", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json v = J(c.json);
    // JSON null is turned into a null pointer here, so that row exercises the readers'
    // missing-value path.
    EXPECT_EQ(asIntOrNull(v.is_null() ? nullptr : &v), c.want);
    // 99 is not an expected value in the table, so a fallback cannot be mistaken for a number that
    // was read.
    EXPECT_EQ(asInt(v.is_null() ? nullptr : &v, 99), c.want.value_or(99));
  }
  EXPECT_EQ(asInt(nullptr), 0);
}

TEST(DedicatedReaders, BooleansAndTexts) {
  // Texts count as true only when they are "1" or "true" after trimming and lower-casing: "TRUE "
  // passes, "yes" does not. The array around true is not unwrapped and reads as false.
  const std::pair<const char*, bool> bools[] = {{"true", true},      {"false", false}, {"1", true},
                                                {"0", false},        {"0.5", true},    {"\"TRUE \"", true},
                                                {"\" 1\"", true},    {"\"yes\"", false}, {"\"no\"", false},
                                                {"[true]", false},   {"{}", false}};
  for (const auto& [json, want] : bools) {
    const Json v = J(json);
    EXPECT_EQ(asBool(&v), want) << json;
  }
  // asString keeps the blanks around " a " and writes 12 as digits, while a boolean or an array
  // gives an empty text.
  const std::pair<const char*, std::string> texts[] = {{"\" a \"", " a "}, {"12", "12"}, {"true", ""}, {"[]", ""}};
  for (const auto& [json, want] : texts) {
    const Json v = J(json);
    EXPECT_EQ(asString(&v), want) << json;
  }
  // The counterpart to the table above: here the blanks are trimmed, a text of blanks alone is
  // none, and so is a number.
  const Json blank = J("\"  \""), padded = J("\" x \""), number = J("5");
  EXPECT_EQ(asNonEmptyStringOrNull(&blank), std::nullopt);
  EXPECT_EQ(asNonEmptyStringOrNull(&padded), "x");
  EXPECT_EQ(asNonEmptyStringOrNull(&number), std::nullopt);
}

TEST(DedicatedReaders, EnumerationsAndPrices) {
  // The readers take pointers, so each value needs a named variable whose address can be passed.
  const Json halfYearly = J("\"half_yearly\""), capital = J("\"Active\""), active = J("\"active\""),
             unknown = J("\"unknown\""), stage = J("\"installing\""), badStage = J("\"done\""), number = J("3");
  EXPECT_EQ(periodFromApi(&halfYearly), DedicatedPeriod::halfYearly);
  EXPECT_EQ(periodFromApi(&number), std::nullopt);
  EXPECT_EQ(statusFromApi(&active), DedicatedStatus::active);
  // Matching is case-sensitive: "Active" is not "active" and ends as unknown.
  EXPECT_EQ(statusFromApi(&capital), DedicatedStatus::unknown);
  // The text "unknown" is not searched for; it gets this result through the fallback, just as a
  // missing value does.
  EXPECT_EQ(statusFromApi(&unknown), DedicatedStatus::unknown);
  EXPECT_EQ(statusFromApi(nullptr), DedicatedStatus::unknown);
  EXPECT_EQ(stageFromApi(&stage), DedicatedStage::installing);
  // A stage that is not in the table becomes the first one, not none.
  EXPECT_EQ(stageFromApi(&badStage), DedicatedStage::preparing);
  EXPECT_EQ(toString(DedicatedPeriod::halfYearly), "DedicatedPeriod.halfYearly");
  EXPECT_EQ(toString(DedicatedStatus::destroyed), "DedicatedStatus.destroyed");
  EXPECT_EQ(toString(DedicatedBlockReason::quota), "DedicatedBlockReason.quota");

  // One entry per rule: -1 is dropped, 0 is kept, the text "1999" is read as a number, "weekly" is
  // no known period and "x" is unreadable. Two prices remain.
  const Json table = J(R"({"yearly": -1, "two_yearly": 0, "monthly": "1999", "weekly": 5, "quarterly": "x"})");
  const DedicatedPrices prices = parseDedicatedPrices(&table);
  // Copied into a vector so that the comparison covers the iteration order too: monthly must
  // precede two-yearly, although the JSON lists it later.
  std::vector<std::pair<DedicatedPeriod, std::int64_t>> seen(prices.begin(), prices.end());
  EXPECT_EQ(seen, (std::vector<std::pair<DedicatedPeriod, std::int64_t>>{{DedicatedPeriod::monthly, 1999},
                                                                         {DedicatedPeriod::twoYearly, 0}}));
  const Json list = J("[1]");
  EXPECT_TRUE(parseDedicatedPrices(&list).empty());
}

// Reads an empty object for the defaults, then one whose fields are mostly odd but partly usable,
// to separate a fallback from a value that was read.
TEST(DedicatedReaders, MachineFallbacks) {
  const DedicatedMachine bare = DedicatedMachine::fromJson(J("{}"));
  EXPECT_EQ(bare.ipChangeLimit, 3);
  EXPECT_EQ(bare.ipChangeCooldown, 3600);
  EXPECT_EQ(bare.provisioningBudgetMinutes, 30);
  EXPECT_EQ(bare.status, DedicatedStatus::unknown);
  EXPECT_FALSE(bare.expiredAt);
  EXPECT_FALSE(bare.provisioning);

  // The limit "0" is readable and stays 0, not 3. The cooldown "3600.9" is a text with a point,
  // hence unreadable, and gets the fallback 3600. Both budgets, 0 and -3, are below 1 and become
  // 30.
  const DedicatedMachine m = DedicatedMachine::fromJson(J(R"({
    "id": "7", "ip_change_limit": "0", "ip_change_cooldown": "3600.9", "expired_at": 0,
    "provisioning_budget_minutes": 0, "block_reasons": ["quota", "nope", "banned", 4],
    "auto_renewal": "TRUE ", "auto_renewal_available": 1, "region_country": " jp ", "ipv4": " ",
    "provisioning": {"started_at": "1700000000", "stage": "creating", "budget_minutes": -3, "deadline_at": 1},
    "renew_prices": {"yearly": 30000}})"));
  EXPECT_EQ(m.id, 7);
  EXPECT_EQ(m.ipChangeLimit, 0);
  EXPECT_EQ(m.ipChangeCooldown, 3600);
  EXPECT_FALSE(m.expiredAt);
  EXPECT_EQ(m.provisioningBudgetMinutes, 30);
  // "nope" and 4 are dropped. Quota stays ahead of banned as sent, although banned has the higher
  // priority.
  EXPECT_EQ(m.blockReasons, (std::vector<DedicatedBlockReason>{DedicatedBlockReason::quota, DedicatedBlockReason::banned}));
  EXPECT_TRUE(m.autoRenewal);
  EXPECT_TRUE(m.autoRenewalAvailable);
  EXPECT_EQ(m.regionCountry, "JP");
  EXPECT_FALSE(m.ipv4);
  ASSERT_TRUE(m.provisioning);
  EXPECT_EQ(m.provisioning->startedAt, 1700000000);
  EXPECT_EQ(m.provisioning->stage, DedicatedStage::creating);
  EXPECT_EQ(m.provisioning->budgetMinutes, 30);
  EXPECT_EQ(m.renewPrices.at(DedicatedPeriod::yearly), 30000);
  // The same 3600 by another route: the number 3600.9 is truncated here, where the text above fell
  // back. A negative expiry counts as none, just as 0 does.
  EXPECT_EQ(DedicatedMachine::fromJson(J(R"({"ip_change_cooldown": 3600.9, "expired_at": -5})")).ipChangeCooldown, 3600);
  EXPECT_FALSE(DedicatedProvisioning::tryParse(nullptr));
  // An object with a valid stage is still refused, since its start is not positive.
  const Json noStart = J(R"({"started_at": 0, "stage": "creating"})");
  EXPECT_FALSE(DedicatedProvisioning::tryParse(&noStart));
  // The change lands in a copy; m is const, and the other fields, such as the id, carry over.
  EXPECT_TRUE(m.copyWith(false).autoRenewal == false);
  EXPECT_EQ(m.copyWith(false).id, 7);
}

// Nests regions in an offer in a catalog, with unusable entries at two levels, to show that one
// bad entry costs only itself.
TEST(DedicatedReaders, CatalogOffersAndRegions) {
  // The offer 3 is not an object and is skipped. The cooldown is not a field the catalog reads,
  // and with no change limit given the default 3 applies.
  const DedicatedCatalog c = DedicatedCatalog::fromJson(J(R"({
    "terms_version": "4", "setup_fee": 1500, "ip_change_cooldown": 60,
    "offers": [3, {"id": 1, "name": "[HK] Tokyo #2", "recommended": "1", "quota_note": "  1 TB  ",
                   "content": "<p>Fast</p><ul><li>One</li><li>Two</li></ul>",
                   "regions": [{"id": "r1", "city": " tokyo ", "country_code": "jp", "available": "no"},
                               {"city": "x"}, {"id": ""}, {"id": "  "}, {"id": 5}, "r9",
                               {"id": "r2", "quota_note": " ", "quota_bytes": "100"},
                               {"id": "r3", "quota_note": 7, "available": null}]}]})"));
  EXPECT_EQ(c.termsVersion, 4);
  EXPECT_EQ(c.setupFee, 1500);
  EXPECT_EQ(c.ipChangeLimit, 3);
  ASSERT_EQ(c.offers.size(), 1u);
  const DedicatedOffer& o = c.offers[0];
  EXPECT_TRUE(o.recommended);
  EXPECT_EQ(o.quotaNote, "1 TB");
  EXPECT_EQ(o.content, "Fast\nOne\nTwo");
  // Of eight entries, three survive. The others have no id, an empty or blank one, a numeric one,
  // or are a bare text instead of an object.
  ASSERT_EQ(o.regions.size(), 3u);
  EXPECT_EQ(o.regions[0].city, "tokyo");
  EXPECT_EQ(o.regions[0].countryCode, "JP");
  // "no" is not one of the true texts, so a value that is present but not understood makes the
  // region unavailable.
  EXPECT_FALSE(o.regions[0].isAvailable());
  // The blank note was sent, so it is present and empty; the third region's note, the number 7, is
  // not a text and stays none.
  EXPECT_EQ(o.regions[1].quotaNote, "");
  EXPECT_EQ(o.regions[1].quotaBytes, 100);
  EXPECT_TRUE(o.regions[1].isAvailable());
  EXPECT_FALSE(o.regions[2].quotaNote);
  // A null flag is treated as absent: the field stays none, and the region counts as available.
  EXPECT_FALSE(o.regions[2].available);
  EXPECT_TRUE(o.regions[2].isAvailable());
  // An object where the list belongs gives no offers rather than an error.
  EXPECT_TRUE(DedicatedCatalog::fromJson(J(R"({"offers": {}})")).offers.empty());
}

TEST(DedicatedReaders, HtmlToText) {
  // Traces of the less obvious rows: the line ends in the source become one blank, not new lines;
  // tags match in any case and with blanks before the ">"; a decoded "&lt;b&gt;" stays as text
  // because entities are decoded during parsing, not before it. No-break spaces go at the line's
  // ends but stay doubled in the middle.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   <b> </b> <br>  ", ""},
      {"<p>Para</p><ul><li>a</li><li>b</li></ul>", "Para\na\nb"},
      {"line\r\n\r\nstill one", "line still one"},
      {"a<BR/>b<br >c", "a\nb\nc"},
      {"<DIV>x</DIV >y", "x\ny"},
      {"<h2>T</h2><table><tr><td>1</td></tr></table>", "T\n1"},
      {"  a \t  b  ", "a b"},
      {"&lt;b&gt; &amp; <!-- hidden --><span title=\"t\">s</span>", "<b> & s"},
      {"&nbsp;x&nbsp;&nbsp;y&nbsp;", "x\u00A0\u00A0y"},
      {"<img src=\"http://127.0.0.1:1/x.png\">pic", "pic"},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(htmlToText(html), want) << html;
}

TEST(DedicatedDisplay, Places) {
  // City and country are joined country first. The lines below drop each part in turn: city alone,
  // country alone, and the fallback when the city is blank and no country is given.
  EXPECT_EQ(dedicatedRegionLabel(std::string("tokyo 2"), std::string("jp"), "fb"), "Japan \u00B7 Tokyo 2");
  EXPECT_EQ(dedicatedRegionLabel(std::string("Nowhere"), std::nullopt, "fb"), "Nowhere");
  EXPECT_EQ(dedicatedRegionLabel(std::nullopt, std::string(" us "), "fb"), "United States");
  EXPECT_EQ(dedicatedRegionLabel(std::string(" "), std::nullopt, "fb"), "fb");
  // Hyphens, case and accents do not keep a known city from its usual spelling, and a trailing
  // number is kept. "Zürich" is only trimmed and keeps its accent.
  const std::pair<const char*, const char*> cities[] = {
      {"São Paulo", "Sao Paulo"}, {"sao-paulo", "Sao Paulo"}, {"SAO PAULO", "Sao Paulo"},
      {"Hong-Kong", "Hong Kong"}, {"Frankfurt am Main", "Frankfurt am Main"}, {" Zürich ", "Zürich"},
      {"TOKYO 12", "Tokyo 12"},   {"Atlantis 3", "Atlantis 3"},             {"Montréal", "Montreal"}};
  for (const auto& [text, want] : cities) EXPECT_EQ(dedicatedCityName(std::string(text)), want) << text;
  EXPECT_EQ(dedicatedCountryName(std::string(" us ")), "United States");
  // A code without a known name comes back in upper case instead of empty.
  EXPECT_EQ(dedicatedCountryName(std::string("xk")), "XK");
  EXPECT_EQ(dedicatedCountryName(std::nullopt), "");
  EXPECT_EQ(dedicatedProviderName("lightsail"), "AWS");
  EXPECT_EQ(dedicatedProviderName("other"), "");

  // Both offers use the id "r1", so the region alone does not identify a city: the machine's kind
  // must match the offer's provider, which rules out Osaka. Within that offer the first "r1" wins
  // over the later one.
  DedicatedCatalog catalog = DedicatedCatalog::fromJson(J(R"({"offers": [
    {"provider": "linode", "regions": [{"id": "r1", "city": "Osaka"}]},
    {"provider": "lightsail", "regions": [{"id": "r1", "city": "Tokyo"}, {"id": "r1", "city": "Later"}]}]})"));
  DedicatedMachine m;
  m.kind = "lightsail";
  m.region = "r1";
  EXPECT_EQ(dedicatedCityForMachine(m, &catalog), "Tokyo");
  EXPECT_EQ(dedicatedCityForMachine(m, nullptr), std::nullopt);
  // With no region on the machine there is nothing to look up, even though the kind still matches.
  m.region = "";
  EXPECT_EQ(dedicatedCityForMachine(m, &catalog), std::nullopt);
}

TEST(DedicatedDisplay, StatusViews) {
  using R = DedicatedBlockReason;
  struct Case {
    DedicatedStatus status;
    std::vector<R> reasons;
    DedicatedTone tone;
    const char* icon;
    DedicatedStatusLabel label;
  };
  // The blocked rows depend on reason priority, not on list order: quota with expired shows
  // expired, while expired with banned shows stopped. Blocked without a reason also shows stopped.
  const Case cases[] = {
      {DedicatedStatus::pending, {}, DedicatedTone::progress, "hourglass_top", DedicatedStatusLabel::pending},
      {DedicatedStatus::provisioning, {}, DedicatedTone::progress, "autorenew", DedicatedStatusLabel::provisioning},
      {DedicatedStatus::active, {}, DedicatedTone::normal, "check_circle", DedicatedStatusLabel::active},
      {DedicatedStatus::blocked, {R::quota, R::expired}, DedicatedTone::warning, "event_busy", DedicatedStatusLabel::expired},
      {DedicatedStatus::blocked, {R::expired, R::banned}, DedicatedTone::danger, "pause_circle", DedicatedStatusLabel::stopped},
      {DedicatedStatus::blocked, {}, DedicatedTone::danger, "pause_circle", DedicatedStatusLabel::stopped},
      {DedicatedStatus::destroying, {}, DedicatedTone::danger, "pause_circle", DedicatedStatusLabel::stopped},
      {DedicatedStatus::destroyed, {}, DedicatedTone::danger, "pause_circle", DedicatedStatusLabel::stopped},
      {DedicatedStatus::failed, {}, DedicatedTone::danger, "error", DedicatedStatusLabel::failed},
      {DedicatedStatus::unknown, {}, DedicatedTone::normal, "help_outline", DedicatedStatusLabel::unknown},
  };
  for (const auto& c : cases) {
    DedicatedMachine m;
    m.status = c.status;
    m.blockReasons = c.reasons;
    const DedicatedStatusView v = dedicatedStatusView(m);
    // Names the status when a row fails, since all rows share the same checks.
    SCOPED_TRACE(toString(c.status));
    EXPECT_EQ(v.tone, c.tone);
    EXPECT_EQ(v.icon, c.icon);
    EXPECT_EQ(v.label, c.label);
  }
  // Quota precedes manual in the enumeration and so wins, although it is second in the list.
  EXPECT_EQ(primaryBlockReason({R::manual, R::quota}), R::quota);
  EXPECT_EQ(primaryBlockReason({}), std::nullopt);
  EXPECT_STREQ(statusLabelKey(DedicatedStatusLabel::expired), "dedicatedStatusExpired");
}

TEST(DedicatedDisplay, BytesAndUsage) {
  // One decimal is shown and dropped when it is 0: 1126 / 1024 is about 1.0996 and gives 1.1,
  // while 1075 / 1024 is about 1.0498 and gives 1. One byte under 1 MB would round to 1024 KB and
  // moves up to 1 MB instead. PB is the last unit, so 2^60 shows as 1024 PB.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0 B"},          {0, "0 B"},          {1023, "1023 B"},
      {1024, "1 KB"},       {1536, "1.5 KB"},    {1024 * 1024 - 1, "1 MB"},
      {1099511627776LL - 107374183LL, "1023.9 GB"}, {1LL << 60, "1024 PB"},
      {INT64_MAX, "8192 PB"}, {1126, "1.1 KB"},  {1075, "1 KB"}};
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatBytes(bytes), want) << bytes;

  DedicatedMachine m;
  // The quota is still 0 here, so the ratio must be 0 without dividing by it.
  EXPECT_EQ(usageRatio(m), 0);
  EXPECT_EQ(usageTone(m), DedicatedTone::normal);
  // The block reason alone decides the tone: no bytes and no quota are set, yet the result is
  // danger.
  m.blockReasons = {DedicatedBlockReason::quota};
  EXPECT_EQ(usageTone(m), DedicatedTone::danger);
  // Cleared first, or the reason would keep the tone at danger whatever the usage below.
  m.blockReasons.clear();
  m.quotaBytes = 100;
  // With a quota of 100, the used bytes are percentages; the rows sit on both sides of the steps
  // at 80 and 95.
  const std::pair<std::int64_t, DedicatedTone> tones[] = {
      {79, DedicatedTone::normal}, {80, DedicatedTone::warning}, {94, DedicatedTone::warning},
      {95, DedicatedTone::danger}, {300, DedicatedTone::danger}};
  for (const auto& [used, tone] : tones) {
    m.usedBytes = used;
    EXPECT_EQ(usageTone(m), tone) << used;
  }
  // The loop leaves 300 used of 100, so this checks that the ratio is capped at 1 instead of
  // reaching 3.
  EXPECT_EQ(usageRatio(m), 1);
}

TEST(DedicatedDisplay, QuotaLabels) {
  auto fmt = [](std::int64_t b) { return formatBytes(b); };
  DedicatedOffer offer;
  offer.quotaNote = " 2 TB a month ";
  offer.quotaBytes = 1024;
  // Filled by position in the order id, city, country code, quota bytes, quota note, available;
  // reordering the struct's fields would break these rows or change their meaning.
  DedicatedRegion note{"r", {}, {}, std::int64_t(5), std::string(" 500 GB "), {}};
  DedicatedRegion bytes{"r", {}, {}, std::int64_t(2048), std::nullopt, {}};
  DedicatedRegion zero{"r", {}, {}, std::int64_t(0), std::nullopt, {}};
  DedicatedRegion emptyNote{"r", {}, {}, std::nullopt, std::string(""), {}};
  DedicatedRegion plain{"r", {}, {}, std::nullopt, std::nullopt, {}};
  // The region's note goes before its bytes: 5 bytes are ignored in favour of the trimmed "500
  // GB".
  EXPECT_EQ(dedicatedOfferQuotaLabel(offer, &note, fmt), "500 GB");
  EXPECT_EQ(dedicatedOfferQuotaLabel(offer, &bytes, fmt), "2 KB");
  // Zero bytes or an empty note on the region still count as an answer and give an empty label.
  // Only a region with neither falls through to the offer's note.
  EXPECT_EQ(dedicatedOfferQuotaLabel(offer, &zero, fmt), "");
  EXPECT_EQ(dedicatedOfferQuotaLabel(offer, &emptyNote, fmt), "");
  EXPECT_EQ(dedicatedOfferQuotaLabel(offer, &plain, fmt), "2 TB a month");
  offer.quotaNote.clear();
  // With its note cleared, the offer's 1024 bytes supply the label; passing false as the last
  // argument suppresses even that.
  EXPECT_EQ(dedicatedOfferQuotaLabel(offer, nullptr, fmt), "1 KB");
  EXPECT_EQ(dedicatedOfferQuotaLabel(offer, nullptr, fmt, false), "");
}

TEST(DedicatedDisplay, TimesAndIpChanges) {
  // The extra half second shows how each helper treats a fraction of a second.
  const DateTime now = DateTime::fromMillisecondsSinceEpoch(1700000000500);  // 2023-11-14 22:13:20.5 UTC
  EXPECT_EQ(formatElapsed(std::chrono::seconds(59)), "0:59");
  EXPECT_EQ(formatElapsed(std::chrono::seconds(309)), "5:09");
  EXPECT_EQ(formatElapsed(std::chrono::seconds(3600)), "1:00:00");
  EXPECT_EQ(formatElapsed(std::chrono::seconds(3909)), "1:05:09");
  EXPECT_EQ(formatElapsed(std::chrono::seconds(-5)), "0:00");
  EXPECT_EQ(elapsedSince(1700000000, now).count(), 500);
  // A start half a second ahead of now gives 0, not a negative time.
  EXPECT_EQ(elapsedSince(1700000001, now).count(), 0);
  // The start lies 1800.5 seconds back against a budget of 1800, and that is not yet over; one
  // second earlier makes it 1801.5, which is.
  DedicatedProvisioning p{1700000000 - 1800, DedicatedStage::creating, 30};
  EXPECT_FALSE(isOverBudget(p, now));
  p.startedAt -= 1;
  EXPECT_TRUE(isOverBudget(p, now));

  DedicatedMachine m;
  m.status = DedicatedStatus::active;
  // All three changes are used and only 600 of the 3600 cooldown seconds have passed, so both
  // blocks apply. The limit is the one reported.
  m.ipChangeLimit = 3;
  m.ipChangeCount = 3;
  m.ipChangedAt = 1700000000 - 600;
  IpChangeAvailability a = ipChangeAvailability(m, now);
  EXPECT_EQ(a.block, IpChangeBlock::limit);
  EXPECT_EQ(a.remaining, 0);
  // The counter resets at the start of the next month in UTC.
  EXPECT_EQ(a.resetAt, DateTime::utc(2023, 12, 1));
  m.ipChangeCount = 1;
  a = ipChangeAvailability(m, now);
  EXPECT_EQ(a.block, IpChangeBlock::cooldown);
  EXPECT_EQ(a.remaining, 2);
  ASSERT_TRUE(a.nextAt);
  // Last change plus cooldown: 600 seconds ago plus 3600 is 3000 seconds from the whole second of
  // now.
  EXPECT_EQ(a.nextAt->millisecondsSinceEpoch(), (1700000000LL + 3000) * 1000);
  EXPECT_FALSE(a.nextAt->isUtc());
  // Once the full cooldown has passed, the change is allowed again.
  m.ipChangedAt = 1700000000 - 3600;
  EXPECT_EQ(ipChangeAvailability(m, now).block, IpChangeBlock::none);
  // A limit of 0 means no changes at all, not unlimited ones, even with none used.
  m.ipChangeLimit = 0;
  m.ipChangeCount = 0;
  EXPECT_EQ(ipChangeAvailability(m, now).block, IpChangeBlock::limit);
  m.ipChangeLimit = 3;
  // A block reason makes the machine not active for this purpose, although its status still says
  // active.
  m.blockReasons = {DedicatedBlockReason::manual};
  EXPECT_EQ(ipChangeAvailability(m, now).block, IpChangeBlock::notActive);
  // December must roll over into January of the next year.
  EXPECT_EQ(ipChangeAvailability(m, DateTime::utc(2023, 12, 31, 23, 59)).resetAt, DateTime::utc(2024, 1, 1));
  EXPECT_TRUE(ipChangeKeepsIpv6("lightsail"));
  EXPECT_FALSE(ipChangeKeepsIpv6("linode"));
}

// Local calendar days across the change to summer time in Berlin (2024-03-31).
TEST(DedicatedDisplay, RemainingDaysByLocalDates) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. Afterwards the old pointer
  // serves only to tell whether the variable was set.
  const std::string keep = saved != nullptr ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // The zone is in force: the day of the change has 23 hours.
  ASSERT_EQ(DateTime::local(2024, 3, 31, 12).millisecondsSinceEpoch() - DateTime::local(2024, 3, 30, 12).millisecondsSinceEpoch(),
            23 * 3600 * 1000);
  // Half an hour before midnight, so a count by 24-hour spans and one by calendar dates give
  // different answers.
  const DateTime now = DateTime::local(2024, 3, 30, 23, 30);
  const std::int64_t nowSeconds = now.millisecondsSinceEpoch() / 1000;
  struct Case {
    DateTime expiry;
    std::int64_t days;
  };
  // An expiry earlier the same day counts 0, and one 40 minutes ahead but past midnight counts 1.
  // The October row crosses summer time and lands on 211 whole dates.
  const Case cases[] = {{DateTime::local(2024, 3, 30, 0, 10), 0}, {DateTime::local(2024, 3, 31, 0, 10), 1},
                        {DateTime::local(2024, 4, 1, 23, 50), 2}, {DateTime::local(2024, 3, 29, 23, 59), -1},
                        {DateTime::local(2024, 10, 27, 12, 0), 211}};
  for (const auto& c : cases) {
    EXPECT_EQ(remainingDays(c.expiry.millisecondsSinceEpoch() / 1000, now), c.days) << c.expiry.toString();
  }
  EXPECT_EQ(remainingDays(std::nullopt, now), std::nullopt);
  // The next day is an hour short, so 23 hours later the local clock again reads 23:30, one date
  // on.
  EXPECT_EQ(remainingDays(nowSeconds + 23 * 3600, now), 1);
  // A variable that was not set is removed again rather than left empty, so later tests in this
  // process see the zone they started with.
  if (saved != nullptr) {
    setenv("TZ", keep.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(DedicatedDisplay, OfferNamesAndHeadlines) {
  // One leading bracket group and one trailing "#" with digits are removed, which is why "[a]b[c]
  // #1 #2" keeps "b[c] #1". "Tokyo #" has no digits and stays, and "[x]" and "#3" stay because
  // nothing would be left.
  const std::pair<const char*, const char*> names[] = {
      {"[AWS] Tokyo Pro #12", "Tokyo Pro"}, {"Tokyo #", "Tokyo #"}, {"[x]", "[x]"},
      {"  Plain  ", "Plain"}, {"#3", "#3"}, {"[a]b[c] #1 #2", "b[c] #1"}};
  for (const auto& [name, want] : names) EXPECT_EQ(dedicatedOfferName(name), want) << name;

  using P = DedicatedPeriod;
  struct Case {
    DedicatedPrices prices;
    P period;
    std::int64_t price;
    std::optional<P> saving;
    std::optional<std::int64_t> perMonth;
  };
  // The headline takes the shortest period on sale, and a saving needs a strictly lower price per
  // month. 30000 / 12 is 2500, below both 3000 and 8400 / 3 = 2800. 3000 over three months equals
  // 1000 a month and saves nothing. At 200 a month each, quarterly wins over half-yearly. The last
  // row uses prices near the int64 limit, where multiplying by months would overflow.
  const Case cases[] = {
      {{{P::monthly, 3000}, {P::quarterly, 8400}, {P::yearly, 30000}}, P::monthly, 3000, P::yearly, 2500},
      {{{P::yearly, 30000}}, P::yearly, 30000, std::nullopt, std::nullopt},
      {{{P::monthly, 1000}, {P::quarterly, 3000}}, P::monthly, 1000, std::nullopt, std::nullopt},
      {{{P::quarterly, 1000}, {P::halfYearly, 1503}}, P::quarterly, 1000, P::halfYearly, 251},
      {{{P::monthly, 0}, {P::yearly, 0}}, P::monthly, 0, std::nullopt, std::nullopt},
      {{{P::monthly, 300}, {P::quarterly, 600}, {P::halfYearly, 1200}}, P::monthly, 300, P::quarterly, 200},
      {{{P::monthly, INT64_MAX}, {P::threeYearly, INT64_MAX - 1}}, P::monthly, INT64_MAX, P::threeYearly,
       256204778801521550LL},
  };
  for (const auto& c : cases) {
    auto h = offerHeadline(c.prices);
    // Stops the test here when there is no headline, since the lines below dereference it.
    ASSERT_TRUE(h);
    EXPECT_EQ(h->period, c.period);
    EXPECT_EQ(h->price, c.price);
    EXPECT_EQ(h->savingPeriod, c.saving);
    EXPECT_EQ(h->savingPerMonth, c.perMonth);
  }
  EXPECT_FALSE(offerHeadline({}));
  // Rounded to the nearest cent with halves going up: 333.3 gives 333 and 500.5 gives 501. A
  // negative price gives 0.
  EXPECT_EQ(monthlyEquivalent(1000, 3), 333);
  EXPECT_EQ(monthlyEquivalent(1001, 2), 501);
  EXPECT_EQ(monthlyEquivalent(-5, 1), 0);
}

}  // namespace
}  // namespace zup::pannel::dedicated

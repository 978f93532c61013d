/*
 * Builds the strings and value maps that the dedicated screens show. machineCard and offerCard
 * assemble the maps from the smaller helpers for titles, subtitles, dates and prices, and give
 * each a "key" by which the row models tell cards apart. Wording is looked up when a card is
 * built, so a card keeps the language of that moment. The time is passed in and never read from a
 * clock here, which lets one reading serve a whole list. Missing parts travel as empty strings
 * that joinDot drops.
 */
#include "client/pages/dedicated/dedicated_view_texts.h"

#include <algorithm>
#include <memory>

#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "client/common/format.h"
#include "client/l10n/l10n.h"
#include "client/l10n/text_keys.h"

namespace zup::dedicatedpages {
namespace {

namespace key = l10n::key;

QString text(const char* k, const QStringList& args = {}) { return l10n::textOfKey(QString::fromLatin1(k), args); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// Both sides hold UTF-16, so the buffer can be read as QChar. The length is passed because the
// buffer need not end in a null, and the QString copies the text, so it outlives s.
QString fromIcu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// The best pattern of the skeleton in the locale, applied to the instant; empty when ICU has
// no date data for the locale.
QString formatSkeleton(std::int64_t seconds, const char* skeleton, const QString& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale loc(locale.toUtf8().constData());
  // createInstance hands ownership to the caller, hence the unique_ptr.
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(loc, status));
  if (U_FAILURE(status) || !generator) return {};
  // A skeleton names the fields, not their order: "yMMMd" becomes "MMM d, y" in American English
  // and "d MMM y" in British English.
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton, -1, US_INV), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat format(pattern, loc, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString out;
  // ICU dates are milliseconds held in a double, so 1000 s becomes 1000000.0. No zone is set on
  // the format, so ICU's default time zone applies.
  format.format(static_cast<UDate>(seconds) * 1000.0, out);
  return fromIcu(out);
}

// Empty parts leave no stray separator: "A", "" and "B" give "A · B", and nothing but empty parts
// gives an empty string.
QString joinDot(const QStringList& parts) {
  QStringList kept;
  for (const QString& p : parts)
    if (!p.isEmpty()) kept << p;
  return kept.join(QStringLiteral(" · "));
}

QString providerName(const std::string& kind) { return q(dd::dedicatedProviderName(kind)); }

// A machine without a provisioning record counts as preparing, so callers have a stage to show in
// every case, even for a machine that is not being set up.
dd::DedicatedStage stageOf(const dd::DedicatedMachine& m) {
  return m.provisioning ? m.provisioning->stage : dd::DedicatedStage::preparing;
}

bool settingUp(const dd::DedicatedMachine& m) {
  return m.status == dd::DedicatedStatus::pending || m.status == dd::DedicatedStatus::provisioning;
}

// action is true only for the failed machine's box; the blocked ones leave it at its default.
QVariantMap reasonBox(dd::DedicatedTone tone, const char* icon, const QString& message, bool action = false) {
  return {{"tone", toneName(tone)}, {"icon", QString::fromLatin1(icon)}, {"text", message}, {"action", action}};
}

}  // namespace

QString dedicatedShortDate(std::int64_t seconds, std::int64_t nowSeconds, const QString& locale) {
  const QDate date = QDateTime::fromSecsSinceEpoch(seconds).date();
  const QDate now = QDateTime::fromSecsSinceEpoch(nowSeconds).date();
  // The year is left out only when both local dates share it. Read on 20 December, a date of 5
  // January gets its year although it is 16 days away.
  const char* skeleton = date.year() == now.year() ? "MMMd" : "yMMMd";
  QString out = formatSkeleton(seconds, skeleton, locale);
  // A locale for which ICU yields nothing falls back to English, so the reader gets a date and not
  // a gap.
  if (out.isEmpty()) out = formatSkeleton(seconds, skeleton, QStringLiteral("en"));
  return out;
}

QString dedicatedPeriodLabel(dd::DedicatedPeriod period) {
  switch (period) {
    case dd::DedicatedPeriod::monthly: return text(key::periodMonth);
    case dd::DedicatedPeriod::quarterly: return text(key::periodQuarter);
    case dd::DedicatedPeriod::halfYearly: return text(key::periodHalfYear);
    case dd::DedicatedPeriod::yearly: return text(key::periodYear);
    case dd::DedicatedPeriod::twoYearly: return text(key::periodTwoYear);
    case dd::DedicatedPeriod::threeYearly: return text(key::periodThreeYear);
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point at a
  // new period; until it has a case, its label is empty.
  return {};
}

// The match is exact and case-sensitive. An unknown value gives nullopt, which DedicatedTexts
// turns into an empty label or 0 months.
std::optional<dd::DedicatedPeriod> periodOfApi(const QString& api) {
  for (dd::DedicatedPeriod p : dd::kDedicatedPeriods) {
    const std::string_view v = dd::apiValue(p);
    // A string_view need not end in a null, so its size is passed along.
    if (api == QLatin1String(v.data(), static_cast<qsizetype>(v.size()))) return p;
  }
  return std::nullopt;
}

QString yuan(std::int64_t cents) { return QStringLiteral("¥") + q(common::cenToYuanStr(cents)); }

QString dedicatedStageShortLabel(dd::DedicatedStage stage) {
  switch (stage) {
    case dd::DedicatedStage::preparing: return text(key::dedicatedStageShortPreparing);
    case dd::DedicatedStage::creating: return text(key::dedicatedStageShortCreating);
    case dd::DedicatedStage::installing: return text(key::dedicatedStageShortInstalling);
    case dd::DedicatedStage::verifying: return text(key::dedicatedStageShortVerifying);
  }
  return {};
}

QString dedicatedStageLabel(dd::DedicatedStage stage) {
  switch (stage) {
    case dd::DedicatedStage::preparing: return text(key::dedicatedStagePreparing);
    case dd::DedicatedStage::creating: return text(key::dedicatedStageCreating);
    case dd::DedicatedStage::installing: return text(key::dedicatedStageInstalling);
    case dd::DedicatedStage::verifying: return text(key::dedicatedStageVerifying);
  }
  return {};
}

QString dedicatedStatusText(dd::DedicatedStatusLabel label) { return text(dd::statusLabelKey(label)); }

QString toneName(dd::DedicatedTone tone) {
  switch (tone) {
    case dd::DedicatedTone::normal: return QStringLiteral("normal");
    case dd::DedicatedTone::progress: return QStringLiteral("progress");
    case dd::DedicatedTone::warning: return QStringLiteral("warning");
    case dd::DedicatedTone::danger: return QStringLiteral("danger");
  }
  // A tone without a case is drawn as normal, so the screens are never handed an empty tone name.
  return QStringLiteral("normal");
}

QString flagAsset(const QString& code) {
  const QString c = code.trimmed().toLower();
  // The code becomes part of a path, so only two letters pass: " JP " is trimmed and lowered to
  // "jp", while "jpn" and "j1" give an empty string.
  if (c.size() != 2 || !c[0].isLetter() || !c[1].isLetter()) return {};
  const QString path = QStringLiteral(":/assets/flags/") + c + QStringLiteral(".svg");
  // A well-formed code without a picture in the resources also gives an empty string, so a
  // non-empty result can be loaded.
  return QFile::exists(path) ? path : QString();
}

// The pointers refer into the catalog passed in, so they may be used only while it exists and its
// offers are not changed.
std::vector<const dd::DedicatedOffer*> sellableOffers(const dd::DedicatedCatalog& catalog) {
  std::vector<const dd::DedicatedOffer*> out;
  for (const auto& offer : catalog.offers)
    if (dd::offerHeadline(offer.prices)) out.push_back(&offer);
  // Stability keeps the catalog's order within both groups: A, B, C, D with B and D recommended
  // becomes B, D, A, C.
  std::stable_sort(out.begin(), out.end(), [](const dd::DedicatedOffer* a, const dd::DedicatedOffer* b) {
    return a->recommended && !b->recommended;
  });
  return out;
}

QVariantMap offerCard(const dd::DedicatedOffer& offer) {
  const std::optional<dd::OfferHeadline> headline = dd::offerHeadline(offer.prices);
  // The same test by which sellableOffers drops an offer. A caller that skips that filter gets an
  // empty map, without even a key.
  if (!headline) return {};
  QStringList countries;
  for (const auto& region : offer.regions) {
    if (!region.countryCode || region.countryCode->empty()) continue;
    const QString code = q(*region.countryCode);
    // Countries are counted once, in order of first appearance: regions in JP, JP and US give two
    // entries.
    if (!countries.contains(code)) countries << code;
  }
  QString place;
  // One country is named and several are given as a number; with none the place stays empty and
  // drops out of the summary.
  if (countries.size() == 1) place = q(dd::dedicatedCountryName(countries.front().toStdString()));
  else if (countries.size() > 1) place = text(key::dedicatedCountries, {QString::number(countries.size())});
  // Set only for exactly one region, whereas the last argument of the call below is also true for
  // an offer with no regions.
  const dd::DedicatedRegion* only = offer.regions.size() == 1 ? &offer.regions.front() : nullptr;
  const std::string quota = dd::dedicatedOfferQuotaLabel(
      offer, only,
      [](std::int64_t bytes) { return text(key::dedicatedQuotaPerMonth, {q(dd::formatBytes(bytes))}).toStdString(); },
      offer.regions.size() <= 1);
  QVariantList flags;
  // At most five flags are drawn, but "countries" below keeps the full number: seven countries
  // give five flags and the count 7.
  for (qsizetype i = 0; i < countries.size() && i < 5; ++i) flags << countries[i];
  QVariantMap card;
  card.insert("id", static_cast<qint64>(offer.id));
  card.insert("key", QStringLiteral("offer-") + QString::number(offer.id));
  card.insert("name", q(offer.name));
  card.insert("recommended", offer.recommended);
  card.insert("price", yuan(headline->price));
  card.insert("per", headline->period == dd::DedicatedPeriod::monthly
                         ? text(key::dedicatedPerMonth)
                         : text(key::dedicatedPerPeriod, {dedicatedPeriodLabel(headline->period)}));
  // Both the period and the saving must be present, as both are dereferenced; otherwise the text
  // is empty.
  card.insert("cheaper", headline->savingPeriod && headline->savingPerMonth
                             ? text(key::dedicatedCheaper, {dedicatedPeriodLabel(*headline->savingPeriod),
                                                            q(common::cenToYuanStr(*headline->savingPerMonth))})
                             : QString());
  card.insert("flags", flags);
  card.insert("countries", static_cast<int>(countries.size()));
  card.insert("summary", joinDot({place, q(quota)}));
  return card;
}

QString machineTitle(const dd::DedicatedMachine& machine, const dd::DedicatedCatalog* catalog) {
  return q(dd::dedicatedRegionLabel(dd::dedicatedCityForMachine(machine, catalog), machine.regionCountry,
                                    dd::dedicatedOfferName(machine.name)));
}

// Mirrors machineSubtitle: only a machine in set-up with a provisioning record has an elapsed time
// in its subtitle, so only that card's text changes as time runs.
bool machineTicking(const dd::DedicatedMachine& machine) { return settingUp(machine) && machine.provisioning.has_value(); }

QString machineSubtitle(const dd::DedicatedMachine& m, std::int64_t nowMs, const QString& locale) {
  const common::DateTime now = common::DateTime::fromMillisecondsSinceEpoch(nowMs);
  const std::int64_t nowSeconds = nowMs / 1000;
  // Set-up is tested before failure and expiry, so an expiry date already known is not shown while
  // the machine is being prepared.
  if (settingUp(m)) {
    QStringList parts{dedicatedStageShortLabel(stageOf(m))};
    if (m.provisioning) {
      parts << text(key::dedicatedElapsed, {q(dd::formatElapsed(dd::elapsedSince(m.provisioning->startedAt, now)))});
    }
    return joinDot(parts);
  }
  if (m.status == dd::DedicatedStatus::failed) {
    // A creation time of 0 or less counts as unknown, leaving the provider name alone.
    return joinDot({providerName(m.kind), m.createdAt > 0 ? text(key::dedicatedOpenedOn,
                                                                 {dedicatedShortDate(m.createdAt, nowSeconds, locale)})
                                                          : QString()});
  }
  QString expiry;
  if (m.expiredAt) {
    const std::optional<std::int64_t> days = dd::remainingDays(m.expiredAt, now);
    const QString date = dedicatedShortDate(*m.expiredAt, nowSeconds, locale);
    // Only a negative number of days reads as expired; with 0 days left the text still says that
    // it expires on the date.
    expiry = days && *days < 0 ? text(key::dedicatedExpiredOn, {date}) : text(key::dedicatedExpiresOn, {date});
  }
  // A blocked machine may keep autoRenewal set, but the renewal is mentioned only while the
  // machine is active.
  const bool renews = m.autoRenewal && m.status == dd::DedicatedStatus::active;
  return joinDot({providerName(m.kind), expiry, renews ? text(key::dedicatedAutoRenew) : QString()});
}

QString usageText(const dd::DedicatedMachine& m) {
  QString out = q(dd::formatBytes(m.usedBytes));
  // Without a positive quota only the used amount is shown, with no slash after it.
  if (m.quotaBytes > 0) out += QStringLiteral(" / ") + q(dd::formatBytes(m.quotaBytes));
  return out;
}

QVariantMap machineCard(const dd::DedicatedMachine& m, const dd::DedicatedCatalog* catalog, std::int64_t nowMs,
                        const QString& locale) {
  const dd::DedicatedStatusView view = dd::dedicatedStatusView(m);
  const common::DateTime now = common::DateTime::fromMillisecondsSinceEpoch(nowMs);
  QVariantMap card;
  card.insert("id", static_cast<qint64>(m.id));
  card.insert("key", QStringLiteral("machine-") + QString::number(m.id));
  card.insert("title", machineTitle(m, catalog));
  card.insert("subtitle", machineSubtitle(m, nowMs, locale));
  card.insert("ticking", machineTicking(m));
  card.insert("flag", m.regionCountry ? q(*m.regionCountry) : QString());
  card.insert("chip", QVariantMap{{"tone", toneName(view.tone)},
                                  {"icon", q(view.icon)},
                                  {"text", dedicatedStatusText(view.label)}});
  // The stage goes into every card, also one for an active machine, where stageOf may simply have
  // fallen back to preparing; "body" decides whether it matters.
  const dd::DedicatedStage stage = stageOf(m);
  card.insert("stage", static_cast<int>(stage));
  card.insert("stageLabel", dedicatedStageShortLabel(stage));
  card.insert("overBudget", m.provisioning && dd::isOverBudget(*m.provisioning, now));
  card.insert("usage", QVariantMap{{"ratio", dd::usageRatio(m)}, {"tone", toneName(dd::usageTone(m))}, {"text", usageText(m)}});
  // Names the part of the card to show: "none", "stage", "usage", "reason" or "quota". The reason
  // map stays empty unless the machine has failed or is blocked.
  QString body = QStringLiteral("none");
  QVariantMap reason;
  switch (m.status) {
    case dd::DedicatedStatus::pending:
    case dd::DedicatedStatus::provisioning: body = QStringLiteral("stage"); break;
    case dd::DedicatedStatus::active: body = QStringLiteral("usage"); break;
    case dd::DedicatedStatus::failed:
      body = QStringLiteral("reason");
      reason = reasonBox(dd::DedicatedTone::danger, "error_outline", text(key::dedicatedReasonFailed), true);
      break;
    case dd::DedicatedStatus::blocked: {
      // May be empty. An empty optional equals none of the reasons compared below, so a block
      // without a known reason ends in the manual text.
      const std::optional<dd::DedicatedBlockReason> primary = dd::primaryBlockReason(m.blockReasons);
      body = QStringLiteral("reason");
      if (primary == dd::DedicatedBlockReason::quota) {
        // Replaces the "reason" set just above: a spent quota has its own body, yet still fills
        // the reason map.
        body = QStringLiteral("quota");
        // Without a reset time the text is built with an empty date. dedicatedShortDate counts in
        // seconds, hence the division.
        const QString date = m.quotaResetAt ? dedicatedShortDate(*m.quotaResetAt, nowMs / 1000, locale) : QString();
        reason = reasonBox(dd::DedicatedTone::danger, "pause_circle_outline", text(key::dedicatedReasonQuota, {date}));
      } else if (primary == dd::DedicatedBlockReason::expired) {
        reason = reasonBox(dd::DedicatedTone::warning, "event_busy", text(key::dedicatedReasonExpired));
      } else if (primary == dd::DedicatedBlockReason::banned) {
        reason = reasonBox(dd::DedicatedTone::danger, "block", text(key::dedicatedReasonBanned));
      } else {
        reason = reasonBox(dd::DedicatedTone::danger, "pause_circle_outline", text(key::dedicatedReasonManual));
      }
      break;
    }
    // These states keep the body "none", so such a card shows its title, subtitle and chip without
    // a reason.
    case dd::DedicatedStatus::destroying:
    case dd::DedicatedStatus::destroyed:
    case dd::DedicatedStatus::unknown: break;
  }
  card.insert("body", body);
  card.insert("reason", reason);
  return card;
}

QVariantList aboutFacts(const dd::DedicatedCatalog* catalog) {
  QVariantList out;
  auto add = [&out](const char* icon, const QString& t) { out << QVariantMap{{"icon", QString::fromLatin1(icon)}, {"text", t}}; };
  add("dns", text(key::dedicatedAbout1));
  add("layers", text(key::dedicatedAbout2));
  add("public", text(key::dedicatedAbout3));
  // Without a catalog four facts remain. A catalog adds the set-up fee, even one of 0, and a
  // positive ipChangeLimit one more, so the list has 4, 5 or 6 entries, with the "sync" fact last.
  if (catalog != nullptr) {
    add("account_balance_wallet", text(key::dedicatedAbout4, {q(common::cenToYuanStr(catalog->setupFee))}));
    if (catalog->ipChangeLimit > 0) add("swap_horiz", text(key::dedicatedAbout5, {QString::number(catalog->ipChangeLimit)}));
  }
  add("sync", text(key::dedicatedAbout6));
  return out;
}

}  // namespace zup::dedicatedpages

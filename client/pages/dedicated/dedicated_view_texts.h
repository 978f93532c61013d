// What the dedicated tab's cards show, as texts and plain values for QML: short dates in the
// current locale, period and stage names, prices, the offer card's lines and the machine
// card's title, subtitle, body and status chip, the about card's facts, and the flag assets.
// Pure functions of the records, the present time and the current language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "client/common/date_time.h"
#include "client/pannel/dedicated/dedicated_display.h"
#include "client/pannel/dedicated/dedicated_records.h"

namespace zup::dedicatedpages {

namespace dd = pannel::dedicated;

// Month and day ("MMMd") within the present year, else with the year ("yMMMd"), in local
// time and the given locale; in "en" when the locale has no date data.
QString dedicatedShortDate(std::int64_t seconds, std::int64_t nowSeconds, const QString& locale);

QString dedicatedPeriodLabel(dd::DedicatedPeriod period);
// A period by its API value ("half_yearly"); none for another text.
std::optional<dd::DedicatedPeriod> periodOfApi(const QString& api);
// "¥" and the cents as yuan without needless decimals: ¥30, ¥2.51, ¥15.5.
QString yuan(std::int64_t cents);
QString dedicatedStageShortLabel(dd::DedicatedStage stage);
QString dedicatedStageLabel(dd::DedicatedStage stage);
QString dedicatedStatusText(dd::DedicatedStatusLabel label);
// "normal", "progress", "warning" or "danger".
QString toneName(dd::DedicatedTone tone);

// ":/assets/flags/jp.svg" for one of the 26 bundled flags (the code trimmed, any case);
// empty for another code or none: the globe is shown.
QString flagAsset(const QString& code);

// The offers with a headline price, recommended first, else in catalog order.
std::vector<const dd::DedicatedOffer*> sellableOffers(const dd::DedicatedCatalog& catalog);

// The offer card: id, key, name, recommended, price ("¥30"), per ("/mo", "/Yearly"),
// cheaper ("" or "Yearly ≈ ¥25/mo"), flags (at most five codes), countries (their count)
// and summary. An offer without a headline gives an empty map.
QVariantMap offerCard(const dd::DedicatedOffer& offer);

QString machineTitle(const dd::DedicatedMachine& machine, const dd::DedicatedCatalog* catalog);
// The parts joined with " · ": the stage and the elapsed time while setting up, the provider
// and the opening date of a failed one, else the provider, the expiry and "Auto-renew".
QString machineSubtitle(const dd::DedicatedMachine& machine, std::int64_t nowMs, const QString& locale);
// True while the subtitle shows a running time: setting up with a provisioning record.
bool machineTicking(const dd::DedicatedMachine& machine);

// The machine card's values: id, key, title, subtitle, ticking, flag, chip {tone, icon,
// text}, body ("stage", "usage", "quota", "reason" or "none"), stage (0..3), stageLabel,
// overBudget, usage {ratio, tone, text}, reason {tone, icon, text, action}.
QVariantMap machineCard(const dd::DedicatedMachine& machine, const dd::DedicatedCatalog* catalog, std::int64_t nowMs,
                        const QString& locale);
// The traffic text: "85 GB / 100 GB", or the used amount alone without a quota.
QString usageText(const dd::DedicatedMachine& machine);

// The about card's facts in order, each {icon, text}; the fee and IP facts need a catalog.
QVariantList aboutFacts(const dd::DedicatedCatalog* catalog);

}  // namespace zup::dedicatedpages

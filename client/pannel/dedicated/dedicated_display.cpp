/*
 * Turns the dedicated records into what the screens show: place names, status views, elapsed
 * times, traffic, IP-change limits and price headlines. Place names are reduced to a plain key and
 * looked up in fixed tables, and a place that no table knows is shown as it came. The texts for
 * the hits are fetched by message key at each call. Results that depend on the time are worked out
 * from the `now` argument, and no state is kept between calls beyond the constant tables and
 * patterns.
 */
#include "client/pannel/dedicated/dedicated_display.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>

#include "client/l10n/l10n.h"
#include "client/l10n/text_keys.h"

namespace zup::pannel::dedicated {
namespace dedicated_display_detail {

namespace key = l10n::key;

std::string Text(const char* k) { return l10n::textOfKey(QString::fromLatin1(k)).toStdString(); }

// Names are in the form CityKey produces: lower-case a to z, nothing else. The array size must
// equal the number of entries, since a spare slot would have an empty name, which an empty key
// matches, and a null message key.
constexpr std::array<std::pair<std::string_view, const char*>, 35> kCities{{
    {"amsterdam", key::dedicatedCityAmsterdam},     {"aragon", key::dedicatedCityAragon},
    {"atlanta", key::dedicatedCityAtlanta},         {"chennai", key::dedicatedCityChennai},
    {"chicago", key::dedicatedCityChicago},         {"dallas", key::dedicatedCityDallas},
    {"dublin", key::dedicatedCityDublin},           {"frankfurt", key::dedicatedCityFrankfurt},
    {"fremont", key::dedicatedCityFremont},         {"hongkong", key::dedicatedCityHongKong},
    {"jakarta", key::dedicatedCityJakarta},         {"kualalumpur", key::dedicatedCityKualaLumpur},
    {"london", key::dedicatedCityLondon},           {"losangeles", key::dedicatedCityLosAngeles},
    {"madrid", key::dedicatedCityMadrid},           {"melbourne", key::dedicatedCityMelbourne},
    {"miami", key::dedicatedCityMiami},             {"milan", key::dedicatedCityMilan},
    {"montreal", key::dedicatedCityMontreal},       {"mumbai", key::dedicatedCityMumbai},
    {"newark", key::dedicatedCityNewark},           {"ohio", key::dedicatedCityOhio},
    {"oregon", key::dedicatedCityOregon},           {"osaka", key::dedicatedCityOsaka},
    {"paris", key::dedicatedCityParis},             {"saopaulo", key::dedicatedCitySaoPaulo},
    {"seattle", key::dedicatedCitySeattle},         {"seoul", key::dedicatedCitySeoul},
    {"singapore", key::dedicatedCitySingapore},     {"stockholm", key::dedicatedCityStockholm},
    {"sydney", key::dedicatedCitySydney},           {"tokyo", key::dedicatedCityTokyo},
    {"toronto", key::dedicatedCityToronto},         {"virginia", key::dedicatedCityVirginia},
    {"washington", key::dedicatedCityWashington},
}};

// Each code here needs a text under "dedicatedCountry" plus the code, because dedicatedCountryName
// builds the message key from it.
constexpr std::array<std::string_view, 26> kCountries{"AE", "AU", "BR", "CA", "CH", "CL", "DE", "ES", "FR",
                                                      "GB", "HK", "ID", "IE", "IN", "IT", "JP", "KR", "MX",
                                                      "MY", "NL", "PL", "SE", "SG", "TW", "US", "ZA"};

// Lower-case letters suffice, as CityKey lowers the text first. Accents stored as separate
// combining marks need no case either: CityKey keeps the base letter and drops the mark.
char16_t FoldAccent(char16_t c) {
  switch (c) {
    case u'à': case u'á': case u'â': case u'ã': case u'ä': case u'å': return u'a';
    case u'ç': return u'c';
    case u'è': case u'é': case u'ê': case u'ë': return u'e';
    case u'ì': case u'í': case u'î': case u'ï': return u'i';
    case u'ñ': return u'n';
    case u'ò': case u'ó': case u'ô': case u'õ': case u'ö': return u'o';
    case u'ù': case u'ú': case u'û': case u'ü': return u'u';
    default: return c;
  }
}

// Drops whatever is not a letter a to z after folding, so spelling variants meet in one key: "São
// Paulo", "sao-paulo" and "SAO PAULO" all become "saopaulo".
std::string CityKey(const QString& text) {
  std::string key;
  const QString lower = text.toLower();
  for (QChar q : lower) {
    const char16_t c = FoldAccent(q.unicode());
    if (c >= u'a' && c <= u'z') key.push_back(static_cast<char>(c));
  }
  return key;
}

// Text with no Latin letters gives an empty key, which matches no entry, so the caller falls back
// to the original text.
std::optional<std::string> CityLookup(const QString& text) {
  const std::string k = CityKey(text);
  for (const auto& [name, messageKey] : kCities) {
    if (name == k) return Text(messageKey);
  }
  return std::nullopt;
}

// Makes an absent value and one of blanks alike: both come back as an empty string.
std::string Trimmed(const std::optional<std::string>& s) {
  return s ? QString::fromStdString(*s).trimmed().toStdString() : std::string();
}

bool Has(const std::vector<DedicatedBlockReason>& reasons, DedicatedBlockReason r) {
  return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
}

// Rounds down to whole seconds, also before 1970, where plain division would round towards zero:
// -1 µs gives -(1000000 / 1000000) = -1, not 0.
std::int64_t Seconds(const common::DateTime& t) {
  const std::int64_t us = t.microsecondsSinceEpoch();
  return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

QDate LocalDate(std::int64_t seconds) { return QDateTime::fromSecsSinceEpoch(seconds).date(); }

}  // namespace dedicated_display_detail

using namespace dedicated_display_detail;

// The enum value is the index into `names`, so the names must keep the order of the enumerators;
// the same holds for the next two overloads.
std::string toString(DedicatedTone v) {
  static constexpr std::array<std::string_view, 4> names{"normal", "progress", "warning", "danger"};
  return "DedicatedTone." + std::string(names[static_cast<std::size_t>(v)]);
}

std::string toString(DedicatedStatusLabel v) {
  static constexpr std::array<std::string_view, 7> names{"pending", "provisioning", "active", "stopped",
                                                         "expired", "failed",       "unknown"};
  return "DedicatedStatusLabel." + std::string(names[static_cast<std::size_t>(v)]);
}

std::string toString(IpChangeBlock v) {
  static constexpr std::array<std::string_view, 4> names{"none", "notActive", "limit", "cooldown"};
  return "IpChangeBlock." + std::string(names[static_cast<std::size_t>(v)]);
}

// There is no default case, so a compiler that checks switches can point out a label added without
// a key.
const char* statusLabelKey(DedicatedStatusLabel label) {
  switch (label) {
    case DedicatedStatusLabel::pending: return key::dedicatedStatusPending;
    case DedicatedStatusLabel::provisioning: return key::dedicatedStatusProvisioning;
    case DedicatedStatusLabel::active: return key::dedicatedStatusActive;
    case DedicatedStatusLabel::stopped: return key::dedicatedStatusStopped;
    case DedicatedStatusLabel::expired: return key::dedicatedStatusExpired;
    case DedicatedStatusLabel::failed: return key::dedicatedStatusFailed;
    case DedicatedStatusLabel::unknown: break;
  }
  return key::dedicatedStatusUnknown;
}

std::string dedicatedCountryName(const std::optional<std::string>& code) {
  std::string c = Trimmed(code);
  for (char& ch : c) {
    // Only ASCII letters are raised, which leaves the bytes of multi-byte UTF-8 characters
    // untouched.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (c.empty()) return {};
  for (std::string_view known : kCountries) {
    if (known == c) return l10n::textOfKey(QStringLiteral("dedicatedCountry") + QString::fromStdString(c)).toStdString();
  }
  // An unknown code is still shown, in upper case: " xx " gives "XX".
  return c;
}

std::string dedicatedCityName(const std::optional<std::string>& text) {
  // Splits a trailing number off before the lookup, because CityKey drops digits and the number
  // would be lost: "Tokyo 2" gives "Tokyo" and "2", and the 2 is put back after the translated
  // name.
  static const QRegularExpression kNumbered(QStringLiteral("^(.*\\S)\\s+(\\d+)$"));
  const QString t = QString::fromStdString(text.value_or("")).trimmed();
  if (t.isEmpty()) return {};
  if (const QRegularExpressionMatch m = kNumbered.match(t); m.hasMatch()) {
    if (auto city = CityLookup(m.captured(1))) return *city + " " + m.captured(2).toStdString();
  } else if (auto city = CityLookup(t)) {
    return *city;
  }
  // No known city: the trimmed text is shown whole, including its number if it had one.
  return t.toStdString();
}

std::string dedicatedRegionLabel(const std::optional<std::string>& city, const std::optional<std::string>& countryCode,
                                 const std::string& fallback) {
  const std::string country = dedicatedCountryName(countryCode);
  const std::string place = dedicatedCityName(city);
  if (!country.empty() && !place.empty()) return country + " \u00B7 " + place;
  if (!country.empty()) return country;
  if (!place.empty()) return place;
  return fallback;
}

std::optional<std::string> dedicatedCityForMachine(const DedicatedMachine& machine, const DedicatedCatalog* catalog) {
  if (catalog == nullptr || machine.region.empty()) return std::nullopt;
  for (const DedicatedOffer& offer : catalog->offers) {
    if (offer.provider != machine.kind) continue;
    for (const DedicatedRegion& region : offer.regions) {
      if (region.id == machine.region) return region.city;
    }
  }
  return std::nullopt;
}

std::string dedicatedProviderName(const std::string& kind) {
  if (kind == "lightsail") return Text(key::dedicatedProviderLightsail);
  if (kind == "linode") return Text(key::dedicatedProviderLinode);
  return {};
}

// The order of this list is the priority; the order of the machine's own reasons has no effect.
// With expired and banned both present the result is banned.
std::optional<DedicatedBlockReason> primaryBlockReason(const std::vector<DedicatedBlockReason>& reasons) {
  for (DedicatedBlockReason r : {DedicatedBlockReason::banned, DedicatedBlockReason::expired, DedicatedBlockReason::quota,
                                 DedicatedBlockReason::manual}) {
    if (Has(reasons, r)) return r;
  }
  return std::nullopt;
}

DedicatedStatusView dedicatedStatusView(const DedicatedMachine& machine) {
  switch (machine.status) {
    case DedicatedStatus::pending: return {DedicatedTone::progress, "hourglass_top", DedicatedStatusLabel::pending};
    case DedicatedStatus::provisioning: return {DedicatedTone::progress, "autorenew", DedicatedStatusLabel::provisioning};
    case DedicatedStatus::active: return {DedicatedTone::normal, "check_circle", DedicatedStatusLabel::active};
    case DedicatedStatus::blocked:
      // Expired is shown only when it is the primary reason. A machine that is both banned and
      // expired falls through and shows as stopped, like one blocked for its quota.
      if (primaryBlockReason(machine.blockReasons) == DedicatedBlockReason::expired) {
        return {DedicatedTone::warning, "event_busy", DedicatedStatusLabel::expired};
      }
      [[fallthrough]];
    case DedicatedStatus::destroying:
    case DedicatedStatus::destroyed: return {DedicatedTone::danger, "pause_circle", DedicatedStatusLabel::stopped};
    case DedicatedStatus::failed: return {DedicatedTone::danger, "error", DedicatedStatusLabel::failed};
    case DedicatedStatus::unknown: break;
  }
  return {DedicatedTone::normal, "help_outline", DedicatedStatusLabel::unknown};
}

// Exactly on the budget is not yet over it: with a start at 1000 and a budget of 10 minutes, 1600
// is false and 1601 is true.
bool isOverBudget(const DedicatedProvisioning& provisioning, const common::DateTime& now) {
  return Seconds(now) - provisioning.startedAt > provisioning.budgetMinutes * 60;
}

// `startedAt` is in seconds. A start later than `now`, as when two clocks disagree, counts as 0
// rather than a negative time.
std::chrono::milliseconds elapsedSince(std::int64_t startedAt, const common::DateTime& now) {
  const std::int64_t ms = now.millisecondsSinceEpoch() - startedAt * 1000;
  return std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
}

// Fractions of a second are cut off and negative durations show as "0:00". Minutes get two digits
// only behind an hour.
std::string formatElapsed(std::chrono::milliseconds duration) {
  const std::int64_t s = std::max<std::int64_t>(duration.count() / 1000, 0);
  const std::int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  char buf[64];
  if (h >= 1) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                  static_cast<long long>(sec));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(m), static_cast<long long>(sec));
  }
  return buf;
}

// Counts date changes, not spans of 24 hours: at 23:00 an expiry at 01:00 the next day is 1 day
// away, and an expiry later the same day is 0.
std::optional<std::int64_t> remainingDays(const std::optional<std::int64_t>& expiredAt, const common::DateTime& now) {
  if (!expiredAt) return std::nullopt;
  // Julian day numbers: dates compared as midnights of one calendar, whatever the offsets.
  return LocalDate(Seconds(now)).daysTo(LocalDate(*expiredAt));
}

std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1) return "0 B";
  static constexpr std::array<const char*, 6> units{"B", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t index = 0;
  // Stops at PB, the last unit, so larger values keep growing there instead of running past the
  // array.
  while (value >= 1024 && index < 5) {
    value /= 1024;
    ++index;
  }
  if (index == 0) return std::to_string(bytes) + " B";
  double rounded = std::round(value * 10) / 10;  // std::round: halves away from zero
  // Rounding can reach 1024 after the loop has ended: 1048575 bytes are 1023.999 KB, which round
  // to 1024.0 and would read "1024 KB"; this step makes it "1 MB".
  if (rounded >= 1024.0 && index < 5) {
    rounded = 1;
    ++index;
  }
  char buf[64];
  // Whole values are written without a decimal: 2048 gives "2 KB", 1536 gives "1.5 KB".
  if (rounded == std::floor(rounded)) {
    std::snprintf(buf, sizeof buf, "%.0f %s", rounded, units[index]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", rounded, units[index]);
  }
  return buf;
}

// A quota below 1 gives 0 and avoids a division by zero; use beyond the quota is held at 1.
double usageRatio(const DedicatedMachine& machine) {
  if (machine.quotaBytes < 1) return 0;
  return std::clamp(static_cast<double>(machine.usedBytes) / static_cast<double>(machine.quotaBytes), 0.0, 1.0);
}

// A quota block means danger whatever the ratio says, even when the quota is 0 and the ratio
// therefore 0. Both thresholds are inclusive: 80 of 100 bytes is a warning, 95 of 100 is danger.
DedicatedTone usageTone(const DedicatedMachine& machine) {
  const double ratio = usageRatio(machine);
  if (Has(machine.blockReasons, DedicatedBlockReason::quota) || ratio >= 0.95) return DedicatedTone::danger;
  if (ratio >= 0.8) return DedicatedTone::warning;
  return DedicatedTone::normal;
}

// The region's details win over the offer's: first its note, then its bytes. The offer is
// consulted only when there is no region or the region has neither field, and there too the note
// comes before the bytes.
std::string dedicatedOfferQuotaLabel(const DedicatedOffer& offer, const DedicatedRegion* region,
                                     const std::function<std::string(std::int64_t)>& format, bool allowOfferQuotaBytes) {
  if (region != nullptr) {
    if (region->quotaNote && !Trimmed(region->quotaNote).empty()) return Trimmed(region->quotaNote);
    // A region quota below 1 yields an empty label on purpose of precedence: it does not fall back
    // to the offer's quota.
    if (region->quotaBytes) return *region->quotaBytes >= 1 ? format(*region->quotaBytes) : std::string();
    // A note that is present but blank also ends the search, so the offer's values do not stand in
    // for it.
    if (region->quotaNote) return {};
  }
  const std::string note = Trimmed(offer.quotaNote);
  if (!note.empty()) return note;
  if (allowOfferQuotaBytes && offer.quotaBytes >= 1) return format(offer.quotaBytes);
  return {};
}

// The first block that applies is reported, in the order not active, limit, cooldown. The
// remaining count and reset time are filled in for every outcome, so a machine in cooldown still
// shows how many changes are left.
IpChangeAvailability ipChangeAvailability(const DedicatedMachine& machine, const common::DateTime& now) {
  IpChangeAvailability a;
  a.remaining = std::max<std::int64_t>(0, machine.ipChangeLimit - machine.ipChangeCount);
  const common::DateTime::Parts utc = now.toUtc().parts();
  a.resetAt = common::DateTime::utc(utc.year, utc.month + 1, 1);
  // Any block reason rules out a change, even while the status is still active.
  if (machine.status != DedicatedStatus::active || !machine.blockReasons.empty()) {
    a.block = IpChangeBlock::notActive;
  } else if (machine.ipChangeCount >= machine.ipChangeLimit) {
    a.block = IpChangeBlock::limit;
    a.remaining = 0;
  } else if (machine.ipChangedAt && *machine.ipChangedAt > 0 &&
             Seconds(now) < *machine.ipChangedAt + machine.ipChangeCooldown) {
    a.block = IpChangeBlock::cooldown;
    a.nextAt = common::DateTime::fromMicrosecondsSinceEpoch((*machine.ipChangedAt + machine.ipChangeCooldown) * 1000000);
  }
  return a;
}

bool ipChangeKeepsIpv6(const std::string& kind) { return kind == "lightsail"; }

// Removes one leading "[...]" tag and one trailing "#number": "[A] Basic #12" becomes "Basic".
std::string dedicatedOfferName(const std::string& name) {
  static const QRegularExpression kTag(QStringLiteral("^\\[[^\\]]*\\]\\s*"));
  static const QRegularExpression kNumber(QStringLiteral("\\s*#\\d+$"));
  QString t = QString::fromStdString(name);
  if (auto m = kTag.match(t); m.hasMatch()) t.remove(m.capturedStart(), m.capturedLength());
  if (auto m = kNumber.match(t); m.hasMatch()) t.remove(m.capturedStart(), m.capturedLength());
  t = t.trimmed();
  // A name made only of a tag and a number, such as "[A] #3", would end up empty, so it is
  // returned unchanged.
  return t.isEmpty() ? name : t.toStdString();
}

// The 128-bit type is needed because doubling a large price can exceed 64 bits. For 100 over 8
// months, (200 + 8) / 16 gives 13, the rounded 12.5.
std::int64_t monthlyEquivalent(std::int64_t price, int months) {
  if (price <= 0 || months <= 0) return 0;
  const __int128 p = price, m = months;
  return static_cast<std::int64_t>((2 * p + m) / (2 * m));
}

// Takes the first period as the main price and looks for the later period that is cheapest per
// month. `savingPerMonth` is that period's monthly price, not the difference: with 1000 for one
// month, 2700 for three and 9600 for twelve, the candidates are 900 and 800, so the result carries
// 800.
std::optional<OfferHeadline> offerHeadline(const DedicatedPrices& prices) {
  if (prices.empty()) return std::nullopt;
  // The map iterates in period order, so its first entry is monthly when that has a price.
  const auto main = prices.begin();
  OfferHeadline h{main->first, main->second, std::nullopt, std::nullopt};
  const std::int64_t mainPerMonth = monthlyEquivalent(main->second, monthsOf(main->first));
  for (auto it = std::next(main); it != prices.end(); ++it) {
    const std::int64_t perMonth = monthlyEquivalent(it->second, monthsOf(it->first));
    // A period that costs the same per month is no saving. Among equal savings the earlier period
    // stays, as the next test is strict too.
    if (perMonth >= mainPerMonth) continue;
    if (!h.savingPerMonth || perMonth < *h.savingPerMonth) {
      h.savingPeriod = it->first;
      h.savingPerMonth = perMonth;
    }
  }
  return h;
}

}  // namespace zup::pannel::dedicated

// How the dedicated-machine screens and notices show places, statuses, traffic, times, IP
// changes and prices: pure functions over the records, in the current language. Those that
// need the present time take it as `now` (the dedicated clock's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/common/date_time.h"
#include "client/pannel/dedicated/dedicated_records.h"

namespace zup::pannel::dedicated {

enum class DedicatedTone { normal, progress, warning, danger };
enum class DedicatedStatusLabel { pending, provisioning, active, stopped, expired, failed, unknown };

struct DedicatedStatusView {
  DedicatedTone tone;
  std::string icon;  // a rounded Material icon name
  DedicatedStatusLabel label;
};

enum class IpChangeBlock { none, notActive, limit, cooldown };

struct IpChangeAvailability {
  IpChangeBlock block = IpChangeBlock::none;
  std::int64_t remaining = 0;
  std::optional<common::DateTime> nextAt;  // local; for `cooldown` only
  common::DateTime resetAt;                // 00:00 UTC on the first of next month
};

struct OfferHeadline {
  DedicatedPeriod period;
  std::int64_t price;
  std::optional<DedicatedPeriod> savingPeriod;
  std::optional<std::int64_t> savingPerMonth;
};

std::string toString(DedicatedTone value);
std::string toString(DedicatedStatusLabel value);
std::string toString(IpChangeBlock value);
// The message key of a status label ("dedicatedStatusPending", ...).
const char* statusLabelKey(DedicatedStatusLabel label);

// Places.
std::string dedicatedCountryName(const std::optional<std::string>& code);
std::string dedicatedCityName(const std::optional<std::string>& text);
// "Japan · Tokyo"; one of the two alone; the fallback when both are empty.
std::string dedicatedRegionLabel(const std::optional<std::string>& city, const std::optional<std::string>& countryCode,
                                 const std::string& fallback);
// The city of the first region with the machine's region id among the offers of its provider.
std::optional<std::string> dedicatedCityForMachine(const DedicatedMachine& machine, const DedicatedCatalog* catalog);
// "AWS", "Linode" or "".
std::string dedicatedProviderName(const std::string& kind);

// Status, blocking and progress.
DedicatedStatusView dedicatedStatusView(const DedicatedMachine& machine);
std::optional<DedicatedBlockReason> primaryBlockReason(const std::vector<DedicatedBlockReason>& reasons);
bool isOverBudget(const DedicatedProvisioning& provisioning, const common::DateTime& now);
std::chrono::milliseconds elapsedSince(std::int64_t startedAt, const common::DateTime& now);
// "0:07", "5:09", "1:05:09".
std::string formatElapsed(std::chrono::milliseconds duration);
// Whole local calendar days until the expiry date; negative once it has passed.
std::optional<std::int64_t> remainingDays(const std::optional<std::int64_t>& expiredAt, const common::DateTime& now);

// Traffic.
std::string formatBytes(std::int64_t bytes);
double usageRatio(const DedicatedMachine& machine);
DedicatedTone usageTone(const DedicatedMachine& machine);
std::string dedicatedOfferQuotaLabel(const DedicatedOffer& offer, const DedicatedRegion* region,
                                     const std::function<std::string(std::int64_t)>& format,
                                     bool allowOfferQuotaBytes = true);

// IP change.
IpChangeAvailability ipChangeAvailability(const DedicatedMachine& machine, const common::DateTime& now);
bool ipChangeKeepsIpv6(const std::string& kind);

// Offer names and prices.
std::string dedicatedOfferName(const std::string& name);
// p / m rounded half up, as (2p + m) / (2m) without overflow; 0 for a price of 0 or less.
std::int64_t monthlyEquivalent(std::int64_t price, int months);
std::optional<OfferHeadline> offerHeadline(const DedicatedPrices& prices);

}  // namespace zup::pannel::dedicated

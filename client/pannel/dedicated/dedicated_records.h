// The dedicated machines' records: what is on sale (catalog, offers, regions, prices), the
// user's machines with their set-up progress, refund quotes and terms, the enumerations of
// periods, statuses, stages and block reasons, and the tolerant readers that build them from
// the panel's JSON. A missing or mistyped field takes a fixed fallback; nothing is refused.
//
// Records are plain values built once and never changed in place; they are never written
// back to JSON or stored. The order screens use the machine's first three fields only, so
// this header is usable without linking the readers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/values.h"

namespace zup::pannel::dedicated {

using common::Json;

enum class DedicatedPeriod { monthly, quarterly, halfYearly, yearly, twoYearly, threeYearly };
inline constexpr std::array<DedicatedPeriod, 6> kDedicatedPeriods{
    DedicatedPeriod::monthly, DedicatedPeriod::quarterly, DedicatedPeriod::halfYearly,
    DedicatedPeriod::yearly,  DedicatedPeriod::twoYearly, DedicatedPeriod::threeYearly};

enum class DedicatedStatus { pending, provisioning, active, blocked, failed, destroying, destroyed, unknown };
enum class DedicatedStage { preparing, creating, installing, verifying };
// In priority order: the first one a machine has is the one its screens show.
enum class DedicatedBlockReason { banned, expired, quota, manual };

// "monthly", "half_yearly", ...; the months a period covers.
std::string_view apiValue(DedicatedPeriod period);
int monthsOf(DedicatedPeriod period);
// Exact matches only; a non-text value or another text gives none.
std::optional<DedicatedPeriod> periodFromApi(const Json* value);
DedicatedStatus statusFromApi(const Json* value);
DedicatedStage stageFromApi(const Json* value);
std::optional<DedicatedBlockReason> blockReasonFromApi(const Json* value);

// "DedicatedPeriod.halfYearly", "DedicatedStatus.active", ...
std::string toString(DedicatedPeriod value);
std::string toString(DedicatedStatus value);
std::string toString(DedicatedStage value);
std::string toString(DedicatedBlockReason value);

// The tolerant readers. Integers: a JSON integer as it is, another number truncated toward
// zero, a trimmed text of decimal digits (with a sign) or "0x" and hexadecimal digits;
// anything else, and anything outside 64 bits, the fallback (or none).
std::int64_t asInt(const Json* value, std::int64_t fallback = 0);
std::optional<std::int64_t> asIntOrNull(const Json* value);
// A boolean as it is, a number unless 0, the trimmed lower-cased texts "1" and "true".
bool asBool(const Json* value);
// A text untrimmed, a number as its decimal text, else "".
std::string asString(const Json* value);
// A trimmed, non-empty text, else none.
std::optional<std::string> asNonEmptyStringOrNull(const Json* value);

// Prices in cents by period; iterates in period order (monthly first).
using DedicatedPrices = std::map<DedicatedPeriod, std::int64_t>;
// Each period's entry read as an optional integer and kept when at least 0.
DedicatedPrices parseDedicatedPrices(const Json* value);

// The plain text of the panel's HTML: line breaks and block ends become line feeds, tags,
// comments and attributes go, entities are decoded, blanks are collapsed and empty lines
// dropped. The parser loads nothing.
std::string htmlToText(const std::string& html);

struct DedicatedRegion {
  std::string id;
  std::optional<std::string> city;
  std::optional<std::string> countryCode;  // upper case
  std::optional<std::int64_t> quotaBytes;
  std::optional<std::string> quotaNote;    // trimmed; may be "" when the panel sent an empty note
  std::optional<bool> available;           // none when absent; only false makes it unavailable

  bool isAvailable() const { return available.value_or(true); }
  // None for a value without a usable text id.
  static std::optional<DedicatedRegion> tryParse(const Json& value);
};

struct DedicatedOffer {
  std::int64_t id = 0;
  std::string name;
  bool recommended = false;
  std::string provider;
  std::string region;
  std::string content;  // plain text
  std::string quotaNote;
  std::int64_t quotaBytes = 0;
  DedicatedPrices prices;
  std::vector<DedicatedRegion> regions;

  static DedicatedOffer fromJson(const Json& object);
};

struct DedicatedCatalog {
  std::vector<DedicatedOffer> offers;
  std::int64_t termsVersion = 0;
  std::int64_t setupFee = 0;
  std::int64_t ipChangeLimit = 3;

  static DedicatedCatalog fromJson(const Json& object);
};

struct DedicatedProvisioning {
  std::int64_t startedAt = 0;
  DedicatedStage stage = DedicatedStage::preparing;
  std::int64_t budgetMinutes = 30;

  // None for a non-object or one without a positive "started_at".
  static std::optional<DedicatedProvisioning> tryParse(const Json* value);
};

struct DedicatedMachine {
  std::int64_t id = 0;
  DedicatedStatus status = DedicatedStatus::unknown;
  std::vector<DedicatedBlockReason> blockReasons;
  std::string name;
  std::string kind;
  std::string region;
  std::optional<std::string> regionCountry;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::optional<DedicatedProvisioning> provisioning;
  std::int64_t provisioningBudgetMinutes = 30;
  std::int64_t usedBytes = 0;
  std::int64_t quotaBytes = 0;
  std::optional<std::int64_t> quotaResetAt;
  std::optional<std::int64_t> expiredAt;  // none: never expires
  bool autoRenewal = false;
  bool autoRenewalAvailable = false;
  std::int64_t ipChangeCount = 0;
  std::int64_t ipChangeLimit = 3;
  std::int64_t ipChangeCooldown = 3600;
  std::optional<std::int64_t> ipChangedAt;
  DedicatedPrices renewPrices;
  std::int64_t createdAt = 0;

  static DedicatedMachine fromJson(const Json& object);
  // The one field the client changes itself (after the auto-renewal call).
  DedicatedMachine copyWith(bool newAutoRenewal) const {
    DedicatedMachine copy = *this;
    copy.autoRenewal = newAutoRenewal;
    return copy;
  }
};

struct DedicatedRefundQuote {
  bool refundable = false;
  std::optional<std::string> denyReason;
  std::int64_t paidAmount = 0;
  std::int64_t setupFee = 0;
  std::int64_t refundAmount = 0;
  std::int64_t usedDays = 0;

  static DedicatedRefundQuote fromJson(const Json& object);
};

struct DedicatedTerms {
  std::int64_t version = 1;
  std::string content;  // Markdown

  static DedicatedTerms fromJson(const Json& object);
};

// The IP change's reply carries nothing the client keeps: the machine list reloaded right
// after has the new counters.
struct DedicatedIpChange {
  static DedicatedIpChange fromJson(const Json& object);
};

}  // namespace zup::pannel::dedicated

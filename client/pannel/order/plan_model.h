// The sellable plan of the panel's plan list, its period keys, and the reading of the
// plan description, which the panel sends as HTML and the screens show as plain text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/values.h"

namespace zup::pannel {

using common::Json;

// A plan period: its price key in the plan (also the order's "period") and its label key.
struct PlanPeriod {
  std::string_view key;
  std::string_view labelKey;
  // The price text key of the plan purchase page; empty for the one-time price ("¥" alone).
  std::string_view priceTextKey;
};

// The periods in the order the plan purchase page offers them.
const std::array<PlanPeriod, 7>& purchasePeriods();
// The same periods in the order the plan list shows its price chips (one-time first).
const std::array<PlanPeriod, 7>& listedPeriods();
const PlanPeriod* findPeriod(std::string_view key);

inline constexpr std::string_view kDepositPeriod = "deposit";
inline constexpr std::string_view kYearPricePeriod = "year_price";

// The plain text of an HTML document's body: every text node in document order, tags
// dropped, character references decoded. No network access and no error output.
std::string htmlBodyText(std::string_view html);

// One entry of the plan list (a record of its own, not the plan inside the subscription).
struct Plan {
  std::int64_t id = 0;
  std::int64_t groupId = 0;
  double transferEnable = 0;  // GB
  std::string name = "未知";
  std::int64_t speedLimit = 0;  // Mbps; below 1: no limit
  bool show = false;
  bool sell = true;
  std::int64_t sort = 0;
  std::optional<std::int64_t> deviceLimit;
  std::optional<double> resetPrice;
  std::optional<std::string> content;  // plain text
  std::optional<double> onetimePrice;
  std::optional<double> monthPrice;
  std::optional<double> quarterPrice;
  std::optional<double> halfYearPrice;
  std::optional<double> yearPrice;
  std::optional<double> twoYearPrice;
  std::optional<double> threeYearPrice;
  std::optional<std::int64_t> createdAt;
  std::optional<std::int64_t> updatedAt;

  // Integers only as JSON integers (5.0 and "5" give 0); a price or "content" of the wrong
  // type raises common::JsonReadError.
  static Plan fromJson(const Json& json);
  // Every field in table order; absent optionals as null.
  Json toJson() const;

  // The price of a period key (the seven periods; "reset_price" is not a period).
  std::optional<double> priceOf(std::string_view periodKey) const;
  // The smallest of the seven period prices present.
  std::optional<double> lowestPrice() const;
  bool hasAnyPrice() const { return lowestPrice().has_value(); }

  friend bool operator==(const Plan&, const Plan&) = default;
};

// A "data" array of the plan list; anything else, or an element that is not an object,
// raises common::JsonReadError.
std::vector<Plan> plansFromJson(const Json& data);
// The plans on sale, ascending by "sort" (equal sorts keep their order).
std::vector<Plan> onSaleSorted(std::vector<Plan> plans);

}  // namespace zup::pannel

// The panel's order record with the plan part it carries, and the lenient integer reading
// the order and dedicated-machine records share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/common/values.h"

namespace zup::pannel {

using common::Json;

// An integer gives itself, another number its integer part, a text trimmed and parsed as a
// decimal integer (else none); anything else none.
std::optional<std::int64_t> asIntOrNull(const Json* value);

struct OrderPlan {
  std::optional<std::int64_t> id;  // lenient
  std::string name;                // "" unless a text
  std::optional<double> onetimePrice;
  std::optional<std::string> content;

  static OrderPlan fromJson(const Json& json);
  friend bool operator==(const OrderPlan&, const OrderPlan&) = default;
};

inline constexpr std::int64_t kDedicatedOrderType = 11;
inline constexpr const char* kDepositPeriodText = "deposit";

struct Order {
  std::optional<std::int64_t> planId;
  std::optional<std::string> tradeNo;
  std::optional<double> totalAmount;  // cents
  std::optional<std::string> period;
  std::optional<std::int64_t> status;  // 0 unpaid, 1 provisioning, 2 cancelled, 3 completed, 4 credited
  std::optional<std::int64_t> type;    // lenient; 11 a dedicated-machine order
  std::optional<std::int64_t> createdAt;
  std::optional<OrderPlan> plan;

  // Strict where the field is typed: a value of another kind raises common::JsonReadError.
  static Order fromJson(const Json& json);
  bool hasTradeNo() const { return tradeNo && !tradeNo->empty(); }
  friend bool operator==(const Order&, const Order&) = default;
};

std::vector<Order> ordersFromJson(const Json& data);

// An unpaid dedicated-machine order (type 11, status 0).
bool isPendingDedicatedOrder(const Order& order);

}  // namespace zup::pannel

/*
 * Reads the panel's order list into Order records, each with the plan it may carry. ordersFromJson
 * calls Order::fromJson for each element, which calls OrderPlan::fromJson for a nested plan. Two
 * kinds of field readers are mixed on purpose of the field: the strict ones throw JsonReadError on
 * a wrong kind, while asIntOrNull gives none. A throw passes through all three levels, so one bad
 * field fails the whole list.
 */
#include "client/pannel/order/order_model.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "client/common/json_read.h"

namespace zup::pannel {
namespace order_model_detail {

using common::JsonReadError;

// Never returns, so the readers can use the value right after their check. The message looks like
// "period": expected a text, with the key in quotes.
[[noreturn]] void typeFailure(const char* key, const char* want) {
  throw JsonReadError(JsonReadError::Kind::type, std::string("\"") + key + "\": expected " + want);
}

std::optional<std::string> strictText(const Json& o, const char* key) {
  const Json* v = common::json::Get(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) typeFailure(key, "a text");
  return v->get<std::string>();
}

std::optional<double> strictNumber(const Json& o, const char* key) {
  const Json* v = common::json::Get(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) typeFailure(key, "a number");
  return v->get<double>();
}

std::optional<std::int64_t> strictInteger(const Json& o, const char* key) {
  const Json* v = common::json::Get(o, key);
  if (v == nullptr) return std::nullopt;
  // Lets fractional numbers through as well; converting them is left to ToInteger, which gets the
  // key.
  if (!v->is_number()) typeFailure(key, "an integer");
  return common::json::ToInteger(*v, key);
}

}  // namespace order_model_detail

std::optional<std::int64_t> asIntOrNull(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      auto u = value->get<std::uint64_t>();
      // Without this check 9223372036854775808 would turn negative in the cast.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    // The bounds are 2^63 and -2^63. The upper one is excluded because it does not fit, the lower
    // one is allowed because it does. Casting a value outside them, or a NaN or infinity, would be
    // undefined.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::nullopt;
    auto e = s.find_last_not_of(ws);
    std::string t = s.substr(b, e - b + 1);
    // Skips one sign; the text cannot be empty here, but a lone "-" has no digits and gives none.
    std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k) {
      // Checking each character first means strtoll cannot stop halfway, so "12a", "1.5" and
      // "0x1F" give none instead of 12, 1 and 0.
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

OrderPlan OrderPlan::fromJson(const Json& json) {
  using namespace order_model_detail;
  const Json& o = common::json::RequireObject(json, "plan");
  OrderPlan p;
  // The id and the name tolerate a wrong kind, leaving none and an empty name; the price and the
  // content below throw.
  p.id = asIntOrNull(common::json::Get(o, "id"));
  if (const Json* n = common::json::Get(o, "name"); n != nullptr && n->is_string()) p.name = n->get<std::string>();
  p.onetimePrice = strictNumber(o, "onetime_price");
  p.content = strictText(o, "content");
  return p;
}

Order Order::fromJson(const Json& json) {
  using namespace order_model_detail;
  const Json& o = common::json::RequireObject(json, "order");
  Order order;
  order.planId = strictInteger(o, "plan_id");
  order.tradeNo = strictText(o, "trade_no");
  order.totalAmount = strictNumber(o, "total_amount");
  order.period = strictText(o, "period");
  order.status = strictInteger(o, "status");
  // The type is the one lenient number of an order: "11" as text reads as 11, whereas a text
  // status throws.
  order.type = asIntOrNull(common::json::Get(o, "type"));
  order.createdAt = strictInteger(o, "created_at");
  if (const Json* plan = common::json::Get(o, "plan")) {
    if (!plan->is_object()) typeFailure("plan", "an object");
    order.plan = OrderPlan::fromJson(*plan);
  }
  return order;
}

std::vector<Order> ordersFromJson(const Json& data) {
  if (!data.is_array()) order_model_detail::typeFailure("data", "a list");
  std::vector<Order> out;
  out.reserve(data.size());
  for (const Json& element : data) out.push_back(Order::fromJson(element));
  return out;
}

// An order without a type or status is not pending, since an empty optional never equals a number.
bool isPendingDedicatedOrder(const Order& order) {
  return order.type == kDedicatedOrderType && order.status == 0;
}

}  // namespace zup::pannel

/*
 * Sends the order, coupon, plan and checkout requests to the panel and turns the list answers into
 * typed records. Order and plan calls pass through callAuthAware with the shared handler; the
 * checkout calls go straight to the HTTP service. PurchaseService forwards to the order and plan
 * services and supplies the token for the plan list. Creating, cancelling and paying return the
 * raw answer, so its status is for the caller to check, with createdTradeNo for a new order.
 */
#include "client/pannel/order/order_service.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "client/common/common_print.h"
#include "client/pannel/call_auth_aware.h"

namespace zup::pannel {
namespace order_service_detail {

// Accepts only the exact text "success". A missing status or one of another type, such as true or
// 1, counts as a refusal and raises no error.
bool isSuccess(const Json& answer) {
  auto s = answer.find("status");
  return s != answer.end() && s->is_string() && s->get_ref<const std::string&>() == "success";
}

PanelHeaders jsonHeaders(const std::string& token) {
  return {{"Authorization", token}, {"Content-Type", "application/json"}};
}

PanelHeaders authHeader(const std::string& token) { return {{"Authorization", token}}; }

}  // namespace order_service_detail

// The request is handed over as a callable, so callAuthAware is the one that starts it and sees
// its outcome. The closure holds its own copies of the service, path, body and headers and does
// not reach back into this object.
QCoro::Task<Json> OrderService::post(std::string path, Json body, std::string accessToken) {
  HttpService http = http_;
  PanelHeaders headers = order_service_detail::jsonHeaders(accessToken);
  // The coroutine uses the captures through the closure, so the closure must live until the
  // request ends. As a named local it stays in this frame across the await below. Nothing is moved
  // out of it, so calling it again would send the same request.
  auto request = [http, path, body, headers]() mutable -> QCoro::Task<Json> {
    co_return co_await http.postRequest(path, body, headers);
  };
  co_return co_await callAuthAware(request, handler_);
}

QCoro::Task<Json> OrderService::get(std::string path, std::string accessToken) {
  HttpService http = http_;
  // A GET carries no body, so only the authorization header is sent.
  PanelHeaders headers = order_service_detail::authHeader(accessToken);
  auto request = [http, path, headers]() mutable -> QCoro::Task<Json> {
    co_return co_await http.getRequest(path, headers);
  };
  co_return co_await callAuthAware(request, handler_);
}

QCoro::Task<Json> OrderService::createOrder(std::string accessToken, std::int64_t planId, std::string period,
                                            std::optional<std::string> couponCode,
                                            std::optional<std::int64_t> depositAmount, bool deferBalance) {
  Json body = Json::object();
  body["plan_id"] = planId;
  body["period"] = std::move(period);
  // Both branches are wrapped in Json because the conditional needs one common type. A missing
  // code is sent as null, which differs from leaving the key out.
  body["coupon_code"] = couponCode ? Json(*couponCode) : Json(nullptr);
  body["deposit_amount"] = depositAmount ? Json(*depositAmount) : Json(nullptr);
  body["defer_balance"] = deferBalance;
  co_return co_await post("/api/v1/user/order/save", std::move(body), std::move(accessToken));
}

QCoro::Task<std::vector<Order>> OrderService::fetchUserOrders(std::string accessToken) {
  Json answer = co_await get("/api/v1/user/order/fetch", std::move(accessToken));
  // A refusal can arrive as an ordinary answer that raised no error in the HTTP layer, so the
  // status is checked before the data is read.
  if (!order_service_detail::isSuccess(answer)) {
    std::string message;
    if (auto m = answer.find("message"); m != answer.end()) {
      // A message that is not text is written out as JSON, so a list or an object still shows up
      // in the error. Without a message the error ends after the colon.
      message = m->is_string() ? m->get<std::string>() : m->dump();
    }
    throw std::runtime_error("Failed to fetch user orders: " + message);
  }
  auto data = answer.find("data");
  // Missing data is passed on as null, so the reader decides about it in the same way as about an
  // explicit null.
  if (data == answer.end()) co_return ordersFromJson(Json(nullptr));
  co_return ordersFromJson(*data);
}

QCoro::Task<Json> OrderService::cancelOrder(std::string tradeNo, std::string accessToken) {
  Json body = Json::object();
  body["trade_no"] = std::move(tradeNo);
  co_return co_await post("/api/v1/user/order/cancel", std::move(body), std::move(accessToken));
}

QCoro::Task<Json> OrderService::getOrderDetails(std::string tradeNo, std::string accessToken) {
  co_return co_await get("/api/v1/user/order/detail?trade_no=" + tradeNo, std::move(accessToken));
}

QCoro::Task<Json> OrderService::couponCheck(std::string accessToken, std::int64_t planId, std::string period,
                                            std::string code) {
  Json body = Json::object();
  body["plan_id"] = planId;
  body["period"] = std::move(period);
  body["code"] = std::move(code);
  co_return co_await post("/api/v1/user/coupon/check", std::move(body), std::move(accessToken));
}

QCoro::Task<std::vector<Plan>> PlanService::fetchPlanData(std::string accessToken) {
  HttpService http = http_;
  PanelHeaders headers = order_service_detail::authHeader(accessToken);
  headers.emplace("app", "client");
  auto request = [http, headers]() mutable -> QCoro::Task<Json> {
    co_return co_await http.getRequest("/api/v1/user/plan/fetch", headers);
  };
  // The status is not looked at here, unlike in fetchUserOrders. A refusal shows only through its
  // data: if that is missing, the reader gets null and raises an error.
  Json answer = co_await callAuthAware(request, handler_);
  auto data = answer.find("data");
  if (data == answer.end()) co_return plansFromJson(Json(nullptr));
  co_return plansFromJson(*data);
}

QCoro::Task<std::vector<Plan>> PurchaseService::fetchPlanData() {
  // The token is asked for on each call, so a sign-in or sign-out between two calls is noticed.
  // Calling an empty std::function would throw, so a missing source counts as having no token.
  std::optional<std::string> token = token_ ? token_() : std::nullopt;
  if (!token) {
    common::commonPrint().log("No access token found.");
    co_return std::vector<Plan>{};
  }
  // A named local, so the service stays alive in this frame until its task has finished.
  PlanService plans(http_, handler_);
  co_return co_await plans.fetchPlanData(*token);
}

QCoro::Task<Json> PurchaseService::createOrder(std::int64_t planId, std::string period, std::string accessToken,
                                               std::optional<std::string> couponCode,
                                               std::optional<std::int64_t> depositAmount, bool deferBalance) {
  // The token comes third here but first in OrderService. Since period and token are both strings,
  // mixing them up would still compile.
  co_return co_await orders_.createOrder(std::move(accessToken), planId, std::move(period), std::move(couponCode),
                                         depositAmount, deferBalance);
}

QCoro::Task<Json> PurchaseService::couponCheck(std::string accessToken, std::int64_t planId, std::string period,
                                               std::string code) {
  co_return co_await orders_.couponCheck(std::move(accessToken), planId, std::move(period), std::move(code));
}

// Gives nullopt for a refused or malformed answer instead of throwing, because createOrder returns
// the answer unchecked. The object check comes first, so any JSON value may be passed.
std::optional<std::string> createdTradeNo(const Json& answer) {
  if (!answer.is_object() || !order_service_detail::isSuccess(answer)) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_string() || data->get_ref<const std::string&>().empty()) return std::nullopt;
  return data->get<std::string>();
}

QCoro::Task<Json> PaymentService::submitOrder(std::string tradeNo, std::string method, std::string accessToken,
                                              bool useBalance) {
  Json body = Json::object();
  body["trade_no"] = std::move(tradeNo);
  body["method"] = std::move(method);
  body["use_balance"] = useBalance;
  co_return co_await http_.postRequest("/api/v1/user/order/checkout", std::move(body),
                                       order_service_detail::jsonHeaders(accessToken));
}

QCoro::Task<Json> PaymentService::getPaymentMethods(std::string accessToken) {
  PanelHeaders headers = order_service_detail::authHeader(accessToken);
  Json answer = co_await http_.getRequest("/api/v1/user/order/getPaymentMethod", std::move(headers));
  auto data = answer.find("data");
  // An object or null would look like an empty or odd list to the caller, so it is refused here.
  // The status is not read.
  if (data == answer.end() || !data->is_array()) throw PanelTypeError("payment methods: \"data\" is not a list");
  co_return *data;
}

QCoro::Task<std::int64_t> PaymentService::getPaymentMinAmount(std::string accessToken) {
  // The try block spans the request and the reading, so a network error, an error status and a
  // malformed answer all end at the default below.
  try {
    PanelHeaders headers = order_service_detail::authHeader(accessToken);
    Json answer = co_await http_.getRequest("/api/v1/user/comm/config", std::move(headers));
    auto data = answer.find("data");
    if (data != answer.end() && data->is_object()) {
      auto min = data->find("payment_min_amount");
      if (min != data->end() && min->is_number()) {
        // Fractions are cut, so 12.9 becomes 12. A number in quotes never gets here and leads to
        // the default.
        double v = std::trunc(min->get<double>());
        // Converting a double outside the range of int64 is undefined behaviour. The limit of
        // 9.0e18 lies below the int64 maximum of about 9.22e18, and the finite check keeps out
        // infinity and NaN.
        if (std::isfinite(v) && std::abs(v) < 9.0e18) co_return static_cast<std::int64_t>(v);
      }
    }
  } catch (...) {
    // The minimum is advisory: the panel refuses a charge below its own limit anyway.
  }
  co_return kDefaultGatewayMinimumCents;
}

}  // namespace zup::pannel

// The order and plan calls of the signed-in user (`OrderService`, `PlanService`, each
// wrapped in callAuthAware), the facade the pages use (`PurchaseService`), and the three
// checkout calls (`PaymentService`), which are not wrapped: a 401 there is an ordinary
// failure for the payment page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/pannel/auth_response_handler.h"
#include "client/pannel/http_service.h"
#include "client/pannel/order/order_model.h"
#include "client/pannel/order/plan_model.h"

namespace zup::pannel {

class OrderService {
 public:
  explicit OrderService(HttpService http, AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), handler_(handler) {}

  // Always sends the five keys; an absent coupon or deposit as null.
  QCoro::Task<Json> createOrder(std::string accessToken, std::int64_t planId, std::string period,
                                std::optional<std::string> couponCode, std::optional<std::int64_t> depositAmount,
                                bool deferBalance);
  // "status" other than "success": std::runtime_error "Failed to fetch user orders: " + message.
  QCoro::Task<std::vector<Order>> fetchUserOrders(std::string accessToken);
  QCoro::Task<Json> cancelOrder(std::string tradeNo, std::string accessToken);
  // The trade number goes into the query as given.
  QCoro::Task<Json> getOrderDetails(std::string tradeNo, std::string accessToken);
  QCoro::Task<Json> couponCheck(std::string accessToken, std::int64_t planId, std::string period, std::string code);

 private:
  QCoro::Task<Json> post(std::string path, Json body, std::string accessToken);
  QCoro::Task<Json> get(std::string path, std::string accessToken);
  HttpService http_;
  AuthResponseHandler* handler_;
};

class PlanService {
 public:
  explicit PlanService(HttpService http, AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), handler_(handler) {}
  // "data" must be an array of objects; one bad plan fails the whole list.
  QCoro::Task<std::vector<Plan>> fetchPlanData(std::string accessToken);

 private:
  HttpService http_;
  AuthResponseHandler* handler_;
};

// The one object through which the pages fetch plans, create orders and check coupons.
class PurchaseService {
 public:
  using TokenSource = std::function<std::optional<std::string>()>;
  PurchaseService(HttpService http, TokenSource token, AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), token_(std::move(token)), handler_(handler), orders_(http_, handler) {}

  // Without an access token: "No access token found." on the console and an empty list.
  QCoro::Task<std::vector<Plan>> fetchPlanData();
  QCoro::Task<Json> createOrder(std::int64_t planId, std::string period, std::string accessToken,
                                std::optional<std::string> couponCode, std::optional<std::int64_t> depositAmount,
                                bool deferBalance = false);
  QCoro::Task<Json> couponCheck(std::string accessToken, std::int64_t planId, std::string period, std::string code);

 private:
  HttpService http_;
  TokenSource token_;
  AuthResponseHandler* handler_;
  OrderService orders_;
};

// Whether an order-creation answer created the order: "status" "success" and a non-empty
// text "data" (the trade number), which it returns.
std::optional<std::string> createdTradeNo(const Json& answer);

class PaymentService {
 public:
  explicit PaymentService(HttpService http) : http_(std::move(http)) {}

  QCoro::Task<Json> submitOrder(std::string tradeNo, std::string method, std::string accessToken, bool useBalance);
  // The answer's "data"; anything but an array raises PanelTypeError.
  QCoro::Task<Json> getPaymentMethods(std::string accessToken);
  // "data"."payment_min_amount" truncated when it is a number; 200 otherwise. Never fails.
  QCoro::Task<std::int64_t> getPaymentMinAmount(std::string accessToken);

 private:
  HttpService http_;
};

inline constexpr std::int64_t kDefaultGatewayMinimumCents = 200;

}  // namespace zup::pannel

/*
 * Drives the purchase of a plan and the payment or cancellation of existing orders, and keeps an
 * order list for one access token at a time. A purchase fetches the user's orders, lets
 * planPurchaseGate choose between stopping, asking and going on, cancels the plain pending orders,
 * creates the new one and passes its trade number to PurchaseNavigation. The objects here can be
 * destroyed while a reply is pending, so their coroutines hold a QPointer and test it after a
 * co_await before they touch members. PurchaseDetailModel also tests closed_, and OrdersProvider a
 * generation counter, so that a late reply changes nothing.
 */
#include "client/pannel/order/purchase_flows.h"

#include <algorithm>
#include <QPointer>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/pannel/panel_errors.h"
#include "client/l10n/text_keys.h"

namespace zup::pannel {

// Prices arrive in cents and the payable leaves in yuan. With 10000 cents and a type 2 coupon of
// 20, the discount is 20 / 100 * 10000 = 2000 and the payable (10000 - 2000) / 100 = 80.
PaymentSummary paymentSummary(std::optional<double> priceCents, const std::optional<Json>& coupon) {
  PaymentSummary s;
  s.orderCents = priceCents.value_or(0);
  if (coupon && coupon->is_object()) {
    auto type = coupon->find("type");
    auto value = coupon->find("value");
    if (type != coupon->end() && type->is_number() && value != coupon->end() && value->is_number()) {
      const double v = value->get<double>();
      // Type and value are compared and computed as doubles, so 2 and 2.0 in the JSON select the
      // same branch.
      if (type->get<double>() == 2) {
        s.discountCents = v / 100 * s.orderCents;
      } else if (type->get<double>() == 1) {
        s.discountCents = v;
      }
    }
  }
  // Only the payable is clamped. A fixed 15000 on an order of 10000 keeps discountCents at 15000,
  // while the payable goes from -50 to 0.
  s.payableYuan = std::clamp((s.orderCents - s.discountCents) / 100, 0.0, 1e12);
  return s;
}

// Returns normally when the status is "success", and also when the reply is no object or has no
// status; another status throws OrderCancelRefused. The parameters are taken by value because the
// coroutine frame must own them while the request is pending.
QCoro::Task<void> cancelOrderChecked(OrderService orders, std::string tradeNo, std::string accessToken) {
  Json reply = co_await orders.cancelOrder(std::move(tradeNo), std::move(accessToken));
  common::commonPrint().log("cancelOrder response: " + reply.dump());
  // A 200 is not a cancellation by itself: the panel says "fail" with its reason.
  if (reply.is_object()) {
    auto status = reply.find("status");
    if (status != reply.end() && !(status->is_string() && *status == "success")) {
      std::optional<std::string> message;
      // An empty message is stored as none, so what() then carries the exception's default text
      // and not an empty string.
      if (auto m = reply.find("message"); m != reply.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
        message = m->get<std::string>();
      }
      throw OrderCancelRefused(std::move(message));
    }
  }
}

// Rethrows the stored exception to sort it by type, so `error` must not be null; the callers pass
// current_exception() from inside a catch block.
std::string cancelFailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OrderCancelRefused& refused) {
    // Returning here keeps a refusal without a reason at "", so the caller falls back to its own
    // text key and the exception's default English text is not used.
    return refused.panelMessage().value_or("");
  } catch (...) {
  }
  return errorToMessage(error, "");
}

OrdersProvider::OrdersProvider(OrderEnvironment env, QObject* parent) : QObject(parent), env_(std::move(env)) {}

// Starts a load from idle or after a change of token. While a load runs, or after it failed, the
// same token starts nothing; a failed list waits for refresh() or clear().
void OrdersProvider::ensure() {
  const std::optional<std::string> token = env_.accessToken();
  if (phase_ != Phase::idle && keptFor_ == token) return;
  // A QCoro task runs at once up to its first suspension, so another account's orders are already
  // gone when ensure() returns.
  common::runDetached(refresh(), "order list");
}

QCoro::Task<void> OrdersProvider::refresh() {
  QPointer<OrdersProvider> self(this);
  // Each run takes a new number and a reply counts only while its number is current. If run 2
  // starts while run 1 waits, run 1 finds 2 here and leaves the list alone.
  const std::uint64_t generation = ++generation_;
  const std::optional<std::string> token = env_.accessToken();
  // Another account's list is never shown while this one's loads.
  if (keptFor_ != token) orders_.clear();
  // Set before the request, so that ensure() sees the token as served while loading and does not
  // start a second run.
  keptFor_ = token;
  phase_ = Phase::loading;
  emit changed();
  if (!token) {
    notLoggedIn_ = true;
    orders_.clear();
    phase_ = Phase::error;
    emit changed();
    co_return;
  }
  try {
    OrderService service(env_.http(), env_.authHandler);
    std::vector<Order> list = co_await service.fetchUserOrders(*token);
    // `self` is tested first because generation_ belongs to an object that may no longer exist.
    if (!self || generation != generation_) co_return;
    orders_ = std::move(list);
    notLoggedIn_ = false;
    phase_ = Phase::data;
  } catch (...) {
    // A superseded run must not clear the newer run's list with its failure. A current failure
    // does drop the list, even one kept for the same token.
    if (!self || generation != generation_) co_return;
    orders_.clear();
    notLoggedIn_ = false;
    phase_ = Phase::error;
  }
  emit changed();
}

// Raising the generation discards the reply of a refresh still running. The idle phase matters
// too: after a sign-out both keptFor_ and the token are empty and compare equal, so only the phase
// makes ensure() load.
void OrdersProvider::clear() {
  ++generation_;
  orders_.clear();
  keptFor_.reset();
  notLoggedIn_ = false;
  phase_ = Phase::idle;
  emit changed();
}

OrderLabel orderPlanLabel(const Order& order) {
  // The plan's name wins even for an order whose period is the deposit one. Exactly one field of
  // the result is filled.
  if (order.plan && !order.plan->name.empty()) return {"", order.plan->name};
  if (order.period == std::string(kDepositPeriodText)) return {l10n::key::orderDeposit, ""};
  return {l10n::key::orderUnknownPlan, ""};
}

// `shown` is asked after the detail request, on success and on failure, because the opening page
// may be gone by then; the run then ends with no notice and no navigation. `navigation` must stay
// valid as long as `shown` returns true.
QCoro::Task<void> payOrder(OrderEnvironment env, PurchaseNavigation* navigation, Order order, std::string label,
                           std::string tradeNo, std::function<bool()> shown) {
  std::optional<std::int64_t> machineId;
  // Only a dedicated order needs its detail. Others go to the payment page without a request, and
  // so without a token.
  if (order.type == kDedicatedOrderType) {
    std::optional<std::string> token = env.accessToken();
    if (!token) {
      env.notify(l10n::key::orderNoAccessToken, {});
      co_return;
    }
    try {
      OrderService service(env.http(), env.authHandler);
      Json detail = co_await service.getOrderDetails(tradeNo, *token);
      if (!shown()) co_return;
      machineId = machineIdFromOrderDetail(detail);
    } catch (...) {
      if (!shown()) co_return;
      const std::string message = errorToMessage(std::current_exception(), "");
      if (message.empty()) {
        env.notify(l10n::key::orderLoadFailed, {});
      } else {
        env.notifyText(message);
      }
      co_return;
    }
  }
  const PaymentOrderKind kind = paymentKindFor(machineId, order.period, order.type);
  PaymentPageArgs args;
  args.tradeNo = tradeNo;
  // Cents to yuan: 1990 becomes 19.9, and a missing total becomes 0.
  args.amount = order.totalAmount.value_or(0) / 100;
  // The page shows "Buy plan: " with the label for plan orders; dedicated ones keep the label.
  args.name = label;
  if (order.type != kDedicatedOrderType) args.nameKey = l10n::key::orderPurchasePlan;
  args.kind = kind;
  if (kind == PaymentOrderKind::dedicatedRenew) args.machineId = machineId;
  navigation->pushPayment(std::move(args));
}

PurchaseDetailModel::PurchaseDetailModel(Plan plan, OrderEnvironment env, PurchaseNavigation* navigation, QObject* parent)
    : QObject(parent), plan_(std::move(plan)), env_(std::move(env)), navigation_(navigation),
      orders_(env_.http(), env_.authHandler) {
  // Only the yearly price is preselected. A plan without it starts with no period, and canBuy()
  // stays false until choosePeriod().
  if (plan_.yearPrice) period_ = std::string(kYearPricePeriod);
}

void PurchaseDetailModel::notify(const std::string& key, const std::vector<std::string>& args) { env_.notify(key, args); }

void PurchaseDetailModel::notifyError(const std::exception_ptr& error, const std::string& fallbackKey) {
  const std::string message = cancelFailureText(error);
  if (message.empty()) {
    notify(fallbackKey);
  } else {
    env_.notifyText(message);
  }
}

// The coupon was checked against the former period, so it and its code are dropped together. The
// typed text stays and can be verified again.
void PurchaseDetailModel::choosePeriod(std::string key) {
  period_ = std::move(key);
  coupon_.reset();
  couponCode_.reset();
  emit changed();
}

PaymentSummary PurchaseDetailModel::summary() const {
  return paymentSummary(period_ ? plan_.priceOf(*period_) : std::nullopt, coupon_);
}

QCoro::Task<void> PurchaseDetailModel::verifyCoupon() {
  QPointer<PurchaseDetailModel> self(this);
  checking_ = true;
  emit changed();
  // Works on a trimmed copy, so the code stored later is the one that was sent, even if the field
  // is edited meanwhile. Text of blanks only ends up empty: the first erase removes it all, and
  // npos + 1 wraps to 0 in the second.
  std::string code = couponText_;
  code.erase(0, code.find_first_not_of(" \t\r\n"));
  code.erase(code.find_last_not_of(" \t\r\n") + 1);
  auto stop = [this](const char* key) {
    notify(key);
    checking_ = false;
    emit changed();
  };
  if (code.empty()) co_return stop(l10n::key::planDetailEnterCoupon);
  if (!period_) co_return stop(l10n::key::planDetailSelectPeriodFirst);
  std::optional<std::string> token = env_.accessToken();
  if (!token) co_return stop(l10n::key::paymentNoAccessToken);
  try {
    PurchaseService purchase(env_.http(), env_.accessToken, env_.authHandler);
    Json answer = co_await purchase.couponCheck(*token, plan_.id, *period_, code);
    if (!self || closed_) co_return;
    auto status = answer.find("status");
    auto data = answer.find("data");
    // Success needs both the status and non-null data. Any other answer drops a coupon held
    // before, while an exception leaves it in place.
    if (status != answer.end() && *status == "success" && data != answer.end() && !data->is_null()) {
      if (!data->is_object()) throw PanelTypeError("coupon: \"data\" is not an object");
      coupon_ = *data;
      couponCode_ = code;
      auto name = data->find("name");
      notify(l10n::key::planDetailCouponSuccess, {name != data->end() && name->is_string() ? name->get<std::string>() : std::string()});
    } else {
      coupon_.reset();
      couponCode_.reset();
      notify(l10n::key::planDetailCouponInvalid);
    }
  } catch (...) {
    common::commonPrint().log("couponCheck error: " + errorToMessage(std::current_exception(), "unknown"));
    if (!self || closed_) co_return;
    notifyError(std::current_exception(), l10n::key::planDetailCouponVerifyFailed);
  }
  if (!self || closed_) co_return;
  checking_ = false;
  emit changed();
}

QCoro::Task<void> PurchaseDetailModel::purchase() {
  // busy_ is set before the first co_await, so a second call during a run returns here.
  if (busy_) co_return;
  if (!period_) co_return notify(l10n::key::planDetailSelectPeriodFirst);
  std::optional<std::string> token = env_.accessToken();
  if (!token) co_return notify(l10n::key::paymentNoAccessToken);
  QPointer<PurchaseDetailModel> self(this);
  busy_ = true;
  emit changed();
  const double finalPriceYuan = summary().payableYuan;
  try {
    std::vector<Order> orders = co_await orders_.fetchUserOrders(*token);
    if (!self || closed_) co_return;
    bool proceed = true;
    switch (planPurchaseGate(orders)) {
      case PlanPurchaseGate::blockedProcessing:
        co_await navigation_->showProcessingDialog();
        proceed = false;
        break;
      case PlanPurchaseGate::askDedicated: {
        std::vector<Order> pending;
        for (const auto& o : orders) {
          if (isPendingDedicatedOrder(o)) pending.push_back(o);
        }
        // Yields true only after the user chose to cancel and each order with a trade number was
        // cancelled; otherwise no plan order is created.
        bool go = co_await resolvePendingDedicated(pending, *token);
        proceed = go && self && !closed_;
        break;
      }
      case PlanPurchaseGate::proceed:
        break;
    }
    if (!self || closed_) co_return;
    if (proceed) {
      // Cancelling comes before creating. A refusal throws to the catch below, so no new order is
      // made, though orders cancelled earlier in the loop stay cancelled.
      for (const auto& o : plainPendingOrdersToCancel(orders)) {
        if (!o.hasTradeNo()) continue;
        co_await cancelOrderChecked(orders_, *o.tradeNo, *token);
        if (!self || closed_) co_return;
      }
      // Only a coupon held for this period goes with the order, so the panel's total and
      // the amount shown and paid from the balance agree.
      std::optional<std::string> code = coupon_ ? couponCode_ : std::nullopt;
      PurchaseService purchase(env_.http(), env_.accessToken, env_.authHandler);
      Json answer = co_await purchase.createOrder(plan_.id, *period_, *token, code, std::nullopt, true);
      if (!self || closed_) co_return;
      if (auto trade = createdTradeNo(answer)) {
        navigation_->pushPayment(PaymentPageArgs{.tradeNo = *trade,
                                                 .amount = finalPriceYuan,
                                                 .name = plan_.name,
                                                 .nameKey = l10n::key::planDetailOrderDescription,
                                                 .kind = PaymentOrderKind::plan,
                                                 .machineId = std::nullopt});
      } else {
        notify(l10n::key::planDetailOrderCreateFailed);
      }
    }
  } catch (...) {
    if (self && !closed_) {
      // A refused cancellation of a plain order ends the purchase with the panel's reason.
      if (!cancelFailureText(std::current_exception()).empty()) {
        notifyError(std::current_exception(), l10n::key::planDetailOrderCreateFailed);
      } else {
        notify(l10n::key::planDetailOrderCreateFailed);
      }
    }
  }
  if (!self || closed_) co_return;
  busy_ = false;
  emit changed();
}

// Tells purchase() whether to go on. Choosing to pay gives false, because the user then pays the
// dedicated order in place of the new plan.
QCoro::Task<bool> PurchaseDetailModel::resolvePendingDedicated(std::vector<Order> orders, std::string token) {
  QPointer<PurchaseDetailModel> self(this);
  std::optional<std::string> answer = co_await navigation_->askPendingDedicated();
  bool result = false;
  const bool answered = self && !closed_ && answer.has_value();
  const bool goPay = answered && *answer == "goPay";
  if (goPay) {
    co_await goPayDedicated(orders, token);
  } else if (answered && *answer == "cancelContinue") {
    result = true;
    for (const auto& o : orders) {
      if (!o.hasTradeNo()) continue;
      bool refused = false;
      try {
        co_await cancelOrderChecked(orders_, *o.tradeNo, token);
      } catch (...) {
        refused = true;
        // The refusal is reported here and not thrown on, so purchase() shows no second notice for
        // it.
        if (self && !closed_) notifyError(std::current_exception(), l10n::key::orderCancelFailed);
      }
      // The first refusal ends the loop, and the orders after it are not touched.
      if (refused || !self || closed_) {
        result = false;
        break;
      }
    }
  }
  co_return result;
}

QCoro::Task<void> PurchaseDetailModel::goPayDedicated(std::vector<Order> orders, std::string token) {
  QPointer<PurchaseDetailModel> self(this);
  // One order can be opened directly. With several, or one without a trade number, the records
  // page lets the user choose. `o` stays valid across the awaits because the vector lives in this
  // coroutine's frame.
  if (orders.size() == 1 && orders[0].hasTradeNo()) {
    const Order& o = orders[0];
    std::optional<std::int64_t> machineId;
    try {
      Json detail = co_await orders_.getOrderDetails(*o.tradeNo, token);
      if (!self || closed_) co_return;
      machineId = machineIdFromOrderDetail(detail);
    } catch (...) {
      if (self && !closed_) notifyError(std::current_exception(), l10n::key::orderLoadFailed);
      co_return;
    }
    PaymentPageArgs args;
    args.tradeNo = *o.tradeNo;
    args.amount = o.totalAmount.value_or(0) / 100;
    if (o.plan && !o.plan->name.empty()) {
      args.name = o.plan->name;
    } else {
      args.nameKey = l10n::key::orderTypeDedicated;
    }
    args.kind = paymentKindFor(machineId, o.period, o.type);
    if (args.kind == PaymentOrderKind::dedicatedRenew) args.machineId = machineId;
    co_await navigation_->pushPaymentAndWait(std::move(args));
    co_return;
  }
  co_await navigation_->pushOrderRecordsAndWait();
}

}  // namespace zup::pannel

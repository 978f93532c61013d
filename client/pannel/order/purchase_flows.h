// The purchase screens' logic without their drawing: the payment summary of the plan
// purchase page, its coupon check and "Buy now" run through the order gates, the kept order
// list of the order record page, the checked cancellation and `payOrder`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "client/pannel/order/order_environment.h"
#include "client/pannel/order/order_service.h"
#include "client/pannel/order/payment_order_kind.h"
#include "client/pannel/order/purchase_payment.h"

namespace zup::pannel {

struct PaymentSummary {
  double orderCents = 0;
  double discountCents = 0;
  double payableYuan = 0;
};
// Type 2: value percent of the amount; type 1: the value in cents; a coupon whose "value"
// is not a number, or of another type, gives no discount. The payable is clamped to 0..1e12.
PaymentSummary paymentSummary(std::optional<double> priceCents, const std::optional<Json>& coupon);

// A cancellation the panel answered with a "status" other than "success".
class OrderCancelRefused : public std::runtime_error {
 public:
  explicit OrderCancelRefused(std::optional<std::string> message)
      : std::runtime_error(message.value_or("order cancellation refused")), message_(std::move(message)) {}
  const std::optional<std::string>& panelMessage() const { return message_; }

 private:
  std::optional<std::string> message_;
};
QCoro::Task<void> cancelOrderChecked(OrderService orders, std::string tradeNo, std::string accessToken);
// The panel's message of a refused cancellation, else errorToMessage's (empty: use the key).
std::string cancelFailureText(const std::exception_ptr& error);

class NotLoggedInException : public std::runtime_error {
 public:
  NotLoggedInException() : std::runtime_error("not logged in") {}
};

// The order record page's list: computed for the access token it was asked for, kept for
// the process and computed again by a refresh. A list kept for another token (another
// account signed in) is never shown: reading it for the current token computes it afresh.
class OrdersProvider : public QObject {
  Q_OBJECT

 public:
  enum class Phase { idle, loading, error, data };
  explicit OrdersProvider(OrderEnvironment env, QObject* parent = nullptr);

  Phase phase() const { return phase_; }
  const std::vector<Order>& orders() const { return orders_; }
  bool notLoggedIn() const { return notLoggedIn_; }
  // Computes the list when none is kept for the current token; else nothing.
  void ensure();
  // Computes it again; completes when the new list (or error) is there.
  QCoro::Task<void> refresh();
  // The session's end: the kept list goes.
  void clear();

 signals:
  void changed();

 private:
  OrderEnvironment env_;
  Phase phase_ = Phase::idle;
  std::vector<Order> orders_;
  bool notLoggedIn_ = false;
  std::optional<std::string> keptFor_;
  std::uint64_t generation_ = 0;
};

// What the pages open; the QML host implements it with its navigator and dialogs.
class PurchaseNavigation {
 public:
  virtual ~PurchaseNavigation() = default;
  virtual void pushPayment(PaymentPageArgs args) = 0;
  // Completes when the pushed page is closed.
  virtual QCoro::Task<void> pushPaymentAndWait(PaymentPageArgs args) = 0;
  virtual QCoro::Task<void> pushOrderRecordsAndWait() = 0;
  virtual QCoro::Task<void> showProcessingDialog() = 0;
  // "cancelContinue", "goPay", or none when the dialog was closed otherwise.
  virtual QCoro::Task<std::optional<std::string>> askPendingDedicated() = 0;
};

// The plan label of an order card: the plan's name, else "Top-up" for deposits, else
// "Unknown plan" (as message keys: empty result means the plan's name is `name`).
struct OrderLabel {
  std::string key;   // "" (the name), "orderDeposit" or "orderUnknownPlan"
  std::string name;
};
OrderLabel orderPlanLabel(const Order& order);

// Opens the payment page for an existing unpaid order (the order record page and the
// dedicated screens); a dedicated order's detail names the renewed machine.
QCoro::Task<void> payOrder(OrderEnvironment env, PurchaseNavigation* navigation, Order order, std::string label,
                           std::string tradeNo, std::function<bool()> shown);

// The plan purchase page's state and its two runs.
class PurchaseDetailModel : public QObject {
  Q_OBJECT

 public:
  PurchaseDetailModel(Plan plan, OrderEnvironment env, PurchaseNavigation* navigation, QObject* parent = nullptr);

  const Plan& plan() const { return plan_; }
  const std::optional<std::string>& period() const { return period_; }
  void choosePeriod(std::string key);
  std::string couponText() const { return couponText_; }
  void setCouponText(std::string text) { couponText_ = std::move(text); }
  const std::optional<Json>& coupon() const { return coupon_; }
  bool busy() const { return busy_; }
  bool checking() const { return checking_; }
  bool canBuy() const { return period_.has_value() && !busy_; }
  PaymentSummary summary() const;
  void close() { closed_ = true; }

  QCoro::Task<void> verifyCoupon();
  QCoro::Task<void> purchase();

 signals:
  void changed();

 private:
  QCoro::Task<bool> resolvePendingDedicated(std::vector<Order> orders, std::string token);
  QCoro::Task<void> goPayDedicated(std::vector<Order> orders, std::string token);
  void notify(const std::string& key, const std::vector<std::string>& args = {});
  void notifyError(const std::exception_ptr& error, const std::string& fallbackKey);

  Plan plan_;
  OrderEnvironment env_;
  PurchaseNavigation* navigation_;
  OrderService orders_;
  std::optional<std::string> period_;
  std::string couponText_;
  std::optional<Json> coupon_;
  // The code the held coupon was checked with: only that code goes with the order.
  std::optional<std::string> couponCode_;
  bool busy_ = false;
  bool checking_ = false;
  bool closed_ = false;
};

}  // namespace zup::pannel

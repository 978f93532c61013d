// The payment page's state and flows (`PurchasePaymentPage` draws it): the payment methods
// and the gateway minimum, the balance switch, the checkout and the routing of its reply,
// the order watcher while the user pays outside, and the follow-ups once the order is paid:
// the subscription (plans), the funds (top-ups) or the machines (dedicated orders).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include "client/pannel/order/balance_payment.h"
#include "client/pannel/order/order_environment.h"
#include "client/pannel/order/order_payment_watcher.h"
#include "client/pannel/order/order_service.h"
#include "client/pannel/order/payment_order_kind.h"

namespace zup::pannel {

struct PaymentPageArgs {
  std::string tradeNo;
  double amount = 0;  // yuan
  std::string name;
  // When set, the name shown is this message with `name` as its argument.
  std::string nameKey;
  PaymentOrderKind kind = PaymentOrderKind::plan;
  std::optional<std::int64_t> machineId;  // dedicatedRenew only
};

// The four fields of a subscription the plan follow-up compares.
struct PlanSnapshot {
  std::optional<std::int64_t> planId, expiredAt, transferEnable;
  std::optional<std::string> token;
  static PlanSnapshot from(const std::optional<UserSubscribe>& subscription);
  friend bool operator==(const PlanSnapshot&, const PlanSnapshot&) = default;
};

// The address of an outside payment page: only http and https are handed on.
bool isAcceptablePaymentUrl(const std::string& url);

class PurchasePaymentModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString tradeNo READ tradeNo CONSTANT)
  Q_PROPERTY(double amount READ amount CONSTANT)
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString nameKey READ nameKey CONSTANT)
  Q_PROPERTY(QString kind READ kindName CONSTANT)
  Q_PROPERTY(bool loadingMethods READ loadingMethods NOTIFY changed)
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  Q_PROPERTY(int selectedMethodId READ selectedMethodId WRITE selectMethod NOTIFY changed)
  Q_PROPERTY(bool useBalance READ useBalance WRITE setUseBalance NOTIFY changed)
  Q_PROPERTY(double availableFundsCents READ availableFundsCentsReal NOTIFY changed)
  Q_PROPERTY(double appliedCents READ appliedCentsReal NOTIFY changed)
  Q_PROPERTY(double remainderCents READ remainderCentsReal NOTIFY changed)
  Q_PROPERTY(double amountDueCents READ amountDueCentsReal NOTIFY changed)
  Q_PROPERTY(bool canUseBalance READ canUseBalance NOTIFY changed)
  Q_PROPERTY(bool belowMinimum READ belowMinimum NOTIFY changed)
  Q_PROPERTY(double gatewayMinimumCents READ gatewayMinimumCentsReal NOTIFY changed)
  Q_PROPERTY(bool gatewayRequired READ gatewayRequired NOTIFY changed)
  Q_PROPERTY(bool balanceCovers READ balanceCovers NOTIFY changed)
  Q_PROPERTY(bool allowBalance READ allowBalance CONSTANT)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(bool awaitingOutsidePayment READ awaitingOutsidePayment NOTIFY changed)
  Q_PROPERTY(bool finishing READ finishing NOTIFY changed)
  Q_PROPERTY(bool syncDialogOpen READ syncDialogOpen NOTIFY changed)
  Q_PROPERTY(int syncAttempt READ syncAttempt NOTIFY changed)

 public:
  PurchasePaymentModel(PaymentPageArgs args, OrderEnvironment env, QObject* parent = nullptr);
  ~PurchasePaymentModel() override;

  // The page's start: the known machines, the methods, the minimum, and (after the first
  // frame, which the page reports by calling it) the user information refetch.
  Q_INVOKABLE void start();
  Q_INVOKABLE void firstFrameShown();
  // The page went away: nothing further touches the page.
  Q_INVOKABLE void close();
  Q_INVOKABLE void refreshMethods();
  Q_INVOKABLE void toggleBalance() { setUseBalance(!useBalance_); }
  Q_INVOKABLE void pay();
  Q_INVOKABLE void cancelSync();
  // The outside payment page's success report.
  Q_INVOKABLE void reportPaid();
  Q_INVOKABLE void copyOrderNo();

  QString tradeNo() const { return QString::fromStdString(args_.tradeNo); }
  double amount() const { return args_.amount; }
  QString name() const { return QString::fromStdString(args_.name); }
  QString nameKey() const { return QString::fromStdString(args_.nameKey); }
  QString kindName() const { return QString::fromUtf8(paymentOrderKindName(args_.kind).data()); }
  bool loadingMethods() const { return loadingMethods_; }
  QVariantList methods() const;
  int selectedMethodId() const { return selectedMethodId_ ? static_cast<int>(*selectedMethodId_) : -1; }
  void selectMethod(int id);
  bool useBalance() const { return useBalance_; }
  void setUseBalance(bool on);
  BalancePayment balance() const;
  double availableFundsCentsReal() const { return static_cast<double>(balance().availableFundsCents); }
  double appliedCentsReal() const { return static_cast<double>(balance().appliedCents()); }
  double remainderCentsReal() const { return static_cast<double>(balance().remainderCents()); }
  double amountDueCentsReal() const { return static_cast<double>(balance().amountDueCents()); }
  bool canUseBalance() const { return balance().canUseBalance(); }
  bool belowMinimum() const { return balance().belowMinimum(); }
  bool gatewayRequired() const { return balance().gatewayRequired(); }
  bool balanceCovers() const { return balance().balanceCovers(); }
  bool allowBalance() const { return args_.kind != PaymentOrderKind::deposit; }
  bool submitting() const { return submitting_; }
  bool awaitingOutsidePayment() const { return awaitingOutside_; }
  bool finishing() const { return finishing_; }
  bool syncDialogOpen() const { return syncDialogOpen_; }
  int syncAttempt() const { return syncAttempt_; }
  bool handled() const { return handled_; }
  std::int64_t gatewayMinimum() const { return gatewayMinimum_; }
  double gatewayMinimumCentsReal() const { return static_cast<double>(gatewayMinimum_); }
  const std::optional<std::set<std::int64_t>>& knownMachineIds() const { return knownMachineIds_; }

  // The follow-ups as coroutines, for the tests that await them.
  QCoro::Task<void> onPaymentSuccess();
  QCoro::Task<void> submitPayment();
  QCoro::Task<void> fetchPaymentMethods();

 signals:
  void changed();
  // Push the outside payment page under the route name "payment-webview".
  void openPaymentWebView(const QString& url);
  // Pop every "payment-webview" page above this one.
  void dismissPaymentWebView();
  // Pop every page above the first one, then show the notice after the next frame.
  void finishedToFirstPage(const QString& noticeKey);

 private:
  void syncBalanceSelection();
  void captureKnownMachineIds();
  QCoro::Task<void> fetchPaymentMinAmount();
  QCoro::Task<void> onDedicatedPaid();
  QCoro::Task<void> onDepositPaid();
  QCoro::Task<std::optional<bool>> syncShowingDialog(std::function<QCoro::Task<bool>()> attempt);
  QCoro::Task<void> runPay();
  void notify(const std::string& key, const std::vector<std::string>& args = {});
  std::optional<std::string> token() const { return env_.accessToken ? env_.accessToken() : std::nullopt; }

  PaymentPageArgs args_;
  OrderEnvironment env_;
  PaymentService payments_;
  OrderService orders_;
  std::unique_ptr<OrderPaymentWatcher> watcher_;
  struct Method {
    std::int64_t id;
    std::string name;
    common::Json payment;
    std::optional<std::string> icon;
  };
  std::vector<Method> methods_;
  std::optional<std::int64_t> selectedMethodId_;
  bool loadingMethods_ = true;
  bool useBalance_ = false;
  std::int64_t gatewayMinimum_ = kDefaultGatewayMinimumCents;
  bool handled_ = false;
  bool submitting_ = false;
  bool awaitingOutside_ = false;
  bool finishing_ = false;
  bool closed_ = false;
  bool syncDialogOpen_ = false;
  bool syncCancelled_ = false;
  int syncAttempt_ = 0;
  std::optional<std::set<std::int64_t>> knownMachineIds_;
  QMetaObject::Connection userInfoConnection_;
};

}  // namespace zup::pannel

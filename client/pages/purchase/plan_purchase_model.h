// The plan purchase page's view model: one plan on sale with its periods in the purchase
// order, the coupon check, the payment summary and "Buy now" through the order gates. What
// the flows open (the payment page, the order list, the two dialogs) goes to the page as
// signals; the page answers the dialogs and reports when an awaited page has closed.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "client/common/async.h"
#include "client/pannel/order/purchase_flows.h"

namespace zup::purchase {

class PlanPurchaseModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by PurchasePages.createPlanPurchaseModel")
  Q_PROPERTY(qint64 planId READ planId CONSTANT)
  Q_PROPERTY(QString planName READ planName CONSTANT)
  // The allowance in GB as the panel sends it; the device limit, -1 without one.
  Q_PROPERTY(double transferEnable READ transferEnable CONSTANT)
  Q_PROPERTY(qint64 deviceLimit READ deviceLimit CONSTANT)
  // [{key, labelKey, priceTextKey, yuan, recommended}] in the purchase order.
  Q_PROPERTY(QVariantList periods READ periods CONSTANT)
  // The chosen period's key, "" while none is chosen.
  Q_PROPERTY(QString period READ period NOTIFY changed)
  Q_PROPERTY(QString couponText READ couponText WRITE setCouponText NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool canBuy READ canBuy NOTIFY changed)
  Q_PROPERTY(bool hasCoupon READ hasCoupon NOTIFY changed)
  Q_PROPERTY(QString couponName READ couponName NOTIFY changed)
  // The summary's texts without the currency sign: order amount and discount in the cents'
  // yuan form, the payable in the price form.
  Q_PROPERTY(QString orderText READ orderText NOTIFY changed)
  Q_PROPERTY(QString discountText READ discountText NOTIFY changed)
  Q_PROPERTY(QString payableText READ payableText NOTIFY changed)
  Q_PROPERTY(double discountCents READ discountCents NOTIFY changed)

 public:
  PlanPurchaseModel(pannel::Plan plan, pannel::OrderEnvironment env, QObject* parent = nullptr);
  ~PlanPurchaseModel() override;

  qint64 planId() const;
  QString planName() const;
  double transferEnable() const;
  qint64 deviceLimit() const;
  QVariantList periods() const;
  QString period() const;
  QString couponText() const;
  void setCouponText(const QString& text);
  bool checking() const;
  bool busy() const;
  bool canBuy() const;
  bool hasCoupon() const;
  QString couponName() const;
  QString orderText() const;
  QString discountText() const;
  QString payableText() const;
  double discountCents() const;

  Q_INVOKABLE void choosePeriod(const QString& key);
  Q_INVOKABLE void verifyCoupon();
  Q_INVOKABLE void purchase();
  // The processing dialog was closed.
  Q_INVOKABLE void answerProcessing();
  // The pending-dedicated dialog's answer: "goPay", "cancelContinue" or "" (closed otherwise).
  Q_INVOKABLE void answerPendingDedicated(const QString& answer);
  // The page opened with `wait` set (payment or order list) has closed.
  Q_INVOKABLE void pushedPageClosed();
  // The page went away: whatever runs stops at its next step and opens nothing.
  Q_INVOKABLE void close();

  pannel::PurchaseDetailModel& detail() { return *detail_; }

 signals:
  void changed();
  // The payment page; `wait` when the flow waits for it to close (pushedPageClosed).
  void openPayment(const QString& tradeNo, double amount, const QString& name, const QString& nameKey,
                   const QString& kind, qint64 machineId, bool wait);
  // The order list, waited for like a payment page with `wait`.
  void openOrderRecords();
  void processingDialogRequested();
  void pendingDedicatedRequested();

 private:
  class Navigation;

  std::unique_ptr<Navigation> navigation_;
  pannel::PurchaseDetailModel* detail_ = nullptr;
  bool closed_ = false;
};

}  // namespace zup::purchase

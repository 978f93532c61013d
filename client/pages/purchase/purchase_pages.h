// The order screens' view models as QML makes them over the process's order environment:
// the payment page's, the plan purchase page's and the recharge card page's.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace zup::purchase {

class PurchasePages : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // A PurchasePaymentModel owned by `owner` (the page); an unknown kind pays a plan.
  Q_INVOKABLE QObject* createPaymentModel(const QString& tradeNo, double amount, const QString& name,
                                          const QString& kind, QObject* owner) const;
  // The same with the name's message key ("" shows the name alone) and the renewed machine
  // (below 0: none).
  Q_INVOKABLE QObject* createPaymentModelFor(const QString& tradeNo, double amount, const QString& name,
                                             const QString& nameKey, const QString& kind, qint64 machineId,
                                             QObject* owner) const;
  // A PlanPurchaseModel owned by `owner` over the plan's JSON text (PlanListModel.planJson);
  // null when the text is not a plan.
  Q_INVOKABLE QObject* createPlanPurchaseModel(const QString& planJson, QObject* owner) const;
  // A RechargeCardModel owned by `owner` over the process's order environment.
  Q_INVOKABLE QObject* createRechargeCardModel(QObject* owner) const;
  // Only http and https addresses leave for the system browser.
  Q_INVOKABLE bool isPaymentUrl(const QString& url) const;
};

}  // namespace zup::purchase

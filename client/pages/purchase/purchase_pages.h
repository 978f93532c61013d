// The order screens' view models as QML makes them: the payment page's model over the
// process's order environment, and the process's order list.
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
  // Only http and https addresses leave for the system browser.
  Q_INVOKABLE bool isPaymentUrl(const QString& url) const;
};

}  // namespace zup::purchase

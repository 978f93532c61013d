// The order record page's view model: the process's order list as cards (plan label, amount,
// status and period) and the two actions of an unpaid order, cancel and pay. Paying opens
// the payment page through the `openPayment` signal, which the page turns into a push.
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "client/pannel/order/purchase_flows.h"

namespace zup::purchase {

class OrderRecordsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "idle", "loading", "error" or "data".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(bool notLoggedIn READ notLoggedIn NOTIFY changed)
  Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  explicit OrderRecordsModel(QObject* parent = nullptr);
  ~OrderRecordsModel() override;

  QString phase() const;
  bool notLoggedIn() const;
  QVariantList orders() const;
  bool busy() const { return busy_; }

  Q_INVOKABLE void ensure();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void cancel(const QString& tradeNo);
  Q_INVOKABLE void pay(const QString& tradeNo);
  // The page went away: nothing further opens from it.
  Q_INVOKABLE void close() { closed_ = true; }

 signals:
  void changed();
  void openPayment(const QString& tradeNo, double amount, const QString& name, const QString& nameKey,
                   const QString& kind);

 private:
  class Navigation;
  const pannel::Order* find(const QString& tradeNo) const;
  QCoro::Task<void> runCancel(std::string tradeNo);

  pannel::OrdersProvider* provider_ = nullptr;
  std::unique_ptr<Navigation> navigation_;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace zup::purchase

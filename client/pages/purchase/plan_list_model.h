// The plan list page's view model: the plans on sale (ascending by their sort) with their
// prices in the list's period order, fetched through the purchase service while signed in,
// and the header's current plan, traffic and expiry from the account's notifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "client/pannel/account/account_records.h"
#include "client/pannel/order/plan_model.h"

namespace zup::purchase {

// The header's texts: the traffic as "1.5 / 100.0 GB" (GiB with one decimal) or "—" without
// a subscription; the expiry as the local "yyyy-MM-dd", or empty for no expiry (a
// subscription's own expiry decides alone, else the user information's).
struct PlanHeaderTexts {
  QString traffic;
  QString expiry;
};
PlanHeaderTexts planHeaderTexts(const std::optional<pannel::UserSubscribe>& subscription,
                                const std::optional<pannel::UserInfo>& info);

class PlanListModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool hasSubscription READ hasSubscription NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  Q_PROPERTY(QString trafficText READ trafficText NOTIFY changed)
  // "" for no expiry.
  Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)

 public:
  explicit PlanListModel(QObject* parent = nullptr);
  ~PlanListModel() override;

  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  QVariantList plans() const;
  const std::vector<pannel::Plan>& planList() const { return plans_; }
  bool signedIn() const;
  bool hasSubscription() const;
  QString planName() const;
  QString trafficText() const;
  QString expiryText() const;

  // Fetches the plans while signed in; signed out the list empties without a request.
  Q_INVOKABLE void load();
  Q_INVOKABLE void close() { closed_ = true; }
  // The JSON text of the listed plan with this id (the plan purchase page's argument), or "".
  Q_INVOKABLE QString planJson(qint64 planId) const;
  // The signed-out header's button: the notice to sign in first.
  Q_INVOKABLE void askSignIn() const;

  // The rows of plans as the page shows them (also for tests of the C++ side).
  static QVariantList rows(const std::vector<pannel::Plan>& plans);

 signals:
  void changed();

 private:
  QCoro::Task<void> runLoad();
  void accountChanged();
  PlanHeaderTexts headerTexts() const;

  std::vector<pannel::Plan> plans_;
  bool loading_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool hadUserInfo_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace zup::purchase

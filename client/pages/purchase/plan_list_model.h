// The plan list page's view model: the plans on sale (ascending by their sort) with their
// prices in the list's period order. The cached list shows first; then they are fetched
// through the purchase service while signed in (one fetch at a time, again every day), and
// a fetch with plans on sale replaces the cache. The header's current plan, traffic and
// expiry come from the account's notifiers; the page's segment (shared plans or dedicated
// machines) from the process's segment holder, which keeps it across restarts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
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

// The cached plans (the preference's JSON text): the plans on sale, sorted; none for blanks,
// "[]", text that is not a JSON array of plan objects, or a plan that cannot be read.
std::optional<std::vector<pannel::Plan>> plansFromCache(std::string_view text);

class PlanListModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  // A network fetch runs (the pull-down's indicator).
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  // 0 shared plans, 1 dedicated machines.
  Q_PROPERTY(int segment READ segment NOTIFY segmentChanged)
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
  bool refreshing() const { return fetching_; }
  int segment() const;
  QVariantList plans() const;
  const std::vector<pannel::Plan>& planList() const { return plans_; }
  bool signedIn() const;
  bool hasSubscription() const;
  QString planName() const;
  QString trafficText() const;
  QString expiryText() const;

  // The first call shows the cache, then fetches and starts the daily refresh; later calls
  // (retry, pull-down) fetch. Signed out the list empties without a request; while a fetch
  // runs another returns at once.
  Q_INVOKABLE void load();
  Q_INVOKABLE void close();
  // The user's choice of segment (0 shared, 1 dedicated); stored for the next start.
  Q_INVOKABLE void selectSegment(int index);
  // The JSON text of the listed plan with this id (the plan purchase page's argument), or "".
  Q_INVOKABLE QString planJson(qint64 planId) const;
  // The signed-out header's button: the notice to sign in first.
  Q_INVOKABLE void askSignIn() const;

  // The rows of plans as the page shows them (also for tests of the C++ side).
  static QVariantList rows(const std::vector<pannel::Plan>& plans);

 signals:
  void changed();
  void segmentChanged();

 private:
  QCoro::Task<void> runStart();
  QCoro::Task<void> readCache();
  QCoro::Task<void> runLoad();
  void scheduleDaily();
  void accountChanged();
  PlanHeaderTexts headerTexts() const;

  std::vector<pannel::Plan> plans_;
  bool loading_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool started_ = false;
  bool fetching_ = false;
  bool hadUserInfo_ = false;
  std::unique_ptr<common::Timer> daily_;
  std::uint64_t generation_ = 0;
  // Without the process's segment holder (a model made before the wiring): this page's own.
  int ownSegment_ = 0;
};

}  // namespace zup::purchase

// The dedicated tab's view model: the sign-in state, the sections of the process's
// dedicated state as card values (machines, offers on sale, unpaid orders, the about card's
// facts), the pull-to-refresh and retries, the tab's 15 s poll request while a machine is
// being set up (each such list handed to the sync watcher), and the way to the unpaid
// orders. Every step after an await checks that the tab still exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include "client/pages/dedicated/dedicated_page_env.h"
#include "client/pages/support/keyed_rows.h"

namespace zup::dedicatedpages {

// Card values keyed by "machine-<id>" or "offer-<id>": a new list changes only the rows that
// differ, so the cards that stay keep their views (and a card its ticker).
struct DedicatedCardRow {
  QString key;
  QVariantMap stamp;  // the card's values
};

class DedicatedCardsModel : public supportpages::KeyedRowsModel<DedicatedCardRow> {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  using KeyedRowsModel<DedicatedCardRow>::KeyedRowsModel;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return rowCount(); }
  void apply(const QVariantList& cards);

 signals:
  void countChanged();
};

class DedicatedTabModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
  // Catalog and machines both loading without a value: the whole tab waits.
  Q_PROPERTY(bool fullLoading READ fullLoading NOTIFY changed)
  // "spinner", "error", "empty" or "list".
  Q_PROPERTY(QString machinesPhase READ machinesPhase NOTIFY changed)
  Q_PROPERTY(QVariantList machines READ machines NOTIFY changed)
  // "spinner", "error" or "data".
  Q_PROPERTY(QString catalogPhase READ catalogPhase NOTIFY changed)
  Q_PROPERTY(QVariantList offers READ offers NOTIFY changed)
  // The same as keyed rows, for the views (role "card").
  Q_PROPERTY(QAbstractItemModel* machineRows READ machineRows CONSTANT)
  Q_PROPERTY(QAbstractItemModel* offerRows READ offerRows CONSTANT)
  Q_PROPERTY(bool hasCatalog READ hasCatalog NOTIFY changed)
  Q_PROPERTY(QVariantList aboutFacts READ aboutFacts NOTIFY changed)
  Q_PROPERTY(int pendingOrders READ pendingOrders NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
  // The tab holds a poll request with the notifier.
  Q_PROPERTY(bool polling READ polling NOTIFY pollingChanged)

 public:
  explicit DedicatedTabModel(QObject* parent = nullptr);
  ~DedicatedTabModel() override;

  bool signedIn() const;
  bool fullLoading() const;
  QString machinesPhase() const;
  QVariantList machines() const { return machines_; }
  QString catalogPhase() const;
  QVariantList offers() const { return offers_; }
  QAbstractItemModel* machineRows() { return &machineRows_; }
  QAbstractItemModel* offerRows() { return &offerRows_; }
  bool hasCatalog() const;
  QVariantList aboutFacts() const { return facts_; }
  int pendingOrders() const;
  bool refreshing() const { return refreshing_; }
  bool polling() const { return static_cast<bool>(release_); }

  // Right after the tab's creation: everything loaded when signed in.
  Q_INVOKABLE void start();
  // The pull-to-refresh: everything, and the failed route updates again; none while signed
  // out or while one runs.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void retryMachines();
  Q_INVOKABLE void retryCatalog();
  // One unpaid order with a trade number: its payment (openPayment); else openOrderList.
  Q_INVOKABLE void openPendingOrders();
  // The machine's subtitle at this moment (the running set-up time); empty for an unknown id.
  Q_INVOKABLE QString machineSubtitle(qint64 id) const;
  // The tab goes: its poll request released, nothing further opens.
  Q_INVOKABLE void close();

 signals:
  void changed();
  void signedInChanged();
  // Signed in after being signed out (the tab closes its sign-in form).
  void signedInNow();
  void refreshingChanged();
  void pollingChanged();
  void openPayment(const QString& tradeNo, double amount, const QString& name, const QString& nameKey,
                   const QString& kind, double machineId);
  void openOrderList();

 private:
  class Navigation;
  void onState();
  void onLogin(bool loggedIn);
  void onMachines();
  void stopPolling();
  QCoro::Task<void> runRefresh();
  std::int64_t nowMs() const;

  DedicatedPageEnvironment& env_;
  std::unique_ptr<Navigation> navigation_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> release_;
  QVariantList machines_;
  QVariantList offers_;
  QVariantList facts_;
  DedicatedCardsModel machineRows_;
  DedicatedCardsModel offerRows_;
  bool refreshing_ = false;
  bool signedIn_ = false;
  bool closed_ = false;
};

}  // namespace zup::dedicatedpages

// `DedicatedNotifier`: the one shared state of the dedicated machines (what is on sale, the
// user's machines, the unpaid dedicated orders). It loads through the dedicated service,
// keeps the last good data when a reload fails, polls the machine list while a holder asks
// for it and the client is in the foreground (the shortest asked interval, backing off after
// failures), and drops results that a sign-out (`epoch`) or a newer load (`fetchSeq`)
// overtook. Also here: the order-recovery tests of a failed order request.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/pannel/dedicated/dedicated_records.h"
#include "client/pannel/dedicated/dedicated_service.h"
#include "client/pannel/order/order_model.h"

namespace zup::pannel::dedicated {

// Loading, data or error; loading and error may still carry the last data.
template <class T>
struct DedicatedValue {
  enum class Phase { loading, data, error };
  Phase phase = Phase::loading;
  std::shared_ptr<const T> value;
  std::exception_ptr error;

  const T* data() const { return value.get(); }
  bool isLoading() const { return phase == Phase::loading; }
  bool hasError() const { return phase == Phase::error; }
};

using DedicatedMachines = std::vector<DedicatedMachine>;

struct DedicatedState {
  DedicatedValue<DedicatedCatalog> catalog;
  DedicatedValue<DedicatedMachines> machines;
  std::shared_ptr<const std::vector<Order>> pendingOrders = std::make_shared<const std::vector<Order>>();
  std::int64_t machinesGen = 0;

  // The first machine with the id in the list (or its last data), else null.
  const DedicatedMachine* machine(std::int64_t id) const;
};

// Gives the access token, or none when nobody is signed in.
using DedicatedToken = std::function<QCoro::Task<std::optional<std::string>>()>;
// All of the user's orders.
using DedicatedOrdersFetcher = std::function<QCoro::Task<std::vector<Order>>(std::string token)>;

struct DedicatedNotifierOptions {
  std::shared_ptr<DedicatedService> service;
  DedicatedToken token;
  // The support chat's foreground test; none counts as foreground.
  std::function<QCoro::Task<bool>()> foreground;
  DedicatedOrdersFetcher orders;
  common::Clock* clock = nullptr;  // the process clock when none
};

class DedicatedNotifier : public QObject {
  Q_OBJECT

 public:
  explicit DedicatedNotifier(DedicatedNotifierOptions options, QObject* parent = nullptr);
  ~DedicatedNotifier() override;

  const DedicatedState& state() const { return state_; }
  common::Clock& clock() const;
  // The service, token and orders the notifier was made with, for the screens' own calls.
  const DedicatedNotifierOptions& options() const { return options_; }

  // True when a fresh catalog was stored.
  QCoro::Task<bool> refreshCatalog();
  // True when the load succeeded or was overtaken; a non-forced call joins the load in flight.
  QCoro::Task<bool> refreshMachines(bool force = false);
  // Never fails; errors leave the list as it was.
  QCoro::Task<void> refreshPendingOrders();
  QCoro::Task<void> refreshAll();

  // A wish for the machine list every `interval`; the function withdraws it (once).
  std::function<void()> requestPolling(std::chrono::milliseconds interval);
  void updateMachine(std::int64_t id, const std::function<DedicatedMachine(const DedicatedMachine&)>& transform);
  void replaceMachine(const DedicatedMachine& machine);
  // Sign-out: everything of the user forgotten; `machinesGen` keeps the counter's value.
  void reset();

  // The polling's present state, for tests and diagnostics.
  bool hasPollTimer() const { return pollTimer_ != nullptr; }
  std::optional<std::chrono::milliseconds> currentInterval() const { return currentInterval_; }

 signals:
  void stateChanged();

 private:
  void setState(DedicatedState state);
  QCoro::Task<bool> loadMachines();
  std::optional<std::chrono::milliseconds> baseInterval() const;
  void reschedule();
  void arm(std::chrono::milliseconds delay);
  QCoro::Task<void> tick(std::uint64_t epoch, std::uint64_t armed);

  DedicatedNotifierOptions options_;
  DedicatedState state_;
  std::uint64_t epoch_ = 0;
  std::uint64_t fetchSeq_ = 0;
  // Machines changed here (an answer to our own request), with the newest load started when
  // they were: a list asked for before the change must not undo it.
  struct LocalChange {
    DedicatedMachine machine;
    std::uint64_t seq = 0;
  };
  std::map<std::int64_t, LocalChange> localChanges_;
  std::int64_t machinesCounter_ = 0;
  std::optional<common::Future<bool>> inFlight_;
  std::uint64_t inFlightId_ = 0;
  std::map<std::uint64_t, std::chrono::milliseconds> pollRequests_;
  std::uint64_t nextRequestId_ = 0;
  std::unique_ptr<common::Timer> pollTimer_;
  std::uint64_t armCount_ = 0;
  std::optional<std::chrono::milliseconds> currentInterval_;
};

// The order may have been made although the call failed: a time-out, a connection or client
// failure, or a status 408 or 500 and above. Never a refusal or a reply of the wrong shape.
bool isUncertainOrderError(const std::exception_ptr& error);

// The orders of `after` that this request made: with a trade number, pending and dedicated,
// not in `before`, created no earlier than `since` - 2 s, of the price (the total rounded
// half away from zero) and of the plan name.
std::vector<Order> justCreatedDedicatedOrders(const std::vector<Order>& after, std::int64_t priceCents,
                                              const std::vector<Order>& before, const std::string& planName,
                                              std::int64_t since);

}  // namespace zup::pannel::dedicated

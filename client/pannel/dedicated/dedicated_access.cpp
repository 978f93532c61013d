/*
 * Gives other code access to the dedicated machines: reads return copies taken from the notifier's
 * current state, and watch requests go on to the watcher. A list with no data yields nullopt,
 * which callers can tell from an empty list.
 */
#include "client/pannel/dedicated/dedicated_wiring.h"

#include <QPointer>

namespace zup::pannel::dedicated {

std::optional<std::vector<DedicatedMachine>> DedicatedAccessAdapter::machines() const {
  const DedicatedMachines* list = notifier_->state().machines.data();
  if (list == nullptr) return std::nullopt;
  return *list;
}

std::optional<DedicatedMachine> DedicatedAccessAdapter::machine(std::int64_t id) const {
  const DedicatedMachine* m = notifier_->state().machine(id);
  if (m == nullptr) return std::nullopt;
  return *m;
}

QCoro::Task<bool> DedicatedAccessAdapter::refreshMachines(bool force) {
  co_return co_await notifier_->refreshMachines(force);
}

void DedicatedAccessAdapter::watch(std::int64_t machineId) { watcher_->watch(machineId, DedicatedSyncGoal::becomeActive()); }

void DedicatedAccessAdapter::watchProvisioning(std::vector<DedicatedMachine> machines) {
  watcher_->watchProvisioning(machines);
}

void DedicatedAccessAdapter::watchForNewMachine(std::set<std::int64_t> knownIds) {
  watcher_->watchForNewMachine(std::move(knownIds));
}

void DedicatedAccessAdapter::openMachinePage(std::int64_t machineId) {
  if (openPage_) openPage_(machineId);
}

QCoro::Task<void> resumeDedicatedWatch(DedicatedNotifier& notifier, DedicatedSyncWatcher& watcher,
                                       std::function<bool()> signedIn) {
  // Either object may be destroyed during the wait; these pointers then turn null, while the
  // references would dangle.
  QPointer<DedicatedNotifier> n(&notifier);
  QPointer<DedicatedSyncWatcher> w(&watcher);
  try {
    co_await notifier.refreshMachines();
  } catch (...) {
    co_return;
  }
  // Asked only after the wait, so a sign-out during the refresh starts no watch.
  if (!n || !w || (signedIn && !signedIn())) co_return;
  // The copy shares ownership of the list, which keeps `list` valid even if the notifier's state
  // is replaced meanwhile.
  const DedicatedState state = n->state();
  if (const DedicatedMachines* list = state.machines.data()) w->watchProvisioning(*list);
}

}  // namespace zup::pannel::dedicated

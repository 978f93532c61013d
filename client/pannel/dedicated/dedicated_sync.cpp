/*
 * Follows dedicated machines until the list shows the awaited result, then refreshes the client's
 * subscription and announces the outcome. Each new list generation is held against the watches,
 * then against expected machines with unknown ids, and, while started, searched for unfinished
 * machines to adopt. A reached goal becomes a job that retries the refresh and, if it gives up,
 * leaves a failure for a later success to settle. Watches and expectations also set the polling
 * rate, so `updatePolling` follows their changes. Serials and the epoch tell timers and coroutines
 * when they are stale.
 */
#include "client/pannel/dedicated/dedicated_sync.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <QPointer>

#include "client/common/async.h"
#include "client/common/detached.h"
#include "client/l10n/text_keys.h"
#include "client/pannel/dedicated/dedicated_display.h"

namespace zup::pannel::dedicated {
namespace dedicated_sync_detail {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The pointer leads into `list` and is good only while that list is unchanged; null means no
// machine has the id.
const DedicatedMachine* Find(const DedicatedMachines& list, std::int64_t id) {
  for (const DedicatedMachine& m : list) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Indexed by the attempt that has just failed, so its length must agree with the `attempt < 3`
// test in `runJob`.
constexpr std::array<milliseconds, 3> kRetryWaits{seconds(30), seconds(60), seconds(120)};

}  // namespace dedicated_sync_detail

using namespace dedicated_sync_detail;

std::string toString(DedicatedSyncOutcome v) {
  // Indexed by the enum's value: the names must follow the order of its declaration, and a new
  // outcome needs an entry here.
  static constexpr std::array<std::string_view, 5> names{"ready", "ipUpdated", "removed", "failed", "subscriptionFailed"};
  return "DedicatedSyncOutcome." + std::string(names[static_cast<std::size_t>(v)]);
}

const char* noticeKey(DedicatedSyncOutcome outcome) {
  switch (outcome) {
    case DedicatedSyncOutcome::ready: return l10n::key::dedicatedNoticeReady;
    case DedicatedSyncOutcome::ipUpdated: return l10n::key::dedicatedNoticeIpUpdated;
    case DedicatedSyncOutcome::removed: return l10n::key::dedicatedNoticeRemoved;
    case DedicatedSyncOutcome::failed: return l10n::key::dedicatedNoticeFailed;
    // Breaks out so that the key below also serves a value outside the enum. Without a default
    // label the compiler can still warn of an unhandled outcome.
    case DedicatedSyncOutcome::subscriptionFailed: break;
  }
  return l10n::key::dedicatedNoticeSyncFailed;
}

// Builds the subscribe address from the panel's origin and the subscription's token, then updates
// the profile held for it or adds one. A missing piece or an exception gives false, which the
// watcher treats as a failed attempt.
QCoro::Task<bool> AppSubscriptionRefresher::refresh() {
  try {
    UserSubscribeNotifier* subscription = subscription_ ? subscription_() : nullptr;
    if (subscription == nullptr) co_return false;
    SubscriptionFetch fetched = co_await subscription->fetchSubscription();
    const auto* ok = std::get_if<FetchResultOk<std::optional<UserSubscribe>>>(&fetched);
    // Covers three cases: the fetch failed, it found no subscription, or the subscription has no
    // token.
    if (ok == nullptr || !ok->value || ok->value->token.empty()) co_return false;
    const std::string origin = panelOrigin_ ? panelOrigin_() : std::string();
    if (origin.empty()) co_return false;
    const std::string url = origin + "/api/v1/client/subscribe?token=" + ok->value->token;
    std::optional<SubscriptionProfileOps> ops = profiles_ ? profiles_() : std::nullopt;
    if (!ops || !ops->hasProfile || !ops->update || !ops->add) co_return false;
    if (ops->hasProfile(url)) {
      // An update counts as done when it ends without throwing, whereas `add` reports its own
      // result.
      co_await ops->update(url);
      co_return true;
    }
    co_return co_await ops->add(url);
  } catch (...) {
  }
  co_return false;
}

DedicatedSyncWatcher::DedicatedSyncWatcher(DedicatedSyncOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // Counts the present list as seen, so only a later generation sets off an evaluation. The
  // notifier must not be null.
  lastGen_ = options_.notifier->state().machinesGen;
  connect(options_.notifier, &DedicatedNotifier::stateChanged, this, &DedicatedSyncWatcher::onNotifierChanged);
}

DedicatedSyncWatcher::~DedicatedSyncWatcher() { clear(); }

std::int64_t DedicatedSyncWatcher::nowMs() const { return clock().now().millisecondsSinceEpoch(); }

// Rebuilds the public state from the private maps, without timers or serials. A directly connected
// slot may call back into the watcher, so callers are finished with their iterators before calling
// this.
void DedicatedSyncWatcher::publish() {
  DedicatedSyncState next;
  for (const auto& [id, entry] : entries_) next.goals.emplace(id, entry.goal);
  next.pendingNewMachines = static_cast<int>(expectations_.size());
  next.syncFailures = failures_;
  published_ = std::move(next);
  emit stateChanged();
}

// Asks for the active interval while an expectation or a goal other than awaitReclaim exists, for
// the reclaim interval when only awaitReclaim is left, and for none when nothing is watched or the
// watcher is stopped.
void DedicatedSyncWatcher::updatePolling() {
  std::optional<milliseconds> wanted;
  if (started_) {
    bool active = !expectations_.empty();
    for (const auto& [id, entry] : entries_) active = active || entry.goal.kind != DedicatedSyncGoal::Kind::awaitReclaim;
    if (active) {
      wanted = kActivePoll;
    } else if (!entries_.empty()) {
      wanted = kReclaimPoll;
    }
  }
  // An unchanged wish keeps the request already held, so calling this after each change costs
  // nothing.
  if (wanted == pollInterval_) return;
  // The member is emptied before the release runs, so a nested call cannot release the same
  // request twice.
  if (pollRelease_) std::exchange(pollRelease_, nullptr)();
  pollInterval_ = wanted;
  if (wanted) pollRelease_ = options_.notifier->requestPolling(*wanted);
}

// Sets or resets a watch's time-out, counted from the start of the watch and not from now. A
// budget of 30 minutes gives 30 * 60 + 600 = 2400 seconds; if it becomes 45 after ten minutes,
// 3300 - 600 = 2700 seconds remain. awaitReclaim has no time-out and lasts until the machine
// leaves the list.
void DedicatedSyncWatcher::armTimeout(std::int64_t id, std::int64_t budgetMinutes) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  entry.timer.reset();
  entry.budgetMinutes = budgetMinutes;
  std::optional<milliseconds> length;
  switch (entry.goal.kind) {
    case DedicatedSyncGoal::Kind::gone: length = seconds(300); break;
    case DedicatedSyncGoal::Kind::becomeActive:
    case DedicatedSyncGoal::Kind::ipChanged: length = seconds(budgetMinutes * 60 + 600); break;
    case DedicatedSyncGoal::Kind::awaitReclaim: break;
  }
  if (!length) return;
  // A shortened budget can put the end in the past; the delay is then 0 and not negative.
  const milliseconds delay(std::max<std::int64_t>(0, entry.startedAtMs + length->count() - nowMs()));
  QPointer<DedicatedSyncWatcher> self(this);
  // The id alone is not enough: `watch` may have put another entry under it, which only the serial
  // reveals, and `clear` changes the epoch.
  const std::uint64_t epoch = epoch_, serial = entry.serial;
  entry.timer = clock().startTimer(delay, [self, epoch, serial, id] {
    if (!self || epoch != self->epoch_) return;
    auto e = self->entries_.find(id);
    if (e == self->entries_.end() || e->second.serial != serial) return;
    // A time-out shows nothing; the machine is not adopted again until someone watches it.
    self->dismissedIds_.insert(id);
    // Erasing the entry would destroy the timer whose callback is running, so the timer is moved
    // out and kept until the end of the callback.
    std::unique_ptr<common::Timer> firing = std::move(e->second.timer);
    self->entries_.erase(e);
    self->publish();
    self->updatePolling();
  });
}

std::string DedicatedSyncWatcher::regionLabel(const DedicatedMachine& machine, const DedicatedState& state) const {
  const std::optional<std::string> city = dedicatedCityForMachine(machine, state.catalog.data());
  return dedicatedRegionLabel(city, machine.regionCountry, machine.region);
}

// Starts a watch, replacing one already held for the machine and lifting the dismissal a time-out
// left. The generation is stored so that only a later list can prove the machine gone.
void DedicatedSyncWatcher::watch(std::int64_t machineId, DedicatedSyncGoal goal) {
  entries_.erase(machineId);
  dismissedIds_.erase(machineId);
  const DedicatedState state = options_.notifier->state();
  Entry entry;
  entry.serial = ++serials_;
  entry.goal = goal;
  entry.machinesGen = state.machinesGen;
  entry.startedAtMs = nowMs();
  entries_.emplace(machineId, std::move(entry));
  const DedicatedMachine* machine = state.machine(machineId);
  // Kept apart from the entry, because the machine may have left the list by the time its outcome
  // is announced.
  if (machine != nullptr) labels_[machineId] = regionLabel(*machine, state);
  // 30 minutes is assumed for a machine not yet listed; `evaluate` sets the timer again once the
  // list gives another budget.
  armTimeout(machineId, machine != nullptr ? machine->provisioningBudgetMinutes : 30);
  publish();
  updatePolling();
  // The list at hand is not newer than the watch: a machine missing from it is not gone.
  evaluate(machineId, state, false);
}

// Holds one watch against a list. A listed machine is judged by its status in either case, a
// missing one only when `newer` is set.
void DedicatedSyncWatcher::evaluate(std::int64_t id, const DedicatedState& state, bool newer) {
  auto it = entries_.find(id);
  const DedicatedMachines* list = state.machines.data();
  if (it == entries_.end() || list == nullptr) return;
  // A copy, since the branches below erase the entry it comes from.
  const DedicatedSyncGoal goal = it->second.goal;
  if (const DedicatedMachine* m = Find(*list, id)) {
    labels_[id] = regionLabel(*m, state);
    if (m->provisioningBudgetMinutes != it->second.budgetMinutes) armTimeout(id, m->provisioningBudgetMinutes);
    switch (goal.kind) {
      case DedicatedSyncGoal::Kind::becomeActive:
        if (m->status == DedicatedStatus::active) {
          achieve(id, DedicatedSyncOutcome::ready);
        } else if (m->status == DedicatedStatus::failed) {
          fail(id, state);
        }
        break;
      case DedicatedSyncGoal::Kind::ipChanged:
        // The change time decides, not the address: with 100 known at the start, 100 keeps waiting
        // and 101 reaches the goal. If no earlier time was known, any time will do. The machine
        // must also be active again.
        if (m->status == DedicatedStatus::active && m->ipChangedAt &&
            (!goal.previousChangedAt || *m->ipChangedAt > *goal.previousChangedAt)) {
          achieve(id, DedicatedSyncOutcome::ipUpdated);
        }
        break;
      case DedicatedSyncGoal::Kind::gone:
      // Both goals wait for the machine to disappear, so one still listed changes nothing.
      case DedicatedSyncGoal::Kind::awaitReclaim: break;
    }
    return;
  }
  if (!newer) return;
  switch (goal.kind) {
    case DedicatedSyncGoal::Kind::becomeActive: {
      // Gone before it ever ran: the panel refunded it.
      auto label = labels_.find(id);
      const std::string text = label != labels_.end() ? label->second : std::string();
      entries_.erase(id);
      publish();
      updatePolling();
      notify(DedicatedSyncOutcome::failed, text);
      refreshBalance();
      break;
    }
    // A machine that vanishes during an address change is dropped without a notice.
    case DedicatedSyncGoal::Kind::ipChanged:
      entries_.erase(id);
      publish();
      updatePolling();
      break;
    case DedicatedSyncGoal::Kind::gone: achieve(id, DedicatedSyncOutcome::removed); break;
    case DedicatedSyncGoal::Kind::awaitReclaim:
      entries_.erase(id);
      publish();
      updatePolling();
      refreshBalance();
      break;
  }
}

// Swaps the watch for an awaitReclaim one. That goal ignores the failed status, so later lists
// still showing it do not announce the failure again.
void DedicatedSyncWatcher::fail(std::int64_t id, const DedicatedState& state) {
  auto label = labels_.find(id);
  const std::string text = label != labels_.end() ? label->second : std::string();
  Entry entry;
  entry.serial = ++serials_;
  entry.goal = DedicatedSyncGoal::awaitReclaim();
  entry.machinesGen = state.machinesGen;
  entry.startedAtMs = nowMs();
  entries_.erase(id);
  entries_.emplace(id, std::move(entry));
  publish();
  updatePolling();
  notify(DedicatedSyncOutcome::failed, text);
  refreshBalance();
}

// Ends the watch and passes the outcome to a subscription job, at most one per machine. The notice
// waits until the refresh has succeeded.
void DedicatedSyncWatcher::achieve(std::int64_t id, DedicatedSyncOutcome outcome) {
  auto label = labels_.find(id);
  const std::string text = label != labels_.end() ? label->second : std::string();
  entries_.erase(id);
  publish();
  updatePolling();
  auto job = jobs_.find(id);
  if (job != jobs_.end()) {
    // The running job announces the newest outcome.
    job->second.outcome = outcome;
    job->second.label = text;
    return;
  }
  Job fresh;
  fresh.serial = ++serials_;
  fresh.outcome = outcome;
  fresh.label = text;
  const std::uint64_t serial = fresh.serial;
  jobs_.emplace(id, std::move(fresh));
  common::runDetached(runJob(id, serial, 0), "dedicated subscription update");
}

// Makes one attempt. Attempts 0, 1 and 2 are followed by waits of 30, 60 and 120 seconds when they
// fail; attempt 3 is the last, after which the failure is stored, published and announced.
QCoro::Task<void> DedicatedSyncWatcher::runJob(std::int64_t id, std::uint64_t serial, int attempt) {
  QPointer<DedicatedSyncWatcher> self(this);
  const std::uint64_t epoch = epoch_;
  // Asked after each suspension: meanwhile the watcher may have been destroyed or cleared, or the
  // job replaced.
  auto current = [self, epoch, id, serial] {
    if (!self || epoch != self->epoch_) return false;
    auto j = self->jobs_.find(id);
    return j != self->jobs_.end() && j->second.serial == serial;
  };
  // A retry starts inside the callback of a timer the job owns. Yielding lets that callback return
  // before the job can be erased.
  co_await common::nextTurn();
  if (!current()) co_return;
  bool ok = false;
  try {
    // The local pointer keeps the refresher alive during the wait, even if the watcher and its
    // options go away.
    std::shared_ptr<DedicatedSubscriptionRefresher> refresher = options_.refresher;
    if (refresher) ok = co_await refresher->refresh();
  } catch (...) {
    ok = false;
  }
  if (!current()) co_return;
  auto j = jobs_.find(id);
  if (ok) {
    // Read after the refresh, so an outcome that `achieve` stored in the meantime is the one
    // announced.
    const DedicatedSyncOutcome outcome = j->second.outcome;
    const std::string label = j->second.label;
    jobs_.erase(j);
    notify(outcome, label);
    // One successful refresh also settles the failures held for other machines.
    flushFailures();
    co_return;
  }
  if (attempt < 3) {
    j->second.timer = clock().startTimer(kRetryWaits[static_cast<std::size_t>(attempt)], [current, self, id, serial, attempt] {
      if (!current()) return;
      common::runDetached(self->runJob(id, serial, attempt + 1), "dedicated subscription update");
    });
    co_return;
  }
  DedicatedSyncFailure failure{j->second.outcome, j->second.label};
  jobs_.erase(j);
  // Holds one failure per machine; a newer one takes the place of the old.
  auto held = std::find_if(failures_.begin(), failures_.end(), [id](const auto& f) { return f.first == id; });
  if (held != failures_.end()) {
    held->second = failure;
  } else {
    failures_.emplace_back(id, failure);
  }
  publish();
  notify(DedicatedSyncOutcome::subscriptionFailed, {});
}

void DedicatedSyncWatcher::flushFailures() {
  if (failures_.empty()) return;
  // Emptied and published before the notices go out, so a handler that calls back in does not find
  // the same failures again.
  auto held = std::move(failures_);
  failures_.clear();
  publish();
  for (const auto& [id, failure] : held) notify(failure.outcome, failure.regionLabel);
}

// Makes a single attempt for all held failures. Success announces each of them; otherwise they
// stay and the failed update is announced again.
QCoro::Task<void> DedicatedSyncWatcher::retryFailedSync() {
  if (failures_.empty()) co_return;
  QPointer<DedicatedSyncWatcher> self(this);
  const std::uint64_t epoch = epoch_;
  bool ok = false;
  try {
    std::shared_ptr<DedicatedSubscriptionRefresher> refresher = options_.refresher;
    if (refresher) ok = co_await refresher->refresh();
  } catch (...) {
    ok = false;
  }
  // `self` comes first, because reading `epoch_` needs a living object.
  if (!self || epoch != epoch_) co_return;
  if (ok) {
    flushFailures();
  } else {
    notify(DedicatedSyncOutcome::subscriptionFailed, {});
  }
}

// Waits for a machine whose id the caller cannot know yet: the first one listed that is neither in
// `knownIds` nor claimed is taken for it.
void DedicatedSyncWatcher::watchForNewMachine(std::set<std::int64_t> knownIds) {
  const DedicatedState state = options_.notifier->state();
  Expectation e;
  e.serial = ++serials_;
  e.knownIds = std::move(knownIds);
  // One below the present generation, so the list at hand qualifies too: generation 5 gives 4, and
  // 4 < 5 lets the call below match at once.
  e.minGen = state.machinesGen - 1;
  QPointer<DedicatedSyncWatcher> self(this);
  const std::uint64_t epoch = epoch_, serial = e.serial;
  e.timer = clock().startTimer(kExpectationTime, [self, epoch, serial] {
    if (!self || epoch != self->epoch_) return;
    auto& list = self->expectations_;
    auto it = std::find_if(list.begin(), list.end(), [serial](const Expectation& x) { return x.serial == serial; });
    if (it == list.end()) return;
    std::unique_ptr<common::Timer> firing = std::move(it->timer);
    list.erase(it);
    self->publish();
    self->updatePolling();
  });
  expectations_.push_back(std::move(e));
  if (state.machines.data() != nullptr) matchExpectations(state);
  publish();
  updatePolling();
}

// Gives each machine to one expectation at most. Two expectations with the same known ids
// therefore take two different machines, in list order.
void DedicatedSyncWatcher::matchExpectations(const DedicatedState& state) {
  const DedicatedMachines* list = state.machines.data();
  if (list == nullptr) return;
  bool matched = false;
  // The index moves only when nothing matched, as erasing shifts the next expectation into place
  // i.
  for (std::size_t i = 0; i < expectations_.size();) {
    Expectation& e = expectations_[i];
    const DedicatedMachine* found = nullptr;
    if (e.minGen < state.machinesGen) {
      for (const DedicatedMachine& m : *list) {
        if (e.knownIds.count(m.id) == 0 && claimedIds_.count(m.id) == 0) {
          found = &m;
          break;
        }
      }
    }
    if (found == nullptr) {
      ++i;
      continue;
    }
    const std::int64_t id = found->id;
    expectations_.erase(expectations_.begin() + static_cast<std::ptrdiff_t>(i));
    claimedIds_.insert(id);
    matched = true;
    // A machine already watched keeps its goal and its running time-out.
    if (entries_.count(id) == 0) watch(id, DedicatedSyncGoal::becomeActive());
  }
  if (matched) {
    publish();
    updatePolling();
  }
}

// Takes up unfinished machines that have no watch. Dismissed ones are passed over, or a timed-out
// machine would return with the next list. One already failed is only awaited, without a notice.
void DedicatedSyncWatcher::adopt(const DedicatedMachines& machines) {
  for (const DedicatedMachine& m : machines) {
    if (entries_.count(m.id) > 0 || dismissedIds_.count(m.id) > 0) continue;
    if (m.status == DedicatedStatus::pending || m.status == DedicatedStatus::provisioning) {
      watch(m.id, DedicatedSyncGoal::becomeActive());
    } else if (m.status == DedicatedStatus::failed) {
      watch(m.id, DedicatedSyncGoal::awaitReclaim());
    }
  }
}

// Adopts whether or not the watcher is started, unlike the path through `onNotifierChanged`.
void DedicatedSyncWatcher::watchProvisioning(const DedicatedMachines& machines) {
  // A copy: watching may store a new state in the notifier's holder of the list.
  const DedicatedMachines list = machines;
  adopt(list);
}

void DedicatedSyncWatcher::onNotifierChanged() {
  const DedicatedState state = options_.notifier->state();
  // Other state changes leave the generation as it is and are ignored.
  if (state.machinesGen == lastGen_) return;
  lastGen_ = state.machinesGen;
  const DedicatedMachines* list = state.machines.data();
  if (list == nullptr) return;
  // Evaluating erases and replaces entries, so the ids are collected first and each is looked up
  // again.
  std::vector<std::int64_t> ids;
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  for (std::int64_t id : ids) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    // A watch begun at generation 5 takes a missing machine for gone from generation 6 on.
    evaluate(id, state, it->second.machinesGen < state.machinesGen);
  }
  matchExpectations(state);
  if (started_) adopt(*list);
}

void DedicatedSyncWatcher::start() {
  started_ = true;
  updatePolling();
}

// Ends polling and adoption only; watches, their timers and running jobs go on.
void DedicatedSyncWatcher::stop() {
  started_ = false;
  updatePolling();
}

// Swallows the handler's exceptions, so a failing notice cannot cut short the bookkeeping or a
// running job.
void DedicatedSyncWatcher::notify(DedicatedSyncOutcome outcome, const std::string& label) {
  if (!options_.notice) return;
  try {
    options_.notice(outcome, label);
  } catch (...) {
  }
}

void DedicatedSyncWatcher::refreshBalance() {
  if (!options_.refreshBalance) return;
  try {
    options_.refreshBalance();
  } catch (...) {
  }
}

void DedicatedSyncWatcher::clear() {
  // Raised so that suspended jobs find themselves stale at their next check. Nothing is emitted
  // here, because the destructor runs this too; `reset` adds the signal.
  ++epoch_;
  entries_.clear();
  expectations_.clear();
  claimedIds_.clear();
  dismissedIds_.clear();
  labels_.clear();
  jobs_.clear();
  failures_.clear();
  if (pollRelease_) std::exchange(pollRelease_, nullptr)();
  pollInterval_.reset();
}

void DedicatedSyncWatcher::reset() {
  clear();
  publish();
}

}  // namespace zup::pannel::dedicated

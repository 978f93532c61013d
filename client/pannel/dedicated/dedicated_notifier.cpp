/*
 * Holds the state of the dedicated screens and refreshes it from the panel, on request or by a
 * poll timer. Each load works on a copy of the state and publishes it through setState, which
 * emits the change signal. Since loads are coroutines, they check after a wait that the object
 * still exists and that `epoch_` is unchanged, so answers for a session that reset() has ended are
 * dropped. `fetchSeq_` orders the machine loads among themselves, and `armCount_` does the same
 * for poll timers.
 */
#include "client/pannel/dedicated/dedicated_notifier.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <QPointer>

#include "client/common/detached.h"
#include "client/pannel/panel_errors.h"

namespace zup::pannel::dedicated {

using std::chrono::milliseconds;

// The pointer leads into the shared list and is valid only while some state still holds that list,
// so copy the machine before a wait or a setState.
const DedicatedMachine* DedicatedState::machine(std::int64_t id) const {
  if (const DedicatedMachines* list = machines.data()) {
    for (const DedicatedMachine& m : *list) {
      if (m.id == id) return &m;
    }
  }
  return nullptr;
}

DedicatedNotifier::DedicatedNotifier(DedicatedNotifierOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

DedicatedNotifier::~DedicatedNotifier() {
  ++epoch_;
  pollTimer_.reset();
  pollRequests_.clear();
}

common::Clock& DedicatedNotifier::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

// The new state is in place before the signal, so slots that read state() see it.
void DedicatedNotifier::setState(DedicatedState state) {
  state_ = std::move(state);
  emit stateChanged();
}

QCoro::Task<bool> DedicatedNotifier::refreshCatalog() {
  QPointer<DedicatedNotifier> self(this);
  const std::uint64_t epoch = epoch_;
  std::optional<std::string> token = co_await options_.token();
  // `self` is tested before `epoch_`, because reading a member after the object is gone would
  // touch freed memory. The later checks keep the same order.
  if (!self || !token || epoch != epoch_) co_return false;
  try {
    DedicatedCatalog catalog = co_await options_.service->offers(*token);
    if (!self || epoch != epoch_) co_return false;
    DedicatedState next = state_;
    next.catalog = {DedicatedValue<DedicatedCatalog>::Phase::data,
                    std::make_shared<const DedicatedCatalog>(std::move(catalog)), nullptr};
    setState(std::move(next));
    co_return true;
  } catch (...) {
    if (!self || epoch != epoch_) co_return false;
    // A failed refresh shows an error only when there is nothing to show; a catalog loaded earlier
    // stays.
    if (!state_.catalog.data()) {
      DedicatedState next = state_;
      next.catalog = {DedicatedValue<DedicatedCatalog>::Phase::error, nullptr, std::current_exception()};
      setState(std::move(next));
    }
  }
  co_return false;
}

// Callers that arrive during a load share its result. A forced call starts a new load and takes
// over `inFlight_`; the older load then finds its sequence number outdated and drops its list.
QCoro::Task<bool> DedicatedNotifier::refreshMachines(bool force) {
  if (!force && inFlight_) {
    // Copied because `inFlight_` may be reset or replaced during the wait.
    common::Future<bool> joined = *inFlight_;
    co_return co_await joined;
  }
  auto done = std::make_shared<common::Completer<bool>>();
  common::Future<bool> future = done->future();
  const std::uint64_t id = ++inFlightId_;
  // Set before the load starts: a load that ends without suspending must find it here to clear it.
  inFlight_ = future;
  // Everything is passed as a parameter, not captured: the lambda object is gone at the end of the
  // statement that starts it, while parameters live in the coroutine's frame.
  auto run = [](QPointer<DedicatedNotifier> self, std::shared_ptr<common::Completer<bool>> done,
                std::uint64_t id) -> QCoro::Task<void> {
    bool result = true;
    try {
      result = co_await self->loadMachines();
    } catch (...) {
      result = false;
    }
    // Only the newest load clears the slot; an older one ending late would otherwise remove its
    // successor's future.
    if (self && self->inFlightId_ == id) self->inFlight_.reset();
    done->complete(result);
  };
  common::runDetached(run(QPointer<DedicatedNotifier>(this), done, id), "dedicated machines");
  co_return co_await future;
}

QCoro::Task<bool> DedicatedNotifier::loadMachines() {
  QPointer<DedicatedNotifier> self(this);
  const std::uint64_t epoch = epoch_;
  const std::uint64_t seq = ++fetchSeq_;
  std::optional<std::string> token = co_await options_.token();
  if (!self || epoch != epoch_) co_return true;
  if (!token) co_return false;
  try {
    DedicatedMachines list = co_await options_.service->machines(*token);
    // A superseded load reports true, as it is no failure and must not slow down the polling.
    if (!self || epoch != epoch_ || seq != fetchSeq_) co_return true;
    // Keeps local edits from being undone by a list requested before them. An edit made while load
    // 5 runs is stored with 5: load 5 answers, 5 < 5 is false, and the edit is laid over the list.
    // Load 6 then finds 5 < 6 and discards the edit in favour of the panel's data.
    for (auto it = localChanges_.begin(); it != localChanges_.end();) {
      if (it->second.seq < seq) {
        it = localChanges_.erase(it);  // this list was asked for after the change
        continue;
      }
      for (DedicatedMachine& m : list)
        if (m.id == it->first) m = it->second.machine;
      ++it;
    }
    DedicatedState next = state_;
    next.machines = {DedicatedValue<DedicatedMachines>::Phase::data,
                     std::make_shared<const DedicatedMachines>(std::move(list)), nullptr};
    // The generation rises only for a list that was loaded.
    next.machinesGen = ++machinesCounter_;
    setState(std::move(next));
    co_return true;
  } catch (...) {
    if (!self || epoch != epoch_ || seq != fetchSeq_) co_return true;
    if (!state_.machines.data()) {
      DedicatedState next = state_;
      next.machines = {DedicatedValue<DedicatedMachines>::Phase::error, nullptr, std::current_exception()};
      setState(std::move(next));
    }
  }
  co_return false;
}

// Failures are swallowed and leave the earlier pending orders in place.
QCoro::Task<void> DedicatedNotifier::refreshPendingOrders() {
  QPointer<DedicatedNotifier> self(this);
  const std::uint64_t epoch = epoch_;
  try {
    std::optional<std::string> token = co_await options_.token();
    if (!self || !token || epoch != epoch_ || !options_.orders) co_return;
    std::vector<Order> all = co_await options_.orders(*token);
    if (!self || epoch != epoch_) co_return;
    std::vector<Order> pending;
    for (Order& o : all) {
      if (isPendingDedicatedOrder(o)) pending.push_back(std::move(o));
    }
    DedicatedState next = state_;
    next.pendingOrders = std::make_shared<const std::vector<Order>>(std::move(pending));
    setState(std::move(next));
  } catch (...) {
  }
}

QCoro::Task<void> DedicatedNotifier::refreshAll() {
  // QCoro tasks start when called, so all three loads are under way before the first is awaited.
  auto catalog = refreshCatalog();
  auto machines = refreshMachines();
  auto orders = refreshPendingOrders();
  co_await catalog;
  co_await machines;
  co_await orders;
}

// The returned function ends this request. The flag is shared by its copies, so a repeated release
// does nothing, and ids are not reused, so a release kept from before a reset() cannot end a newer
// request.
std::function<void()> DedicatedNotifier::requestPolling(milliseconds interval) {
  const std::uint64_t id = nextRequestId_++;
  pollRequests_[id] = interval;
  reschedule();
  QPointer<DedicatedNotifier> self(this);
  auto released = std::make_shared<bool>(false);
  return [self, id, released] {
    if (*released) return;
    *released = true;
    if (self && self->pollRequests_.erase(id) > 0) self->reschedule();
  };
}

// The shortest requested interval wins; without requests there is none and polling stops.
std::optional<milliseconds> DedicatedNotifier::baseInterval() const {
  std::optional<milliseconds> base;
  for (const auto& [id, interval] : pollRequests_) {
    if (!base || interval < *base) base = interval;
  }
  return base;
}

// Raising `armCount_` also invalidates a tick that is still waiting for its load, even when no new
// timer is set. Starting again from the base interval ends any back-off.
void DedicatedNotifier::reschedule() {
  pollTimer_.reset();
  ++armCount_;
  currentInterval_ = baseInterval();
  if (currentInterval_) arm(*currentInterval_);
}

void DedicatedNotifier::arm(milliseconds delay) {
  QPointer<DedicatedNotifier> self(this);
  const std::uint64_t epoch = epoch_;
  const std::uint64_t armed = ++armCount_;
  pollTimer_ = clock().startTimer(delay, [self, epoch, armed] {
    if (!self) return;
    self->pollTimer_.reset();
    common::runDetached(self->tick(epoch, armed), "dedicated poll");
  });
}

QCoro::Task<void> DedicatedNotifier::tick(std::uint64_t epoch, std::uint64_t armed) {
  QPointer<DedicatedNotifier> self(this);
  if (epoch != epoch_) co_return;
  bool foreground = true;
  if (options_.foreground) {
    try {
      foreground = co_await options_.foreground();
    } catch (...) {
      // If the foreground check itself fails, polling goes on as in the foreground.
      foreground = true;
    }
    if (!self || epoch != epoch_) co_return;
  }
  // In the background nothing is loaded and the tick counts as a success.
  bool ok = true;
  if (foreground) {
    ok = co_await refreshMachines();
    if (!self) co_return;
  }
  // A sign-out, or a change of the requests that set another timer meanwhile, wins.
  if (epoch != epoch_ || armed != armCount_) co_return;
  const std::optional<milliseconds> base = baseInterval();
  if (!base) co_return;
  milliseconds next = *base;
  // Doubles the interval after a failure, up to 60 s or the base if that is longer. A base of 10 s
  // gives 20, 40, 60 and 60 s, and returns to 10 s after a success; a base of 90 s stays at 90 s.
  if (!ok) next = std::min(2 * currentInterval_.value_or(*base), std::max(*base, milliseconds(std::chrono::seconds(60))));
  currentInterval_ = next;
  arm(next);
}

// The transform must keep the id, since replaceMachine finds the entry by it.
void DedicatedNotifier::updateMachine(std::int64_t id,
                                      const std::function<DedicatedMachine(const DedicatedMachine&)>& transform) {
  const DedicatedMachine* current = state_.machine(id);
  if (current == nullptr) return;
  replaceMachine(transform(*current));
}

void DedicatedNotifier::replaceMachine(const DedicatedMachine& machine) {
  const DedicatedMachines* list = state_.machines.data();
  if (list == nullptr) return;
  auto it = std::find_if(list->begin(), list->end(), [&](const DedicatedMachine& m) { return m.id == machine.id; });
  if (it == list->end()) return;
  // Published lists are shared and constant, so the edit goes into a copy and holders of the old
  // list see no change.
  auto copy = std::make_shared<DedicatedMachines>(*list);
  (*copy)[static_cast<std::size_t>(it - list->begin())] = machine;
  localChanges_[machine.id] = {machine, fetchSeq_};
  DedicatedState next = state_;
  // Stored as data; the generation stays, so the watcher does not take it for a new list.
  next.machines = {DedicatedValue<DedicatedMachines>::Phase::data, std::move(copy), nullptr};
  setState(std::move(next));
}

// Drops the session's data, polling requests and pending edits. Raising `epoch_` and `inFlightId_`
// keeps loads still under way from writing into the new state or clearing a newer `inFlight_`.
void DedicatedNotifier::reset() {
  ++epoch_;
  inFlight_.reset();
  ++inFlightId_;
  pollTimer_.reset();
  ++armCount_;
  pollRequests_.clear();
  localChanges_.clear();
  currentInterval_.reset();
  DedicatedState fresh;
  // The counter carries on instead of restarting, so a list loaded later never repeats an earlier
  // generation.
  fresh.machinesGen = machinesCounter_;
  setState(std::move(fresh));
}

// True when the order may have been created although no clear answer came back. Other statuses,
// such as 400, count as a definite refusal, and a null error gives false.
bool isUncertainOrderError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return e.statusCode() == 408 || e.statusCode() >= 500;
  } catch (const PanelTimeoutError&) {
    return true;
  } catch (const PanelNetworkError&) {
    return true;
  } catch (const PanelCancelledError&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::vector<Order> justCreatedDedicatedOrders(const std::vector<Order>& after, std::int64_t priceCents,
                                              const std::vector<Order>& before, const std::string& planName,
                                              std::int64_t since) {
  std::set<std::string> known;
  for (const Order& o : before) {
    if (o.tradeNo) known.insert(*o.tradeNo);
  }
  std::vector<Order> out;
  for (const Order& o : after) {
    if (!o.hasTradeNo() || !isPendingDedicatedOrder(o) || known.count(*o.tradeNo) > 0) continue;
    // Allows the order's time to lie slightly before `since`: with 1000, an order at 998 passes
    // and one at 997 does not.
    if (!o.createdAt || *o.createdAt < since - 2) continue;
    // llround has no defined result for values outside its range, so NaN, infinities and huge
    // amounts are ruled out before it is called.
    if (!o.totalAmount || !std::isfinite(*o.totalAmount) || std::fabs(*o.totalAmount) > 9.0e18 ||
        std::llround(*o.totalAmount) != priceCents) {
      continue;
    }
    if (!o.plan || o.plan->name != planName) continue;
    out.push_back(o);
  }
  return out;
}

}  // namespace zup::pannel::dedicated

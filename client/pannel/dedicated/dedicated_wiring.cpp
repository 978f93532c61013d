/*
 * Builds the process's dedicated-machine parts once and hands them out through free functions.
 * Get() copies the configured options and chains the parts: the service feeds the notifier, the
 * notifier feeds the watcher, and the access adapter points at both. Configured(), Opener() and
 * Instance() hold the shared state as function statics. Configuration must come before the first
 * use that is to yield parts, while the machine page's opener may be installed or replaced at any
 * time. Stopping and resetting go through Instance(), so they never build anything.
 */
#include "client/pannel/dedicated/dedicated_wiring.h"

#include <memory>
#include <utility>

#include <QString>
#include <QStringList>

#include "client/common/detached.h"
#include "client/l10n/l10n.h"
#include "client/pannel/order/order_service.h"
#include "client/prefs/preferences.h"
#include "client/state/global_state.h"

namespace zup::pannel::dedicated {
namespace dedicated_wiring_detail {

// The watcher and the access adapter hold plain pointers into the notifier and watcher owned here.
// Nothing in this code deletes the struct, which keeps those pointers valid for late callbacks and
// suspended coroutines.
struct Process {
  DedicatedProcessOptions options;
  std::unique_ptr<DedicatedNotifier> notifier;
  std::unique_ptr<DedicatedSyncWatcher> watcher;
  std::unique_ptr<DedicatedAccessAdapter> access;
  std::function<void(std::int64_t)> opener;
};

// Empty until configured. Get() copies the value once, so configuring again after the parts exist
// does not change them.
std::optional<DedicatedProcessOptions>& Configured() {
  static std::optional<DedicatedProcessOptions> options;
  return options;
}

std::function<void(std::int64_t)>& Opener() {
  static std::function<void(std::int64_t)> opener;
  return opener;
}

// The notice of an outcome through the global state's notice, in the current language.
void ShowNotice(DedicatedSyncOutcome outcome, const std::string& label) {
  // Three outcomes pass the machine's label as the text's argument; for the others the list stays
  // empty and the label is ignored.
  QStringList args;
  if (outcome == DedicatedSyncOutcome::ready || outcome == DedicatedSyncOutcome::ipUpdated ||
      outcome == DedicatedSyncOutcome::failed) {
    args.push_back(QString::fromStdString(label));
  }
  state::GlobalState::instance().showNotifier(l10n::textOfKey(QString::fromLatin1(noticeKey(outcome)), args).toStdString());
}

Process*& Instance() {
  static Process* process = nullptr;
  return process;
}

// Returns the one set of parts, building it on the first call after configuration. An unconfigured
// call returns null without remembering that, so a later call can still succeed.
Process* Get() {
  Process*& process = Instance();
  if (process != nullptr) return process;
  if (!Configured()) return nullptr;
  auto* p = new Process();
  p->options = *Configured();
  state::GlobalState& global = state::GlobalState::instance();
  // HttpService() takes the process's panel context, which throws std::logic_error when it is not
  // configured. The panel must therefore be configured before the first call that builds the
  // parts.
  auto service = std::make_shared<DedicatedService>(
      HttpService(), [&global] { return global.ua(); },
      [&global] {
        // Read at each call, so a changed language setting takes effect without rebuilding the
        // service. Without a config the choice is left to dedicatedLocaleFor with no setting.
        std::optional<std::string> setting;
        if (global.hasConfig()) setting = global.config().appSetting().locale();
        return dedicatedLocaleFor(setting);
      });
  DedicatedNotifierOptions n;
  n.service = service;
  // The session's token when it is not empty, else the stored one when that is not empty.
  n.token = [&global]() -> QCoro::Task<std::optional<std::string>> {
    std::optional<std::string> memory = global.accessToken();
    if (memory && !memory->empty()) co_return memory;
    std::optional<std::string> stored =
        co_await prefs::Preferences::instance().getStringByKey(prefs::keys::accessToken);
    if (stored && !stored->empty()) co_return stored;
    co_return std::nullopt;
  };
  n.foreground = p->options.foreground;
  n.orders = [](std::string token) -> QCoro::Task<std::vector<Order>> {
    // The order service lives in this coroutine's frame, so it outlasts the awaited fetch.
    OrderService orders{HttpService()};
    co_return co_await orders.fetchUserOrders(std::move(token));
  };
  p->notifier = std::make_unique<DedicatedNotifier>(std::move(n));
  DedicatedSyncOptions s;
  s.notifier = p->notifier.get();
  s.notice = [](DedicatedSyncOutcome outcome, const std::string& label) { ShowNotice(outcome, label); };
  // The getter is kept instead of its result because the notifier may not exist yet when the parts
  // are made. With no getter or no notifier the balance refresh is skipped.
  s.refreshBalance = [info = p->options.userInfo] {
    if (UserInfoNotifier* notifier = info ? info() : nullptr) {
      common::runDetached(notifier->fetchUserInfo(), "dedicated balance");
    }
  };
  s.refresher = std::make_shared<AppSubscriptionRefresher>(
      p->options.subscription, [&global] { return global.panelBaseUrl; }, p->options.profiles);
  p->watcher = std::make_unique<DedicatedSyncWatcher>(std::move(s));
  p->access = std::make_unique<DedicatedAccessAdapter>(p->notifier.get(), p->watcher.get(), openDedicatedMachinePage);
  // Stored last, so Instance() stays null until each part is in place and a stop or reset cannot
  // meet a half-built set.
  process = p;
  return process;
}

// The order screens' access, taken before the panel is set up: it makes the process's parts
// at its first use.
class LazyAccess : public DedicatedAccess {
 public:
  // No value here also covers the time before configuration, not just what the adapter itself
  // reports.
  std::optional<std::vector<DedicatedMachine>> machines() const override {
    DedicatedAccess* a = Real();
    return a != nullptr ? a->machines() : std::nullopt;
  }
  std::optional<DedicatedMachine> machine(std::int64_t id) const override {
    DedicatedAccess* a = Real();
    return a != nullptr ? a->machine(id) : std::nullopt;
  }
  QCoro::Task<bool> refreshMachines(bool force) override {
    DedicatedAccess* a = Real();
    if (a == nullptr) co_return false;
    co_return co_await a->refreshMachines(force);
  }
  void watch(std::int64_t machineId) override {
    if (DedicatedAccess* a = Real()) a->watch(machineId);
  }
  void watchProvisioning(std::vector<DedicatedMachine> machines) override {
    if (DedicatedAccess* a = Real()) a->watchProvisioning(std::move(machines));
  }
  void watchForNewMachine(std::set<std::int64_t> knownIds) override {
    if (DedicatedAccess* a = Real()) a->watchForNewMachine(std::move(knownIds));
  }
  void openMachinePage(std::int64_t machineId) override {
    if (DedicatedAccess* a = Real()) a->openMachinePage(machineId);
  }

 private:
  // Looked up again on each call rather than cached, so an access object taken before
  // configuration starts working once the options are there.
  static DedicatedAccess* Real() {
    Process* p = Get();
    return p != nullptr ? p->access.get() : nullptr;
  }
};

}  // namespace dedicated_wiring_detail

void configureProcessDedicated(DedicatedProcessOptions options) { dedicated_wiring_detail::Configured() = std::move(options); }

DedicatedNotifier* processDedicatedNotifier() {
  auto* p = dedicated_wiring_detail::Get();
  return p != nullptr ? p->notifier.get() : nullptr;
}

DedicatedSyncWatcher* processDedicatedSync() {
  auto* p = dedicated_wiring_detail::Get();
  return p != nullptr ? p->watcher.get() : nullptr;
}

DedicatedAccess* processDedicatedAccess() {
  static dedicated_wiring_detail::LazyAccess access;
  return &access;
}

void setDedicatedMachinePageOpener(std::function<void(std::int64_t)> opener) {
  dedicated_wiring_detail::Opener() = std::move(opener);
}

void openDedicatedMachinePage(std::int64_t machineId) {
  // Looks up the opener at call time. The access adapter is given this function rather than the
  // opener itself, so a page installed later is still reached.
  if (dedicated_wiring_detail::Opener()) dedicated_wiring_detail::Opener()(machineId);
}

void startProcessDedicatedSync() {
  if (DedicatedSyncWatcher* w = processDedicatedSync()) w->start();
}

// The stop and the resets find nothing to do before the first sign-in made the parts.
void stopProcessDedicatedSync() {
  if (auto* p = dedicated_wiring_detail::Instance()) p->watcher->stop();
}

// Building both parts is allowed here, unlike in the stop and reset steps. Without configuration
// it ends with nothing done.
QCoro::Task<void> resumeProcessDedicatedWatch(std::function<bool()> signedIn) {
  DedicatedNotifier* n = processDedicatedNotifier();
  DedicatedSyncWatcher* w = processDedicatedSync();
  if (n == nullptr || w == nullptr) co_return;
  co_await resumeDedicatedWatch(*n, *w, std::move(signedIn));
}

void resetProcessDedicatedNotifier() {
  if (auto* p = dedicated_wiring_detail::Instance()) p->notifier->reset();
}

void resetProcessDedicatedSync() {
  if (auto* p = dedicated_wiring_detail::Instance()) p->watcher->reset();
}

}  // namespace zup::pannel::dedicated

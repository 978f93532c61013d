// The dedicated machines of the running client: one service, notifier and sync watcher for
// the process, over the process's panel context, the global state's token, user agent,
// language setting and notice, and the support chat's foreground test. Configured by the
// shell; made on first use and kept to the end of the process. Also the order screens'
// access to them and the root's sign-in and sign-out steps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/pannel/account/account_services.h"
#include "client/pannel/dedicated/dedicated_notifier.h"
#include "client/pannel/dedicated/dedicated_sync.h"
#include "client/pannel/order/order_environment.h"

namespace zup::pannel::dedicated {

struct DedicatedProcessOptions {
  std::function<QCoro::Task<bool>()> foreground;
  // The account's notifiers, which the shell makes after the screens.
  std::function<UserInfoNotifier*()> userInfo;
  std::function<UserSubscribeNotifier*()> subscription;
  // The controller's profile operations, none while there is no controller.
  std::function<std::optional<SubscriptionProfileOps>()> profiles;
};

void configureProcessDedicated(DedicatedProcessOptions options);
// None before configureProcessDedicated.
DedicatedNotifier* processDedicatedNotifier();
DedicatedSyncWatcher* processDedicatedSync();
// Usable at once; the parts are made at its first call.
DedicatedAccess* processDedicatedAccess();
// The machine page's opener, installed by the machine page; until then nothing opens.
void setDedicatedMachinePageOpener(std::function<void(std::int64_t machineId)> opener);
// Through the installed opener; nothing without one.
void openDedicatedMachinePage(std::int64_t machineId);

// The notifier and watcher over given parts, as DedicatedAccess (the payment follow-up's).
class DedicatedAccessAdapter : public DedicatedAccess {
 public:
  DedicatedAccessAdapter(DedicatedNotifier* notifier, DedicatedSyncWatcher* watcher,
                         std::function<void(std::int64_t)> openPage)
      : notifier_(notifier), watcher_(watcher), openPage_(std::move(openPage)) {}
  std::optional<std::vector<DedicatedMachine>> machines() const override;
  std::optional<DedicatedMachine> machine(std::int64_t id) const override;
  QCoro::Task<bool> refreshMachines(bool force) override;
  void watch(std::int64_t machineId) override;
  void watchProvisioning(std::vector<DedicatedMachine> machines) override;
  void watchForNewMachine(std::set<std::int64_t> knownIds) override;
  void openMachinePage(std::int64_t machineId) override;

 private:
  DedicatedNotifier* notifier_;
  DedicatedSyncWatcher* watcher_;
  std::function<void(std::int64_t)> openPage_;
};

// The root's steps: at sign-in the watcher starts, the list is loaded and the machines in
// transition are adopted while the user is still signed in; at sign-out it stops.
void startProcessDedicatedSync();
void stopProcessDedicatedSync();
QCoro::Task<void> resumeProcessDedicatedWatch(std::function<bool()> signedIn);
QCoro::Task<void> resumeDedicatedWatch(DedicatedNotifier& notifier, DedicatedSyncWatcher& watcher,
                                       std::function<bool()> signedIn);
// The sign-out steps in their order: the notifier's reset, then the watcher's.
void resetProcessDedicatedNotifier();
void resetProcessDedicatedSync();

}  // namespace zup::pannel::dedicated

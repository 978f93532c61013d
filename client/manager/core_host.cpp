/*
 * Carries what the core event listener reports into the running app. Log lines, requests, delays
 * and the core status pass through the container's notifiers, the restart flag is kept in the
 * container's global state, and the other calls here run a hook of the shell. A hook left empty
 * turns its call into a no-op; the check is needed because calling an empty std::function throws.
 */
#include "client/manager/core_host.h"

#include "client/providers/app_notifiers.h"
#include "client/state/global_state.h"

namespace zup::manager {

void RootCoreHost::addLog(const models::Log& log) { container_.notifier(providers::logsProvider)->addLog(log); }

void RootCoreHost::addRequest(const models::TrackerInfo& info) {
  container_.notifier(providers::requestsProvider)->addRequest(info);
}

void RootCoreHost::setDelay(const models::Delay& delay) {
  container_.notifier(providers::delayDataSourceProvider)->setDelay(delay);
}

void RootCoreHost::updateGroupsDebounce() {
  if (hooks_.updateGroupsDebounce) hooks_.updateGroupsDebounce();
}

void RootCoreHost::refreshProvider(const std::string& name) {
  if (hooks_.refreshProvider) hooks_.refreshProvider(name);
}

bool RootCoreHost::isUserRestart() const { return container_.globalState().isCoreRestarting; }

// Resets the same field that isUserRestart reads, so a restart counts as the user's until this
// call.
void RootCoreHost::clearUserRestart() { container_.globalState().isCoreRestarting = false; }

enums::CoreStatus RootCoreHost::coreStatus() const { return container_.read(providers::coreStatusProvider); }

void RootCoreHost::setCoreStatus(enums::CoreStatus status) {
  container_.notifier(providers::coreStatusProvider)->setValue(status);
}

void RootCoreHost::shutdown() {
  if (hooks_.shutdown) hooks_.shutdown();
}

void RootCoreHost::startLog() {
  if (hooks_.startLog) hooks_.startLog();
}

void RootCoreHost::stopLog() {
  if (hooks_.stopLog) hooks_.stopLog();
}

}  // namespace zup::manager

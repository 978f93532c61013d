#pragma once
// The configuration actions: "setupConfig" (parse config.yaml, apply, restore the client's
// selections, refresh the listeners) and "updateConfig" (patch a few general settings), and
// the listener refresh they and "startListener" share.

#include <map>
#include <memory>
#include <string>

#include "core/app/link.h"
#include "core/engine/config/config.h"

namespace engine::app {

awaitable<void> handleSetupConfig(std::string data, ActionResult r);
awaitable<void> handleUpdateConfig(std::string data, ActionResult r);

// Re-creates the listeners from the current configuration while they run. Caller holds
// stateLock.
awaitable<void> updateListeners();

// ForceSet of each named selectable group among proxiesWithProviders.
void patchSelectGroup(const std::map<std::string, std::string>& selected);

// The configuration "setupConfig" applied last; none before.
std::shared_ptr<config::Config> currentConfig();

// The file's bytes: the status failure for a missing file, the read failure, or
// "configuration file %s is empty".
Result<std::string> readConfig(const std::string& path);

}  // namespace engine::app

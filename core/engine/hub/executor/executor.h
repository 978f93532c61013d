#pragma once
// The apply executor: changes the process in one fixed order from a parsed configuration,
// under one lock held for the whole run, and the general settings snapshot the control
// surfaces report back.
//
//   co_await executor::ApplyConfig(cfg, true);   // on the engine loop

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/config/config.h"
#include "core/engine/ntp/ntp/sntp.h"

namespace engine::hub::executor {

// Runs the whole sequence; every failure inside a step is logged, never returned. `force`
// changes nothing today.
awaitable<void> ApplyConfig(std::shared_ptr<const config::Config> cfg, bool force);

// Closes a TUN that is still open, stores the fake-IP pool state, logs the shutdown line.
awaitable<void> Shutdown();

// Writes the general section into the process-wide settings; with `announce` the TCP
// concurrency and routing-mark lines are logged.
void updateGeneral(const config::General& general, bool announce);

// The settings as they are now (ports and TUN as the listener manager holds them).
awaitable<config::General> GetGeneral();
// The snapshot's JSON form, members in their fixed order.
std::string GeneralJSON(const config::General& general);

// The NTP queries' socket: through the proxy or group of that name in the tunnel (looked up
// at each query), or none for a direct socket when the name is empty.
ntp::ntp::DatagramDialer NTPDialer(const std::string& proxy, constant::TunnelPtr tunnel);

// Restores saved group selections from the cache file into the configuration's groups.
void patchSelectGroup(const tunnel::ProxyTable& proxies);

// Told the name of each provider whose initial load of an apply succeeded.
void SetLoadedHook(std::function<void(const std::string& name)> hook);

// Makes the apply's UI updater from the controller settings, makes it the default one and
// waits for its automatic download (the updater step). The REST server's package installs it.
using UiUpdaterMaker = std::function<awaitable<void>(const config::Controller& controller)>;
void SetUiUpdaterMaker(UiUpdaterMaker make);

// Told the name of each step as it begins (tests trace the order with it).
void SetStepObserver(std::function<void(std::string_view step)> observer);

// True while an apply runs.
bool Applying();

// The geo auto-update settings the last apply kept, for the snapshot.
struct UpdaterSettings {
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 0;
};
UpdaterSettings LastUpdaterSettings();

}  // namespace engine::hub::executor

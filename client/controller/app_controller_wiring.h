// The application controller in the running program: its options over the process-wide
// state, core, preferences, paths and helper service, the desktop's actions carried out by
// it, and the start-up hook-ups that need the HTTP overrides (the network detection's IP
// lookup, panel access and the operations heartbeat).
#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/analytics/operations_service.h"
#include "client/controller/app_controller.h"
#include "client/desktop/desktop_layer.h"
#include "client/http/http_overrides.h"

namespace zup::controller {

// Keeps the process's HTTP overrides (the ones just installed) for the downloads and lookups
// below; call once after installing them.
void setProcessHttpOverrides(const http::HttpOverrides& overrides);
// The overrides kept by setProcessHttpOverrides (none before), alive to the end of the process.
const http::HttpOverrides* processHttpOverrides();

// The program's controller over the container; downloads go through the process's HTTP
// overrides, the TUN authorisation through the process's helper service. `base` carries the
// shell's own options (account, texts, window, update steps); the process-wide ones are
// filled in over it.
std::unique_ptr<AppController> makeProcessAppController(providers::Container& container,
                                                        std::shared_ptr<DesktopSeam> desktop,
                                                        AppControllerOptions base = {});

// Points the tray's, hot keys' and deep links' actions at the controller `current` gives
// (none yet: the action set before runs, when there is one): start and stop, the mode, TUN,
// system-proxy and launch-at-login switches, the exit, back or exit, the debounced save and
// the deep link's profile add. `afterChange` runs after a switch or a start or stop.
void useControllerForDesktop(desktop::DesktopActions& actions, std::function<AppController*()> current,
                             std::function<void()> afterChange = {});

// The network detection's IP lookup through the process's HTTP overrides.
void installDetectionLookup();

// Panel access on the global state through the process's HTTP overrides (the account and
// the operations need it); false while there are none.
bool configureProcessPanelAccess();

// The operations heartbeat on the panel's origin, once panel access is configured; none
// while there are no HTTP overrides.
QCoro::Task<std::shared_ptr<analytics::OperationsService>> startPanelOperations();

}  // namespace zup::controller

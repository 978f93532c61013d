#pragma once
// The action table of the client link and the state its handlers share.

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/app/link.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/constant/adapters.h"

namespace engine::app {

// Runs one action and replies through its result record; an unknown method (and "message")
// gets no reply.
awaitable<void> handleAction(Action action);
// Stops the listeners and the engine: the "shutdown" action, and the end of the link, so
// that a TUN's routes and rules go before the process does.
awaitable<void> stopEngine();

// Serialises the actions that read or change the running configuration, the listeners,
// the selections, the connection table and the provider snapshot. Outermost lock.
AsyncMutex& stateLock();
std::atomic<bool>& listenersRunning();

// The default delay-test URL; replaced whole under stateLock.
std::string testURL();
void setTestURL(std::string url);
inline constexpr const char* kDefaultTestURL = "https://www.gstatic.com/generate_204";

// The tunnel's proxies, then every provider's proxies under their own names.
std::map<std::string, constant::ProxyPtr> proxiesWithProviders();

// Installs the delay, request and provider-loaded hooks and the engine's start-up wiring.
void InitCore();

// The text of an action's "data" when it is a JSON string, else the empty text.
std::string DataText(const Action& a);

}  // namespace engine::app

#pragma once
// The packet device a WireGuard device is given, made from a tunnel stack: the stack's
// operations plus an events channel that carries one device-up event per Start.

#include <memory>

#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::adapter::outbound::ipstack {

enum class DeviceEvent { Up };
using DeviceEvents = Channel<DeviceEvent>;

class ipStackWireguardDevice {
 public:
  explicit ipStackWireguardDevice(std::shared_ptr<Stack> s)
      : stack(std::move(s)), events(std::make_shared<DeviceEvents>(1)) {}
  // One device-up event; never waits (a second one while the first is unread is dropped).
  Result<void> Start();
  // Closes the events once, then the stack (its error).
  Result<void> Close();
  std::shared_ptr<DeviceEvents> Events() const { return events; }

  std::shared_ptr<Stack> stack;
  std::shared_ptr<DeviceEvents> events;
  bool closeOnce = false;
};

// Starts the light stack now and wraps it.
Result<std::shared_ptr<ipStackWireguardDevice>> newWireguardDevice(std::shared_ptr<Stack> stack);

}  // namespace engine::adapter::outbound::ipstack

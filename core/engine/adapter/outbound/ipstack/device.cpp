/*
 * Turns a tunnel stack into the packet device of a WireGuard device, using the stack's own full
 * device when it has one.
 */
#include "core/engine/adapter/outbound/ipstack/device.h"

namespace engine::adapter::outbound::ipstack {

Result<void> ipStackWireguardDevice::Start() {
  (void)events->TrySend(DeviceEvent::Up);
  return Ok();
}

Result<void> ipStackWireguardDevice::Close() {
  if (!closeOnce) {
    closeOnce = true;
    events->Close();
  }
  return stack->Close();
}

Result<std::shared_ptr<wireguardDevice>> newWireguardDevice(std::shared_ptr<Stack> stack) {
  if (auto full = stack->AsDevice()) return full;
  // Started here because the wrapper's own Start only posts the up event.
  if (auto r = stack->Start(); !r) return r.error();
  return std::shared_ptr<wireguardDevice>(std::make_shared<ipStackWireguardDevice>(std::move(stack)));
}

}  // namespace engine::adapter::outbound::ipstack

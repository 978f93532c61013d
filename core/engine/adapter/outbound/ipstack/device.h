#pragma once
// The glue that makes a light tunnel stack the packet device of a WireGuard device: the
// stack's operations plus an events channel that carries one device-up event per Start.

#include <memory>

#include "core/engine/adapter/outbound/ipstack/stack.h"

namespace engine::adapter::outbound::ipstack {

class ipStackWireguardDevice final : public wireguardDevice {
 public:
  explicit ipStackWireguardDevice(std::shared_ptr<Stack> s)
      : stack(std::move(s)), events(std::make_shared<DeviceEvents>(1)) {}
  // One device-up event; never waits (a second one while the first is unread is dropped).
  Result<void> Start() override;
  // Closes the events once, then the stack (its error).
  Result<void> Close() override;
  std::shared_ptr<DeviceEvents> Events() const override { return events; }
  size_t BatchSize() const override { return stack->BatchSize(); }
  Result<uint32_t> MTU() const override { return stack->MTU(); }
  Result<std::string> Name() const override { return stack->Name(); }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return stack->Read(bufs, sizes, offset);
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return stack->Write(bufs, offset);
  }
  awaitable<Result<void>> WaitOutput() override { return stack->WaitOutput(); }
  std::shared_ptr<Stack> IPStack() override { return stack; }

  std::shared_ptr<Stack> stack;
  std::shared_ptr<DeviceEvents> events;
  bool closeOnce = false;
};

// The full stack as it is (unstarted: the WireGuard device starts it); the light stack
// started now and wrapped in the glue.
Result<std::shared_ptr<wireguardDevice>> newWireguardDevice(std::shared_ptr<Stack> stack);

}  // namespace engine::adapter::outbound::ipstack

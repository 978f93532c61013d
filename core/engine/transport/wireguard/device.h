#pragma once
// A WireGuard device: peers configured by the cross-platform configuration text, handshakes
// and their timers, the data messages between a packet device (the tunnel's IP stack) and a
// UDP bind. With the AmneziaWG settings it also sends junk datagrams before each initiation,
// prefixes handshake messages with random bytes and uses its own message types.
//
// Loop-only: the device's tasks run on the engine loop.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/transport/wireguard/bind.h"

namespace engine::transport::wireguard {

struct Logger {
  std::function<void(std::string)> Verbosef;
  std::function<void(std::string)> Errorf;
};

enum class Flavor {
  WireGuard,
  // The first generation of AmneziaWG: junk, random prefixes and message types of its own.
  Amnezia,
  // The current generation of AmneziaWG: no published wire format, so every configuration is
  // refused with a clear error.
  AmneziaCurrent,
};

class Device {
 public:
  virtual ~Device() = default;
  // Applies a configuration text; a bad line refuses the whole text and changes nothing.
  virtual Result<void> IpcSet(std::string_view text) = 0;
  virtual Result<void> Close() = 0;

  // What the device knows, for tests and the dashboard: handshakes completed, data messages
  // sent and received.
  struct Stats {
    uint64_t handshakes = 0;
    uint64_t initiations_sent = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t keepalives_sent = 0;
  };
  virtual Stats GetStats() const = 0;
  // Divides every protocol time (rekey, keep-alive, retries) by `factor`, so tests see hours
  // of a session in seconds.
  virtual void ScaleTimeForTest(double factor) = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// The device is up once the packet device raises its device-up event; `workers` threads seal
// and open (0: the device picks).
DevicePtr NewDevice(std::shared_ptr<adapter::outbound::ipstack::wireguardDevice> tun, BindPtr bind, Logger logger,
                    int workers, Flavor flavor);

}  // namespace engine::transport::wireguard

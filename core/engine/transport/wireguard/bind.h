#pragma once
// The UDP transport under a WireGuard device: whole datagrams to and from peer endpoints.

#include <memory>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::transport::wireguard {

struct Received {
  size_t n = 0;
  AddrPort from;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Sends one datagram to `to` (the bind may rewrite the header's reserved bytes in place).
  virtual awaitable<Result<void>> Send(std::span<uint8_t> datagram, AddrPort to) = 0;
  // The next datagram for the device; the closed-connection error once the bind is closed.
  virtual awaitable<Result<Received>> Receive(std::span<uint8_t> buf) = 0;
  virtual Result<void> Close() = 0;
};
using BindPtr = std::shared_ptr<Bind>;

}  // namespace engine::transport::wireguard

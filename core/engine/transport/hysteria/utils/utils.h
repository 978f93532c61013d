#pragma once
// What the Hysteria client asks of its caller to reach the network (PacketDialer), and the
// "host:port" split its UDP sessions use.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::hysteria::utils {

// "host:port" with brackets around an IPv6 host; the port a decimal number of 16 bits.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text);

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // The context QUIC connections are dialled under (it must outlive any one request).
  virtual engine::Context Context() = 0;
  // A new packet connection suited to sending to remote.
  virtual awaitable<Result<PacketConnPtr>> ListenPacket(NetAddr remote) = 0;
  // Resolves a "host:port" text to a UDP address.
  virtual awaitable<Result<NetAddr>> RemoteAddr(std::string host) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

}  // namespace engine::transport::hysteria::utils

#pragma once
// Datagrams many at a time through a packet connection that is not a bare UDP socket: a
// carrier that reworks each datagram on its way to a socket of its own (an obfuscator) takes
// a whole batch in one call and gives what one readiness brought, so that it can send the
// batch in one system call (segmentation offload) and read many in one (recvmmsg) as the
// QUIC connection does on a plain socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::component::quic {

class BatchPacketConn {
 public:
  virtual ~BatchPacketConn() = default;

  // The room the caller leaves in front of every datagram of a batch, for what the carrier
  // puts there; nothing: the carrier takes no batches now (one WriteTo per datagram).
  virtual std::optional<size_t> BatchHeadroom() const = 0;

  // count datagrams (1 to 64): the i-th at buf[i * (headroom + segment) + headroom], each of
  // segment bytes but the last, which has `last` (1 to segment). The carrier may rewrite
  // the whole buffer in place. Waits for room in the socket like WriteTo; a failure is what
  // WriteTo would report.
  virtual awaitable<Result<void>> WriteBatch(std::span<uint8_t> buf, size_t segment, size_t count, size_t last,
                                             const NetAddr& to) = 0;

  struct Received {
    std::span<uint8_t> data;  // in: the room to read into; out: the datagram, inside that room
    AddrPort from;
    int64_t realtime_ns = 0;  // when the kernel took it in (CLOCK_REALTIME); 0: not known
  };
  // The datagrams that have come by now, without waiting, into the slots in order: how many
  // were filled. 0 when nothing is there; a socket error is left to the next ReadFrom.
  virtual size_t ReadBatch(std::span<Received> slots) = 0;
};

// The UDP socket a carrier (or a chain of them, each naming the one it wraps) sends on, for
// the socket's options (buffer sizes, don't-fragment); null when there is none.
inline UDPConn* SocketUnder(PacketConn* c) {
  std::shared_ptr<PacketConn> keep;
  for (int depth = 0; c && depth < 8; depth++) {
    if (auto* u = dynamic_cast<UDPConn*>(c)) return u;
    keep = c->Upstream();
    c = keep.get();
  }
  return nullptr;
}

}  // namespace engine::component::quic

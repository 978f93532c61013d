#pragma once
// Packet connections that read without a caller-supplied buffer: WaitReadFrom hands out each
// datagram in pooled memory together with its source, and the memory goes back to the pool
// when the caller releases the buffer (once; a dropped buffer releases itself). A datagram of
// zero bytes gives an empty buffer and no error.
//
// NewEnhancePacketConn picks the cheapest way a connection allows; NewThreadSafePacketConn
// also serialises writes, and NewRefPacketConn keeps an owner object alive for as long as the
// packet connection and each of its calls.

#include <memory>
#include <span>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/socket/conn.h"

namespace engine::common::net::packet {

struct Packet {
  buf::Buffer data;  // empty: no data
  NetAddr addr;
};

class EnhancePacketConn : public PacketConn {
 public:
  virtual awaitable<Result<Packet>> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// Gives memory of the next datagram's size to a connection that reads into caller memory of
// exactly that size (the user-space IP stacks' UDP connections).
class BufferProvider {
 public:
  virtual ~BufferProvider() = default;
  virtual std::span<uint8_t> Provide(size_t size) = 0;
};

class WithBufferPacketConn {
 public:
  virtual ~WithBufferPacketConn() = default;
  virtual awaitable<Result<Datagram>> ReadFromWithBuffer(BufferProvider* provider) = 0;
};

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> owner);

// The host rules of a resolvable domain name (labels of letters, digits, '-' and '_', at most
// 63 bytes each, 253 in all, not all digits).
bool IsDomainName(std::string_view s);

}  // namespace engine::common::net::packet

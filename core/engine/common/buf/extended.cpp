/*
 * Builds the buffer calls of a stream connection out of its plain Read and Write, and lends them
 * through an adapter to connections that lack them. For packet connections it finds a read waiter
 * by a cast and lays out a buffer from the read-wait options.
 */
#include "core/engine/common/buf/extended.h"

#include "core/engine/common/buf/wrapper.h"

namespace engine::common::buf {

awaitable<Result<void>> ExtendedConn::ReadBuffer(Buffer* b) {
  auto n = co_await Read(b->FreeBytes());
  if (!n) co_return n.error();
  b->Extend(*n);
  co_return Ok();
}

awaitable<Result<void>> ExtendedConn::WriteBuffer(Buffer b) {
  auto n = co_await Write(b.Bytes());
  b.Release();
  if (!n) co_return n.error();
  co_return Ok();
}

namespace {

// Gives a plain connection the buffer operations; adds nothing, so copies see through it.
class extendedConnAdapter final : public WrapperConn<Conn> {
 public:
  using WrapperConn::WrapperConn;
};

}  // namespace

ExtendedConnPtr ToExtended(ConnPtr c) {
  if (!c) return nullptr;
  if (auto e = std::dynamic_pointer_cast<ExtendedConn>(c)) return e;
  return std::make_shared<extendedConnAdapter>(std::move(c));
}

PacketReadWaiterPtr CreatePacketReadWaiter(const std::shared_ptr<PacketConn>& pc) {
  if (auto* c = dynamic_cast<PacketReadWaiterCreator*>(pc.get())) return c->CreateReadWaiter();
  return nullptr;
}

Buffer NewReadWaitBuffer(const ReadWaitOptions& o) {
  size_t front = o.front_headroom > 0 ? size_t(o.front_headroom) : 0;
  size_t rear = o.rear_headroom > 0 ? size_t(o.rear_headroom) : 0;
  // With an mtu of 1500, front 10 and rear 6 the capacity is 1516, and 1500 bytes stay free
  // between the two headrooms.
  size_t cap = o.mtu > 0 ? size_t(o.mtu) + front + rear : kBufferSize;
  Buffer b = NewSize(cap);
  // Without an mtu the headrooms are not added to the capacity, so both are cut to what fits: a
  // front of 40000 becomes 32768 and leaves no rear.
  front = std::min(front, cap);
  b.Resize(front, front);
  rear = std::min(rear, b.FreeLen());
  if (rear) b.Reserve(rear);
  return b;
}

}  // namespace engine::common::buf

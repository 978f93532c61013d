/*
 * Gives packet connections with differing read interfaces one way to read: WaitReadFrom, which
 * returns a datagram in pooled memory with its source. NewEnhancePacketConn probes the
 * connection's dynamic type and picks an adapter; the locking and owner-keeping wrappers then
 * build on that result through a shared record. When the given connection also offers ReadPacket
 * and WritePacket, the wrapper offers them as well. Raw interface pointers such as bpc_ and wb_
 * point into an object that a shared pointer beside them keeps alive, so the two must stay
 * together.
 */
#include "core/engine/common/net/packet/packet.h"

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::common::net::packet {

using buf::Buffer;

bool IsDomainName(std::string_view s) {
  // 254 leaves room for a full name of 253 bytes plus a closing dot, which is taken off before the
  // real limit is tested. A lone "." becomes empty and is refused.
  if (s.empty() || s.size() > 254) return false;
  if (s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  bool non_numeric = false;
  size_t label = 0;
  // The start of the name counts as following a dot, so a leading '-' or '.' is refused by the
  // same tests as inside the name.
  char last = '.';
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      label++;
    } else if (c >= '0' && c <= '9') {
      label++;
    } else if (c == '-') {
      if (last == '.') return false;
      non_numeric = true;
      label++;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // No dot follows the last label, so its length and ending are tested here: 63 bytes pass, 64
  // fail.
  if (last == '-' || label > 63) return false;
  return non_numeric;
}

namespace {

// Reads one datagram into a pooled array of the largest datagram size.
awaitable<Result<Packet>> ReadIntoPool(PacketConnPtr pc) {
  Buffer b = buf::NewPacket();
  auto r = co_await pc->ReadFrom(b.FreeBytes());
  if (!r) co_return r.error();
  // An empty datagram is not an error: its source is still reported, and the pooled array is
  // released here instead of travelling with it.
  if (r->n == 0) co_return Packet{Buffer(), r->addr};
  // The read wrote straight into the free space, so the buffer has to be told how many bytes are
  // now data.
  b.Extend(r->n);
  co_return Packet{std::move(b), r->addr};
}

// Forwards the plain packet operations to the inner connection (pc_).
using packetForwarder = buf::WrapperPacketConn<PacketConn, EnhancePacketConn>;

// The system UDP socket: the runtime's receive already goes straight into the pooled array,
// one system call per datagram once the socket is readable.
class enhanceUDPConn final : public packetForwarder {
 public:
  using packetForwarder::WrapperPacketConn;
  awaitable<Result<Packet>> WaitReadFrom() override { return ReadIntoPool(pc_); }
};

// The fallback for connections that offer no more than ReadFrom.
class enhancePacketConn final : public packetForwarder {
 public:
  using packetForwarder::WrapperPacketConn;
  awaitable<Result<Packet>> WaitReadFrom() override { return ReadIntoPool(pc_); }
};

// Lets the connection ask for memory once it knows the datagram's size, so a small datagram need
// not occupy an array of the largest size.
class enhanceWithBufferPacketConn final : public packetForwarder {
 public:
  enhanceWithBufferPacketConn(PacketConnPtr inner, WithBufferPacketConn* wb)
      : packetForwarder(std::move(inner)), wb_(wb) {}
  awaitable<Result<Packet>> WaitReadFrom() override {
    // Lives in the coroutine's frame and serves one read; the buffer stays here until the result
    // is known, so an error releases it.
    struct Provider final : BufferProvider {
      Buffer b;
      std::span<uint8_t> Provide(size_t size) override {
        b = buf::NewSize(size);
        return b.FreeBytes();
      }
    } provider;
    // Holds the inner connection for the whole read, even if this wrapper is dropped meanwhile.
    auto keep = pc_;
    auto r = co_await wb_->ReadFromWithBuffer(&provider);
    if (!r) co_return r.error();
    // Covers an empty datagram as well as a read that never asked for memory.
    if (r->n == 0 || !provider.b) co_return Packet{Buffer(), r->addr};
    // The reported length is capped by the space provided: 600 reported with 512 free extends the
    // buffer by 512.
    provider.b.Extend(std::min(r->n, provider.b.FreeLen()));
    co_return Packet{std::move(provider.b), r->addr};
  }

 private:
  WithBufferPacketConn* wb_;
};

// Brings IP sources to network "udp" whatever the inner connection called it; domain hosts and
// other addresses pass unchanged.
NetAddr SourceAddr(const NetAddr& a) {
  if (a.IsHost() && IsDomainName(a.HostName())) return a;
  if (a.IsIP()) return NetAddr("udp", a.AddrPortValue());
  return a;
}

// Serves connections that read into a Buffer. WaitReadFrom prefers the read waiter, which supplies
// its own buffer, and without one falls back to ReadPacket with a pooled buffer.
class enhanceAddrPacketConn final : public packetForwarder,
                                    public buf::BufferPacketConn,
                                    public buf::PacketReadWaiterCreator {
 public:
  enhanceAddrPacketConn(PacketConnPtr inner, buf::BufferPacketConn* bpc, buf::PacketReadWaiterPtr waiter)
      : packetForwarder(std::move(inner)), bpc_(bpc), waiter_(std::move(waiter)) {}

  awaitable<Result<Packet>> WaitReadFrom() override {
    auto keep = pc_;
    Buffer b;
    NetAddr from;
    if (waiter_) {
      waiter_->InitializeReadWaiter({});
      auto r = co_await waiter_->WaitReadPacket();
      if (!r) co_return r.error();
      b = std::move(r->buffer);
      from = std::move(r->addr);
    } else {
      b = buf::NewPacket();
      auto r = co_await bpc_->ReadPacket(&b);
      if (!r) co_return r.error();  // the buffer goes back with the error
      from = std::move(*r);
    }
    from = SourceAddr(from);
    // Drops a buffer without data, so an empty datagram looks the same from either branch.
    if (!b || b.IsEmpty()) co_return Packet{Buffer(), from};
    co_return Packet{std::move(b), from};
  }
  awaitable<Result<NetAddr>> ReadPacket(Buffer* b) override { return bpc_->ReadPacket(b); }
  awaitable<Result<void>> WritePacket(Buffer b, NetAddr d) override { return bpc_->WritePacket(std::move(b), std::move(d)); }
  buf::PacketReadWaiterPtr CreateReadWaiter() override { return buf::CreatePacketReadWaiter(pc_); }

 private:
  buf::BufferPacketConn* bpc_;
  buf::PacketReadWaiterPtr waiter_;
};

// Writes through one record never overlap: `access` covers exactly one forwarded write.
struct threadSafePacketConn {
  EnhancePacketConnPtr pc;
  AsyncMutex access;
};

// WriteTo takes the lock; reads, deadlines and Close do not. A read waiting for a datagram
// therefore does not hold up writers, and Close can be called while a write holds the lock.
class threadSafeForm : public EnhancePacketConn {
 public:
  explicit threadSafeForm(std::shared_ptr<threadSafePacketConn> rec) : rec_(std::move(rec)) {}
  awaitable<Result<Packet>> WaitReadFrom() override { return rec_->pc->WaitReadFrom(); }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return rec_->pc->ReadFrom(b); }
  // The bytes are not copied here, so the caller must keep them valid while the write waits for
  // the lock as well as while it runs.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    // Declared before the guard and so destroyed after it: the mutex still exists when the guard
    // releases it, even if the wrapper has gone.
    auto rec = rec_;
    auto guard = co_await rec->access.Lock();
    co_return co_await rec->pc->WriteTo(b, std::move(addr));
  }
  Result<void> Close() override { return rec_->pc->Close(); }
  NetAddr LocalAddr() const override { return rec_->pc->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return rec_->pc->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return rec_->pc->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return rec_->pc->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return rec_->pc; }
  bool ReaderReplaceable() const override { return true; }
  // No writer replaceability: a copy must never write past the lock.
  bool WriterReplaceable() const override { return false; }

 protected:
  std::shared_ptr<threadSafePacketConn> rec_;
};

// WritePacket goes to the given connection directly and WriteTo through the record, but both take
// the record's lock, so the two kinds of write exclude each other.
class threadSafeAddrPacketConn final : public threadSafeForm, public buf::BufferPacketConn {
 public:
  threadSafeAddrPacketConn(std::shared_ptr<threadSafePacketConn> rec, PacketConnPtr given, buf::BufferPacketConn* bpc)
      : threadSafeForm(std::move(rec)), given_(std::move(given)), bpc_(bpc) {}
  awaitable<Result<NetAddr>> ReadPacket(Buffer* b) override { return bpc_->ReadPacket(b); }
  awaitable<Result<void>> WritePacket(Buffer b, NetAddr d) override {
    auto rec = rec_;
    auto given = given_;
    auto guard = co_await rec->access.Lock();
    co_return co_await bpc_->WritePacket(std::move(b), std::move(d));
  }

 private:
  // Keeps the object behind bpc_ alive, since the record may hold an adapter instead of the given
  // connection itself.
  PacketConnPtr given_;
  buf::BufferPacketConn* bpc_;
};

struct refPacketConn {
  EnhancePacketConnPtr pc;
  // Held for its lifetime alone and never read, hence the untyped pointer.
  std::shared_ptr<const void> ref;
};

// Each forwarded call holds the owner in its own frame, so the owner outlives the call even
// when the connection is dropped while the call runs.
class refForm : public EnhancePacketConn {
 public:
  explicit refForm(std::shared_ptr<refPacketConn> rec) : rec_(std::move(rec)) {}
  awaitable<Result<Packet>> WaitReadFrom() override {
    auto rec = rec_;
    co_return co_await rec->pc->WaitReadFrom();
  }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto rec = rec_;
    co_return co_await rec->pc->ReadFrom(b);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    auto rec = rec_;
    co_return co_await rec->pc->WriteTo(b, std::move(addr));
  }
  // Closing does not let go of the owner; that happens when the last reference to the record is
  // gone.
  Result<void> Close() override { return rec_->pc->Close(); }
  NetAddr LocalAddr() const override { return rec_->pc->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return rec_->pc->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return rec_->pc->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return rec_->pc->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return rec_->pc; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  std::shared_ptr<refPacketConn> rec_;
};

// Calls through bpc_ do not pass through the record, so they hold two references in their frames:
// rec for the owner and given for the object behind bpc_.
class refAddrPacketConn final : public refForm, public buf::BufferPacketConn {
 public:
  refAddrPacketConn(std::shared_ptr<refPacketConn> rec, PacketConnPtr given, buf::BufferPacketConn* bpc)
      : refForm(std::move(rec)), given_(std::move(given)), bpc_(bpc) {}
  awaitable<Result<NetAddr>> ReadPacket(Buffer* b) override {
    auto rec = rec_;
    auto given = given_;
    co_return co_await bpc_->ReadPacket(b);
  }
  awaitable<Result<void>> WritePacket(Buffer b, NetAddr d) override {
    auto rec = rec_;
    auto given = given_;
    co_return co_await bpc_->WritePacket(std::move(b), std::move(d));
  }

 private:
  PacketConnPtr given_;
  buf::BufferPacketConn* bpc_;
};

}  // namespace

// The order of the probes decides. The system UDP socket comes first, and a connection that is
// already enhanced is returned as it is, so enhancing twice adds no layer. Null gives null.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (!pc) return nullptr;
  if (std::dynamic_pointer_cast<UDPConn>(pc)) return std::make_shared<enhanceUDPConn>(std::move(pc));
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
  if (auto* bpc = dynamic_cast<buf::BufferPacketConn*>(pc.get())) {
    // Made while pc still holds the connection. bpc stays valid after the move below, because
    // moving a shared pointer does not move the object.
    auto waiter = buf::CreatePacketReadWaiter(pc);
    return std::make_shared<enhanceAddrPacketConn>(std::move(pc), bpc, std::move(waiter));
  }
  if (auto* wb = dynamic_cast<WithBufferPacketConn*>(pc.get()))
    return std::make_shared<enhanceWithBufferPacketConn>(std::move(pc), wb);
  return std::make_shared<enhancePacketConn>(std::move(pc));
}

// Each call makes a record with its own lock, so two wrappers made separately around one
// connection do not serialise against each other; writers have to share one wrapper.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  if (!pc) return nullptr;
  auto rec = std::make_shared<threadSafePacketConn>();
  rec->pc = NewEnhancePacketConn(pc);
  // Probes the given connection, not the enhanced one, so the result offers ReadPacket and
  // WritePacket exactly when the caller's connection does.
  if (auto* bpc = dynamic_cast<buf::BufferPacketConn*>(pc.get()))
    return std::make_shared<threadSafeAddrPacketConn>(std::move(rec), std::move(pc), bpc);
  return std::make_shared<threadSafeForm>(std::move(rec));
}

// The owner is kept by the returned connection and by its running reads and writes, so the caller
// may drop its own reference after this call.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> owner) {
  if (!pc) return nullptr;
  auto rec = std::make_shared<refPacketConn>();
  rec->pc = NewEnhancePacketConn(pc);
  rec->ref = std::move(owner);
  if (auto* bpc = dynamic_cast<buf::BufferPacketConn*>(pc.get()))
    return std::make_shared<refAddrPacketConn>(std::move(rec), std::move(pc), bpc);
  return std::make_shared<refForm>(std::move(rec));
}

}  // namespace engine::common::net::packet

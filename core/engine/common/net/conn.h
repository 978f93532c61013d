#pragma once
// The small wrappers that connection stacks are built from, and the searches that look down
// a stack. Each wrapper takes part in the wrapper protocol (Upstream, replaceability,
// ReadCached), so copies and searches see through it; a wrapper owns its inner connection.
//
// None of them locks: one task reads and one task writes a connection at a time; reading and
// writing may run in two tasks at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/runtime/sync.h"

namespace engine {
class UDPConn;
}

namespace engine::common::net {

using buf::ExtendedConn;
using buf::ExtendedConnPtr;

// A stream with a look-ahead read buffer (listeners and the sniffer peek at a client's first
// bytes through it).
class BufferedConn final : public buf::WrapperConn<> {
 public:
  BufferedConn(ExtendedConnPtr c, std::unique_ptr<BufReader> r, bool peeked);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<uint8_t>> ReadByte();
  Result<void> UnreadByte();
  awaitable<Result<std::span<const uint8_t>>> Peek(size_t n);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  awaitable<Result<size_t>> Discard(size_t n);
  // The buffered reader itself (null once ReadCached dropped it).
  BufReader* Reader() const { return r_.get(); }
  void Grow(size_t n);
  void PrependData(std::span<const uint8_t> d);

  awaitable<Result<void>> ReadBuffer(buf::Buffer* b) override;
  // Hands over the buffered bytes with the reader's storage, without copying, and drops the
  // reader for good; later reads come from the inner connection.
  std::optional<buf::Buffer> ReadCached() override;

  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }

 private:
  BufReader& EnsureReader();
  std::unique_ptr<BufReader> r_;
  bool peeked_ = false;
};
using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// A stream that first returns bytes already read ahead elsewhere.
class CachedConn final : public buf::WrapperConn<> {
 public:
  CachedConn(ExtendedConnPtr c, std::vector<uint8_t> data) : WrapperConn(std::move(c)), data_(std::move(data)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // ReadBuffer stays the inner connection's: cached bytes reach a buffer reader through
  // ReadCached.
  std::optional<buf::Buffer> ReadCached() override;
  bool ReaderReplaceable() const override { return off_ == data_.size(); }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// A stream whose first read waits for a response function (a request sent ahead of its
// answer is checked at the first read).
class earlyConn final : public buf::WrapperConn<> {
 public:
  using ResponseFunc = std::function<awaitable<Result<void>>()>;
  earlyConn(ExtendedConnPtr c, ResponseFunc f) : WrapperConn(std::move(c)), resFunc_(std::move(f)) {}

  // Runs the response function once (concurrent callers wait for that run); its result.
  awaitable<Result<void>> Response();
  bool Success() const { return resOnce_.Done() && !resErr_; }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<void>> ReadBuffer(buf::Buffer* b) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }

 private:
  ResponseFunc resFunc_;
  OnceGuard resOnce_;
  Error resErr_;
};

// A stream that keeps an owner object alive for as long as it exists and across each call.
class refConn final : public buf::WrapperConn<> {
 public:
  refConn(ExtendedConnPtr c, std::shared_ptr<const void> ref) : WrapperConn(std::move(c)), ref_(std::move(ref)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> ReadBuffer(buf::Buffer* b) override;
  awaitable<Result<void>> WriteBuffer(buf::Buffer b) override;

 private:
  std::shared_ptr<const void> ref_;
};

// A packet connection bound to one remote address, used as a stream: each read is one
// packet (its source dropped), each write one packet to the bound address.
class bindPacketConn final : public ExtendedConn {
 public:
  bindPacketConn(packet::EnhancePacketConnPtr pc, NetAddr rAddr) : pc_(std::move(pc)), rAddr_(std::move(rAddr)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override { return rAddr_; }
  Result<void> SetDeadline(SteadyTime t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return pc_->SetWriteDeadline(t); }
  const packet::EnhancePacketConnPtr& PacketConn() const { return pc_; }

 private:
  packet::EnhancePacketConnPtr pc_;
  NetAddr rAddr_;
};

// An address with its own network name and text that carries the real address inside.
class CustomAddr {
 public:
  virtual ~CustomAddr() = default;
  virtual std::string Network() const = 0;
  virtual NetAddr RawAddr() const = 0;
  virtual std::string String() const = 0;
};

class customAddr final : public CustomAddr {
 public:
  customAddr(std::string network, std::string addr, NetAddr raw)
      : networkStr(std::move(network)), addrStr(std::move(addr)), rawAddr(std::move(raw)) {}
  std::string Network() const override { return networkStr; }
  NetAddr RawAddr() const override { return rawAddr; }
  std::string String() const override { return addrStr; }

 private:
  std::string networkStr;
  std::string addrStr;
  NetAddr rawAddr;
};

BufferedConnPtr NewBufferedConn(ConnPtr c);
// A BufferedConn over a reader that may have read past a protocol head; the connection itself
// when the reader holds no unread bytes.
ConnPtr WarpConnWithBioReader(ConnPtr c, std::unique_ptr<BufReader> r);
std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, std::vector<uint8_t> data);
ConnPtr NewEarlyConn(ConnPtr c, earlyConn::ResponseFunc f);
ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<const void> ref);
ConnPtr NewBindPacketConn(PacketConnPtr pc, NetAddr rAddr);
std::shared_ptr<const CustomAddr> NewCustomAddr(std::string network, std::string addr, NetAddr raw);

// Puts bytes in front of a stream: into a BufferedConn's reader, else a CachedConn around it.
ConnPtr PrependData(ConnPtr c, std::span<const uint8_t> d);

// Gives a stream read deadlines that interrupt a blocked read, unless it (or the reader that
// unwrapping reaches) already is a pipe end or a deadline connection.
ExtendedConnPtr NewDeadlineConn(ConnPtr c);

// Follows Upstream through every layer whose reader is replaceable.
ConnPtr UnwrapReader(ConnPtr c);
ConnPtr UnwrapWriter(ConnPtr c);

// The next layer down: Upstream, else a TLS-like layer's NetConn.
// A stream whose protocol can tell its client why the connection it asked for failed (a
// multiplex stream's error status): the tunnel reports a failed dial through it before it
// closes the stream.
class HandshakeReporter {
 public:
  virtual ~HandshakeReporter() = default;
  virtual void HandshakeFailure(const Error& err) = 0;
};

ConnPtr NextLayer(const ConnPtr& c);

// The kernel UDP socket under a packet connection's layers, or under a packet connection
// used as a stream (NewBindPacketConn); null when there is none (a dialer through another
// proxy).
UDPConn* SocketUnder(const PacketConn* pc);
UDPConn* SocketUnder(const Conn* c);
// Socket buffers of `bytes` each way: beyond the system's limit where the process may (as
// root), else as large as the limit allows. A burst of a tunnel peer's datagrams arrives
// faster than one loop turn reads them, and each datagram a small buffer drops is a lost
// segment of a tunnelled connection. Nothing happens without a socket.
void GrowSocketBuffers(UDPConn* u, int bytes);

// The answer of the first layer that knows whether it still owes its handshake.
bool NeedHandshake(const ConnPtr& c);

// The first layer of type T (accepted by pred when given) down the stack.
template <class T>
std::shared_ptr<T> FindUpstream(ConnPtr c, std::function<bool(const T&)> pred = nullptr) {
  for (int depth = 0; c && depth < 64; depth++) {
    if (auto t = std::dynamic_pointer_cast<T>(c)) {
      if (!pred || pred(*t)) return t;
    }
    c = NextLayer(c);
  }
  return nullptr;
}

}  // namespace engine::common::net

#pragma once
// Snell's UDP codec (a datagram is one chunk or frame of a session's stream, in both
// directions) and the pool of finished streams a reused request goes back to.

#include <atomic>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/pool/pool.h"
#include "core/engine/transport/snell/snell.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::snell {

// Client: one datagram to addr (a SOCKS address), written in one piece.
awaitable<Result<size_t>> WritePacket(engine::Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload);
struct ReadResult {
  AddrPort from;
  size_t n;
};
// Client: one response; the payload is cut to the size of b.
awaitable<Result<ReadResult>> ReadPacket(engine::Conn& r, std::span<uint8_t> b);

// Server: a request's destination (exactly one of host and ip) and payload (a view of packet).
struct UDPRequest {
  std::string host;
  std::optional<IP> ip;
  uint16_t port = 0;
  std::span<const uint8_t> payload;
};
Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> packet);
// Server: one response from the source address; a host name is refused.
awaitable<Result<size_t>> WritePacketResponse(engine::Conn& w, const NetAddr& from, std::span<const uint8_t> payload);

// The client's packet connection over one session stream.
class PacketConn final : public engine::PacketConn {
 public:
  explicit PacketConn(SnellPtr c) : c_(std::move(c)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }

 private:
  SnellPtr c_;
  AsyncMutex rmu_, wmu_;
};

class Pool;

// What the pool hands out. The stream goes back to the pool only when the request header
// went out (MarkHeaderSent), both sides ended their directions, and the user closed it.
class PoolConn final : public common::buf::WrapperConn<engine::Conn>, public PacketFrameWriter {
 public:
  PoolConn(SnellPtr s, std::shared_ptr<Pool> pool) : WrapperConn(s), snell_(std::move(s)), pool_(std::move(pool)) {}
  ~PoolConn() override;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  Result<void> CloseWrite() override;
  Result<void> Close() override;
  awaitable<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) override {
    return snell_->WritePacketFrame(b);
  }
  awaitable<Result<void>> ReadReply() { return snell_->ReadReply(); }
  // After the reuse request header was written: the stream may be reused.
  void MarkHeaderSent() {
    int fresh = 0;
    state_.compare_exchange_strong(fresh, 1);
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  void CloseWriteStep();
  struct Tail;
  std::shared_ptr<Tail> tail_;
  SnellPtr snell_;
  std::shared_ptr<Pool> pool_;
  std::atomic<int> state_{0};  // 0 fresh, 1 header out, 2 close-write done
  std::atomic<bool> peerClosed_{false};
  std::once_flag closeWriteOnce_, closeOnce_;
  bool reusable_ = false;
  Result<void> closeWriteErr_ = Ok();
  Result<void> closeErr_ = Ok();
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<awaitable<Result<SnellPtr>>(Context)>;
  // 10 idle streams at most, each for 15,000 ms; an evicted stream is closed.
  static std::shared_ptr<Pool> New(Factory factory, component::pool::Clock clock = nullptr);
  awaitable<Result<std::shared_ptr<PoolConn>>> GetContext(Context ctx);
  void Put(SnellPtr s) { pool_.Put(std::move(s)); }
  size_t IdleForTesting() const { return pool_.IdleForTesting(); }

 private:
  Pool(Factory factory, component::pool::Clock clock);
  component::pool::Pool<SnellPtr> pool_;
};

}  // namespace engine::transport::snell

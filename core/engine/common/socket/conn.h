#pragma once
// The stream and datagram connection bases every layer builds on. A layer (TLS, WebSocket,
// a protocol header) is a Conn over a Conn, held by shared_ptr.
//
// A Conn may be read by one task while another writes to it and a third closes it, all on
// the engine loop. Reads and writes stop with ErrDeadlineExceeded ("i/o timeout") when their
// deadline passes, without closing the connection; a later deadline lets them go on.

#include <cstdint>
#include <memory>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/loop.h"

namespace engine {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte; ErrEOF once the peer has finished sending.
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  // Writes all of b (or fails).
  virtual awaitable<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
  virtual Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual Result<void> SetDeadline(SteadyTime t) {
    auto r = SetReadDeadline(t);
    auto w = SetWriteDeadline(t);
    return r ? w : r;
  }
  virtual Result<void> SetReadDeadline(SteadyTime t) = 0;
  virtual Result<void> SetWriteDeadline(SteadyTime t) = 0;

  // Half-close, where the stream has one.
  virtual Result<void> CloseWrite() { return ErrUnsupported; }
  virtual Result<void> CloseRead() { return ErrUnsupported; }

  // The wrapper protocol: a wrapper names the connection it wraps, and says whether a
  // caller may bypass it for reading or writing (it adds nothing in that direction).
  virtual std::shared_ptr<Conn> Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
};
using ConnPtr = std::shared_ptr<Conn>;

struct Datagram {
  size_t n = 0;
  NetAddr addr;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // One datagram into b (truncated when b is short) and its source.
  virtual awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) = 0;
  virtual awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) = 0;
  virtual Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual Result<void> SetDeadline(SteadyTime t) {
    auto r = SetReadDeadline(t);
    auto w = SetWriteDeadline(t);
    return r ? w : r;
  }
  virtual Result<void> SetReadDeadline(SteadyTime t) = 0;
  virtual Result<void> SetWriteDeadline(SteadyTime t) = 0;

  virtual std::shared_ptr<PacketConn> Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Reads until b is full; ErrUnexpectedEOF when the stream ends part way (ErrEOF when it
// ends before the first byte).
awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> b);

}  // namespace engine

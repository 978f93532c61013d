#pragma once
// The receive side every session's stream shares: bytes the session's reader pushed, read
// out in order; the peer's end of data; read and write deadlines; the session's error once
// the carrier is gone. Loop-only.

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::mux::detail {

// Ok when woken; ErrDeadlineExceeded once the deadline has passed.
awaitable<Result<void>> WaitUntil(WaitQueue& q, SteadyTime deadline);

class StreamBase : public Conn {
 public:
  ~StreamBase() override { readers_.NotifyAll(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  NetAddr LocalAddr() const override { return NetAddr(); }
  NetAddr RemoteAddr() const override { return NetAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    read_deadline_ = t;
    readers_.NotifyAll();
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    write_deadline_ = t;
    writers_.NotifyAll();
    return Ok();
  }

  // Called by the session's reader.
  void Push(std::span<const uint8_t> data) {
    rbuf_.insert(rbuf_.end(), data.begin(), data.end());
    readers_.NotifyAll();
  }
  void Fin() {
    fin_ = true;
    readers_.NotifyAll();
  }
  void Wake() {
    readers_.NotifyAll();
    writers_.NotifyAll();
  }
  size_t Buffered() const { return rbuf_.size() - roff_; }
  bool LocallyClosed() const { return closed_; }

 protected:
  // n bytes left the buffer (flow control and the session's receive budget).
  virtual void Consumed(size_t n) = 0;
  // The session's error once it has ended, none while it lives.
  virtual Error SessionError() const = 0;
  // Drops what is buffered, as a local close does.
  void DropBuffered() {
    const size_t n = Buffered();
    rbuf_.clear();
    roff_ = 0;
    if (n) Consumed(n);
  }

  bool fin_ = false, closed_ = false;
  SteadyTime read_deadline_{}, write_deadline_{};
  WaitQueue readers_, writers_;

 private:
  std::vector<uint8_t> rbuf_;
  size_t roff_ = 0;
};

}  // namespace engine::transport::mux::detail

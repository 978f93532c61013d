#pragma once
// The byte stream a TLS engine runs over inside OpenVPN's control channel: writes become
// reliable P_CONTROL_V1 messages of at most 1,100 bytes, received P_CONTROL_V1 payloads become
// the stream. The session resets it before every TLS epoch and feeds it what the control
// channel parked while nobody read.

#include <memory>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/openvpn/control.h"

namespace engine::transport::openvpn {

class ControlConn final : public Conn, public std::enable_shared_from_this<ControlConn> {
 public:
  static constexpr size_t kMaxChunk = 1100;

  explicit ControlConn(ControlChannelPtr channel);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Always succeeds; ends blocked reads and ack sends and interrupts the channel's write.
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return channel_->io()->LocalAddr(); }
  NetAddr RemoteAddr() const override { return channel_->io()->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override {
    channel_->SetDeadline(t);
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime t) override {
    channel_->SetReadDeadline(t);
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    channel_->SetWriteDeadline(t);
    return Ok();
  }

  // Reopens the stream for a new TLS epoch, with a fresh operation context.
  void Reset();
  // Bytes the next reads return first (does not look at the closed state).
  void UnsafeFeed(std::span<const uint8_t> b);
  bool Closed() const { return closed_; }

 private:
  ControlChannelPtr channel_;
  Bytes read_buf_;
  size_t read_off_ = 0;
  bool closed_ = false;
  AsyncMutex write_mu_;
  std::pair<Context, CancelFunc> op_;
};
using ControlConnPtr = std::shared_ptr<ControlConn>;

}  // namespace engine::transport::openvpn

/*
 * Turns a message-based control channel into a byte stream. Read serves buffered bytes first and
 * only then waits on the channel; Write flushes the pending acknowledgements and then sends the
 * data in order. Both run under the cancellable context in op_, which Close cancels and Reset
 * replaces, so a closed stream carries data again only after Reset.
 */
#include "core/engine/transport/openvpn/controlconn.h"

#include <algorithm>
#include <cstring>

namespace engine::transport::openvpn {

ControlConn::ControlConn(ControlChannelPtr channel) : channel_(std::move(channel)), op_(WithCancel(Context())) {}

awaitable<Result<size_t>> ControlConn::Read(std::span<uint8_t> b) {
  if (closed_) co_return ErrNetClosing;
  auto self = shared_from_this();
  if (read_off_ < read_buf_.size()) {
    const size_t n = std::min(b.size(), read_buf_.size() - read_off_);
    std::memcpy(b.data(), read_buf_.data() + read_off_, n);
    read_off_ += n;
    if (read_off_ == read_buf_.size()) {
      read_buf_.clear();
      read_off_ = 0;
    }
    co_return n;
  }
  // Copied before suspending, because Reset may replace op_ while this read is still waiting.
  const Context ctx = op_.first;
  while (true) {
    auto p = co_await channel_->read(ctx, false);
    if (!p) {
      if (closed_) co_return ErrNetClosing;
      co_return p.error();
    }
    // An empty payload would end in a zero-byte read, so the loop waits for the next message
    // instead.
    if (p->opcode != P_CONTROL_V1 || p->payload.empty()) continue;
    if (closed_) co_return ErrNetClosing;
    const size_t n = std::min(b.size(), p->payload.size());
    std::memcpy(b.data(), p->payload.data(), n);
    if (n < p->payload.size()) {
      // Bytes fed meanwhile come first; then the rest of this payload.
      read_buf_.insert(read_buf_.end(), p->payload.begin() + n, p->payload.end());
    }
    co_return n;
  }
}

awaitable<Result<size_t>> ControlConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  // Held for the whole write, so chunks of two concurrent writes cannot interleave in the stream.
  auto guard = co_await write_mu_.Lock();
  if (closed_) co_return ErrNetClosing;
  const Context ctx = op_.first;
  auto a = co_await channel_->SendAck(ctx);
  if (!a) {
    if (closed_) co_return ErrNetClosing;
    co_return a.error();
  }
  if (closed_) co_return ErrNetClosing;
  size_t sent = 0;
  while (sent < b.size()) {
    const size_t n = std::min(kMaxChunk, b.size() - sent);
    auto r = co_await channel_->Send(ctx, P_CONTROL_V1, b.subspan(sent, n));
    if (!r) {
      if (closed_) co_return ErrNetClosing;
      co_return r.error();
    }
    sent += n;
  }
  co_return b.size();
}

Result<void> ControlConn::Close() {
  // Set before the cancel, so that operations woken by it report ErrNetClosing and not the
  // cancellation's own error.
  closed_ = true;
  op_.second();
  read_buf_.clear();
  read_off_ = 0;
  channel_->interruptWrite();
  return Ok();
}

void ControlConn::Reset() {
  op_.second();
  op_ = WithCancel(Context());
  read_buf_.clear();
  read_off_ = 0;
  closed_ = false;
}

void ControlConn::UnsafeFeed(std::span<const uint8_t> b) {
  if (read_off_ > 0 && read_off_ == read_buf_.size()) {
    read_buf_.clear();
    read_off_ = 0;
  }
  read_buf_.insert(read_buf_.end(), b.begin(), b.end());
}

}  // namespace engine::transport::openvpn

#pragma once
// A Conn for protocol tests that plays the peer: the test feeds what the peer sends (and its
// end of stream), and reads every write of the code under test, call by call.

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"

namespace engine {

class WireConn final : public Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      if (closed_) co_return ErrNetClosing;
      if (pos_ < in_.size()) break;
      if (eof_) co_return ErrEOF;
      (void)co_await readers_.Wait();
    }
    const size_t n = std::min(b.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + long(pos_), n, b.begin());
    pos_ += n;
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return ErrNetClosing;
    writes.emplace_back(b.begin(), b.end());
    written_.NotifyAll();
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    readers_.NotifyAll();
    written_.NotifyAll();
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 1)); }
  NetAddr RemoteAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 2)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  void Feed(std::span<const uint8_t> b) {
    in_.insert(in_.end(), b.begin(), b.end());
    readers_.NotifyAll();
  }
  void Feed(std::initializer_list<uint8_t> b) { Feed(std::span<const uint8_t>(b.begin(), b.size())); }
  void FeedEOF() {
    eof_ = true;
    readers_.NotifyAll();
  }
  bool closed() const { return closed_; }
  // Waits until at least n writes happened (or the connection closed), for up to 10 s.
  awaitable<bool> WaitWrites(size_t n) {
    auto limit = WithTimeout(Context{}, std::chrono::seconds(10));
    while (writes.size() < n && !closed_) {
      auto woken = co_await written_.Wait(limit.first);
      if (!woken) break;
    }
    limit.second();
    co_return writes.size() >= n;
  }
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<std::vector<uint8_t>> writes;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  bool closed_ = false, eof_ = false;
  WaitQueue readers_, written_;
};

}  // namespace engine

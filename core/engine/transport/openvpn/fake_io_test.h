#pragma once
// A packet carrier for the tests: packets the test pushes are read, written packets are kept,
// writes can be held back or made to fail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/openvpn/packet.h"

namespace engine::transport::openvpn::testing {

inline Packet MakePacket(std::span<const uint8_t> b) {
  Packet p = Packet::FromPool(b.size() ? b.size() : 1);
  p.Write(b);
  return p;
}

// A byte string from its values, for coroutine bodies (where GCC 12 cannot keep a braced
// list's array across a suspension).
template <class... T>
Bytes B(T... v) {
  return Bytes{uint8_t(v)...};
}

// Starts a task from a coroutine lambda, keeping the lambda (and so its captures) alive for
// as long as the task runs.
template <class F>
awaitable<void> HoldLambda(F f) {
  co_await f();
}
template <class F>
void Go(F f) {
  Spawn(Context(), HoldLambda(std::move(f)));
}

inline Bytes Hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
    i += 2;
  }
  return out;
}

class FakeIO final : public PacketIO {
 public:
  awaitable<Result<Packet>> ReadPacket() override {
    if (closed) co_return ErrNetClosing;
    auto p = co_await in.Receive();
    if (closed) co_return ErrNetClosing;
    if (!p) co_return read_err ? read_err : ErrEOF;
    co_return std::move(*p);
  }
  awaitable<Result<void>> WritePacket(std::span<const uint8_t> b) override {
    ++write_calls;
    if (closed) co_return ErrNetClosing;
    while (block_writes && !closed) (void)co_await unblock.Wait();
    if (closed) co_return ErrNetClosing;
    if (write_err) co_return write_err;
    written.emplace_back(b.begin(), b.end());
    co_return Ok();
  }
  Result<void> Close() override {
    closed = true;
    in.Close();
    unblock.NotifyAll();
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 5000)); }
  NetAddr RemoteAddr() const override { return NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 1194)); }

  void Push(std::span<const uint8_t> b) { ASSERT_TRUE(in.TrySend(MakePacket(b))); }
  void EndWith(Error e) {
    read_err = std::move(e);
    in.Close();
  }
  void Release() {
    block_writes = false;
    unblock.NotifyAll();
  }

  Channel<Packet> in{4096};
  std::vector<Bytes> written;
  Error write_err, read_err;
  bool block_writes = false;
  bool closed = false;
  int write_calls = 0;
  WaitQueue unblock;
};

}  // namespace engine::transport::openvpn::testing

#pragma once
// A packet dialer for the tests: loopback UDP sockets, counted as they open and close, an
// injectable failure, and resolution of IP literals only.

#include <memory>
#include <vector>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/hysteria/utils/utils.h"

// ASSERT_* cannot return from a coroutine.
#define HY_REQUIRE(cond, msg)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

namespace engine::transport::hysteria::testing {

class CountedPacketConn final : public PacketConn {
 public:
  CountedPacketConn(UDPConnPtr inner, std::shared_ptr<int> closes) : inner_(std::move(inner)), closes_(closes) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return inner_->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr a) override {
    // A held write waits until the gate lets one through (or is closed).
    if (gate) (void)co_await gate->Receive();
    co_return co_await inner_->WriteTo(b, std::move(a));
  }
  Result<void> Close() override {
    if (!closed_) ++*closes_;
    closed_ = true;
    return inner_->Close();
  }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<PacketConn> Upstream() const override { return inner_; }
  bool Closed() const { return closed_; }
  const UDPConnPtr& Socket() const { return inner_; }
  std::shared_ptr<Channel<int>> gate;

 private:
  UDPConnPtr inner_;
  std::shared_ptr<int> closes_;  // shared: a connection may close its socket after the dialer is gone
  bool closed_ = false;
};

class LoopbackDialer final : public utils::PacketDialer {
 public:
  std::shared_ptr<int> closesCell = std::make_shared<int>(0);
  int listens = 0, resolves = 0;
  int& closes = *closesCell;
  bool failNext = false;
  // The bare sockets themselves (kept in rawSockets), so that carriers over them batch.
  bool raw = false;
  // Given to every counted socket: their writes wait for it.
  std::shared_ptr<Channel<int>> gate;
  std::vector<NetAddr> listenedFor;
  std::vector<std::shared_ptr<CountedPacketConn>> sockets;
  std::vector<UDPConnPtr> rawSockets;

  engine::Context Context() override { return engine::Context(); }
  awaitable<Result<PacketConnPtr>> ListenPacket(NetAddr remote) override {
    listens++;
    listenedFor.push_back(remote);
    if (failNext) {
      failNext = false;
      co_return NewError("test: no socket");
    }
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!u) co_return u.error();
    if (raw) {
      rawSockets.push_back(*u);
      co_return PacketConnPtr(*u);
    }
    auto c = std::make_shared<CountedPacketConn>(*u, closesCell);
    c->gate = gate;
    sockets.push_back(c);
    co_return PacketConnPtr(c);
  }
  awaitable<Result<NetAddr>> RemoteAddr(std::string host) override {
    resolves++;
    auto a = NetAddr::Parse("udp", host);
    if (!a) co_return a.error();
    if (!a->IsIP()) co_return Errorf("test: cannot resolve %s", host);
    co_return *a;
  }
};

}  // namespace engine::transport::hysteria::testing

#pragma once
// What the Hysteria 2 tests and benchmark share: loopback sockets as the packet dialer, a
// QUIC dial hook straight over them, a connection handler that echoes TCP streams and UDP
// packets (and refuses "reject.test"), a packet connection that fans several loopback
// sockets into one (the server side of port hopping), and the test certificate.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/transport/hysteria2/client.h"
#include "core/engine/transport/hysteria2/server.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::hysteria2::testing {

inline const zup::interop::dialer::TestCert& ServerLeaf() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "hy2.test", .dns = {"hy2.test"}}, nullptr));
  return *c;
}

inline std::shared_ptr<component::tls::utls::ServerConfig> ServerTLS() {
  return component::tls::utls::testing::ServerConfigFor(ServerLeaf(), {});
}

inline std::shared_ptr<component::tls::utls::Config> ClientTLS() {
  auto c = std::make_shared<component::tls::utls::Config>();
  c->server_name = "hy2.test";
  c->insecure_skip_verify = true;  // the tests' throw-away certificate
  return c;
}

// Loopback UDP sockets; counts them.
class LoopbackDialer final : public constant::Dialer {
 public:
  int listens = 0;
  awaitable<Result<engine::ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return NewError("test: no TCP here");
  }
  awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    listens++;
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!u) co_return u.error();
    co_return engine::PacketConnPtr(*u);
  }
};

// The dial hook: one socket from the packet dialer, QUIC over it (owned by the connection).
inline QuicDialFunc DirectQuicDial() {
  return [](Context ctx, std::string addr, constant::DialerPtr d, std::shared_ptr<const component::tls::utls::Config> tls,
            component::quic::Config cfg, bool early) -> awaitable<Result<std::pair<PacketConnPtr, quic::ConnectionPtr>>> {
    auto ap = AddrPort::Parse(addr);
    if (!ap) co_return Errorf("test: %s is not an address", addr);
    auto pc = co_await d->ListenPacket(ctx, "udp", "", *ap);
    if (!pc) co_return pc.error();
    cfg.early_data = early;
    auto c = co_await component::quic::Dial(ctx, *pc, NetAddr("udp", *ap), tls, cfg, std::nullopt, true);
    if (!c) {
      (void)(*pc)->Close();
      co_return c.error();
    }
    co_return std::pair<PacketConnPtr, quic::ConnectionPtr>(*pc, *c);
  };
}

// TCP streams echoed (a refusal for "reject.test"), UDP packets echoed from the address they
// went to; who and where are recorded.
class EchoHandler final : public ConnectionHandler {
 public:
  std::vector<std::string> users, addrs;
  int sessions = 0;
  awaitable<void> NewConnection(ProxyStreamPtr s, std::string addr, std::string user) override {
    users.push_back(user);
    addrs.push_back(addr);
    if (addr.rfind("reject.test:", 0) == 0) {
      (void)co_await s->Answer(false, "refused by the test");
      co_return;
    }
    std::vector<uint8_t> b(64 * 1024);
    for (;;) {
      auto n = co_await s->Read(b);
      if (!n) break;
      if (!co_await s->Write(std::span<const uint8_t>(b.data(), *n))) break;
    }
    (void)s->CloseWrite();
  }
  awaitable<void> NewPacketConnection(PacketConnPtr session, std::string user) override {
    users.push_back(user);
    sessions++;
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto d = co_await session->ReadFrom(b);
      if (!d) break;
      if (!co_await session->WriteTo(std::span<const uint8_t>(b.data(), d->n), d->addr)) break;
    }
  }
};

// Several sockets read as one; an answer leaves through the socket its address last came
// to. Counts the datagrams each socket got.
class FanIn final : public PacketConn, public std::enable_shared_from_this<FanIn> {
 public:
  static std::shared_ptr<FanIn> Open(size_t n) {
    auto f = std::make_shared<FanIn>();
    for (size_t i = 0; i < n; i++) {
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      if (!u) return nullptr;
      f->socks_.push_back(*u);
      f->got.push_back(0);
    }
    for (size_t i = 0; i < n; i++) Spawn(Pump(f, i));
    return f;
  }
  std::vector<uint16_t> Ports() const {
    std::vector<uint16_t> p;
    for (const auto& s : socks_) p.push_back(s->LocalAddr().Port());
    return p;
  }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto d = co_await q_.Receive();
    if (!d) co_return ErrNetClosing;
    const size_t n = std::min(b.size(), d->bytes.size());
    std::memcpy(b.data(), d->bytes.data(), n);
    co_return Datagram{n, d->from};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    size_t i = 0;
    if (auto it = route_.find(addr.String()); it != route_.end()) i = it->second;
    co_return co_await socks_[i]->WriteTo(b, addr);
  }
  Result<void> Close() override {
    q_.Close();
    for (auto& s : socks_) (void)s->Close();
    return Ok();
  }
  NetAddr LocalAddr() const override { return socks_[0]->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<uint64_t> got;

 private:
  struct Item {
    std::vector<uint8_t> bytes;
    NetAddr from;
  };
  static awaitable<void> Pump(std::shared_ptr<FanIn> f, size_t i) {
    std::weak_ptr<FanIn> weak = f;
    auto s = f->socks_[i];
    f.reset();
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto d = co_await s->ReadFrom(b);
      if (!d) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      self->got[i]++;
      self->route_[d->addr.String()] = i;
      (void)self->q_.TrySend(Item{std::vector<uint8_t>(b.begin(), b.begin() + d->n), d->addr});
    }
  }
  std::vector<PacketConnPtr> socks_;
  std::map<std::string, size_t> route_;
  Channel<Item> q_{4096};
};

}  // namespace engine::transport::hysteria2::testing

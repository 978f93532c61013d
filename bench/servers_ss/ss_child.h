#pragma once
// Our Shadowsocks server as the child process of the server benchmarks: one server per port
// with its method and password, every stream straight to its destination IP, every datagram
// answered with its own bytes as if its destination echoed it, until the process is stopped.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/servers_trojan/trojan_child.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"

namespace zup::bench {

// Streams as DirectTunnel; a datagram goes back to its sender from its destination.
class EchoUDPTunnel final : public engine::constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, engine::constant::MetadataPtr m) override {
    direct_.HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(engine::constant::UDPPacketPtr p, engine::constant::MetadataPtr m) override {
    engine::NetAddr from("udp", engine::AddrPort(m->DstIP, m->DstPort));
    engine::Spawn([](engine::constant::UDPPacketPtr p, engine::NetAddr from) -> engine::awaitable<void> {
      (void)co_await p->WriteBackTo(p->Data(), std::move(from));
      p->Drop();
    }(std::move(p), std::move(from)));
  }
  std::shared_ptr<engine::constant::NatTable> NatTable() override { return nullptr; }

 private:
  DirectTunnel direct_;
};

struct SsChildServer {
  uint16_t port = 0;
  std::string cipher, password;
  bool udp = false;
};

// The servers in the order given (a caller waits for the last port).
inline int ServeShadowsocks(const std::vector<SsChildServer>& list) {
  namespace lc = engine::listener::config;
  int rc = 0;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    auto tunnel = std::make_shared<EchoUDPTunnel>();
    std::vector<std::shared_ptr<lc::MultiAddrListener>> servers;
    for (const auto& s : list) {
      lc::ShadowsocksServer r;
      r.Enable = true;
      r.Listen = "127.0.0.1:" + std::to_string(s.port);
      r.Cipher = s.cipher;
      r.Password = s.password;
      r.Udp = s.udp;
      auto l = engine::listener::shadowsocks::New({}, r, tunnel, {});
      if (!l) {
        std::fprintf(stderr, "our %s server: %s\n", s.cipher.c_str(), l.error().Message().c_str());
        rc = 1;
        co_return;
      }
      servers.push_back(*l);
    }
    for (;;) co_await engine::SleepFor(std::chrono::hours(1));
  });
  return rc;
}

}  // namespace zup::bench

#pragma once
// Our Trojan server as the child process of the server benchmarks: every stream straight to its
// destination IP, one server per port (over TLS, with a WebSocket path when given), until the
// process is stopped.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/trojan/trojan.h"

namespace zup::bench {

class DirectTunnel final : public engine::constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, engine::constant::MetadataPtr m) override {
    engine::Spawn([](engine::ConnPtr conn, engine::constant::MetadataPtr m) -> engine::awaitable<void> {
      auto out = co_await engine::DialTCP(
          {}, engine::AddrPort(m->DstIP.IsValid() ? m->DstIP : engine::IP::V4(127, 0, 0, 1), m->DstPort));
      if (!out) {
        (void)conn->Close();
        co_return;
      }
      co_await engine::common::net::Relay(conn, *out);
    }(std::move(conn), std::move(m)));
  }
  void HandleUDPPacket(engine::constant::UDPPacketPtr p, engine::constant::MetadataPtr) override { p->Drop(); }
  std::shared_ptr<engine::constant::NatTable> NatTable() override { return nullptr; }
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ports: each port with its WebSocket path ("" for plain TLS).
inline int ServeTrojan(std::vector<std::pair<uint16_t, std::string>> ports, const std::string& cert,
                       const std::string& key, const std::string& password) {
  int rc = 0;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    auto tunnel = std::make_shared<DirectTunnel>();
    std::vector<std::shared_ptr<engine::listener::config::MultiAddrListener>> servers;
    for (const auto& [port, path] : ports) {
      engine::listener::config::TrojanServer s;
      s.Enable = true;
      s.Listen = "127.0.0.1:" + std::to_string(port);
      s.Users = {{"bench", password}};
      s.Certificate = ReadWholeFile(cert);
      s.PrivateKey = ReadWholeFile(key);
      s.WsPath = path;
      auto l = engine::listener::trojan::New(engine::listener::inbound::ListenConfig(), tunnel, {}, s);
      if (!l) {
        std::fprintf(stderr, "our server: %s\n", l.error().Message().c_str());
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

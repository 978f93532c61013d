#pragma once
// The download the inbound benchmarks measure: nginx serving one large file on a loopback
// port, a tunnel that takes every stream straight to its destination (as the DIRECT outbound
// does), and curl's speed through a proxy port. The inbound and control-API benchmarks share it.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/engine/adapter/outbound/interop/peer.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/constant/adapters.h"
#include "tests/interop/dialer/peer.h"

namespace zup::bench {

inline constexpr size_t kDownloadBody = 512u << 20;

// Streams go straight to their destination, as the DIRECT outbound takes them.
class DirectTunnel final : public engine::constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, engine::constant::MetadataPtr m) override {
    engine::Spawn(Relay(conn, m));
  }
  void HandleUDPPacket(engine::constant::UDPPacketPtr p, engine::constant::MetadataPtr) override { p->Drop(); }
  std::shared_ptr<engine::constant::NatTable> NatTable() override { return nullptr; }

 private:
  static engine::awaitable<void> Relay(engine::ConnPtr conn, engine::constant::MetadataPtr m) {
    engine::IP ip = m->DstIP.IsValid() ? m->DstIP : engine::IP::V4(127, 0, 0, 1);
    auto out = co_await engine::DialTCP({}, engine::AddrPort(ip, m->DstPort));
    if (!out) {
      (void)conn->Close();
      co_return;
    }
    co_await engine::common::net::Relay(conn, *out);
  }
};

// curl's download speed in MB/s (0 on failure or a short body), run on the blocking pool so
// the loop serves.
inline engine::awaitable<double> Curl(std::string args) {
  auto fn = [args] {
    int status = 0;
    std::string out = zup::interop::dialer::CommandOutput(
        "curl -s --max-time 120 -o /dev/null -w '%{speed_download} %{size_download}' " + args, &status);
    double speed = 0;
    unsigned long long size = 0;
    if (status != 0 || std::sscanf(out.c_str(), "%lf %llu", &speed, &size) != 2 || size < kDownloadBody) return 0.0;
    return speed / 1e6;
  };
  co_return co_await engine::RunBlocking(fn);
}

// nginx serving body.bin (kDownloadBody bytes) from a fresh folder.
struct BodyServer {
  engine::adapter::outbound::interop::TempDir dir;
  std::unique_ptr<engine::adapter::outbound::interop::Peer> nginx;
  std::string url;  // of body.bin; empty when nginx did not start

  BodyServer() {
    namespace peers = engine::adapter::outbound::interop;
    {
      std::ofstream body(dir.File("body.bin"), std::ios::binary);
      std::string chunk(1 << 20, 'z');
      for (size_t i = 0; i < (kDownloadBody >> 20); i++) body << chunk;
    }
    const std::string d = dir.Path().string();
    nginx = std::make_unique<peers::Peer>(
        std::vector<std::string>{"nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf", "-g", "daemon off; master_process off;"},
        "nginx.conf",
        "error_log {dir}/error.log;\npid {dir}/nginx.pid;\nevents { worker_connections 64; }\n"
        "http {\n access_log off;\n client_body_temp_path {dir}/body;\n proxy_temp_path {dir}/proxy;\n"
        " fastcgi_temp_path {dir}/fcgi;\n uwsgi_temp_path {dir}/uwsgi;\n scgi_temp_path {dir}/scgi;\n"
        " sendfile on;\n server {\n  listen 127.0.0.1:{port};\n  root " + d + ";\n }\n}\n");
    if (nginx->Ready()) url = "http://127.0.0.1:" + std::to_string(nginx->Port()) + "/body.bin";
  }
};

}  // namespace zup::bench

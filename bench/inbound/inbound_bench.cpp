#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/engine/adapter/outbound/interop/peer.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/listener/mixed/mixed.h"
#include "tests/interop/dialer/peer.h"

using namespace engine;

namespace {

constexpr size_t kBody = 512u << 20;
constexpr int kRounds = 3;

// Streams go straight to their destination, as the DIRECT outbound takes them.
class DirectTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr m) override { Spawn(Relay(conn, m)); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

 private:
  static awaitable<void> Relay(ConnPtr conn, constant::MetadataPtr m) {
    IP ip = m->DstIP.IsValid() ? m->DstIP : IP::V4(127, 0, 0, 1);
    auto out = co_await DialTCP({}, AddrPort(ip, m->DstPort));
    if (!out) {
      (void)conn->Close();
      co_return;
    }
    co_await common::net::Relay(conn, *out);
  }
};

// curl's download speed in MB/s (0 on failure), run on the blocking pool so the loop serves.
awaitable<double> Curl(std::string args) {
  auto fn = [args] {
    int status = 0;
    std::string out = zup::interop::dialer::CommandOutput(
        "curl -s --max-time 120 -o /dev/null -w '%{speed_download} %{size_download}' " + args, &status);
    double speed = 0;
    unsigned long long size = 0;
    if (status != 0 || std::sscanf(out.c_str(), "%lf %llu", &speed, &size) != 2 || size < kBody) return 0.0;
    return speed / 1e6;
  };
  co_return co_await RunBlocking(fn);
}

}  // namespace

int main() {
  namespace peers = engine::adapter::outbound::interop;
  peers::TempDir dir;
  {
    std::ofstream body(dir.File("body.bin"), std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (size_t i = 0; i < (kBody >> 20); i++) body << chunk;
  }
  const std::string d = dir.Path().string();
  peers::Peer nginx({"nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf", "-g", "daemon off; master_process off;"},
                    "nginx.conf",
                    "error_log {dir}/error.log;\npid {dir}/nginx.pid;\nevents { worker_connections 64; }\n"
                    "http {\n access_log off;\n client_body_temp_path {dir}/body;\n proxy_temp_path {dir}/proxy;\n"
                    " fastcgi_temp_path {dir}/fcgi;\n uwsgi_temp_path {dir}/uwsgi;\n scgi_temp_path {dir}/scgi;\n"
                    " sendfile on;\n server {\n  listen 127.0.0.1:{port};\n  root " + d + ";\n }\n}\n");
  if (!nginx.Ready()) {
    std::printf("nginx did not start: %s\n", nginx.Log().c_str());
    return 1;
  }
  auto dante = peers::StartDante();
  peers::Peer tinyproxy({"tinyproxy", "-d", "-c", "{dir}/tinyproxy.conf"}, "tinyproxy.conf",
                        std::string(::getuid() == 0 ? "User nobody\nGroup nogroup\n" : "") +
                            "Port {port}\nListen 127.0.0.1\nTimeout 120\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Error\n"
                            "ConnectPort " + std::to_string(nginx.Port()) + "\n");
  if (!dante.Ready() || !tinyproxy.Ready()) {
    std::printf("reference proxies did not start: dante %s; tinyproxy %s\n", dante.Log().c_str(), tinyproxy.Log().c_str());
    return 1;
  }
  engine::listener::inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/body.bin";
  double ours_socks = 0, ours_connect = 0, dante_socks = 0, tiny_connect = 0;
  bool ok = RunFor(std::chrono::seconds(900), [&]() -> awaitable<void> {
    auto tunnel = std::make_shared<DirectTunnel>();
    auto l = engine::listener::mixed::New("127.0.0.1:0", tunnel);
    if (!l) {
      std::printf("mixed listener: %s\n", l.error().Message().c_str());
      co_return;
    }
    std::string ours = (*l)->Address();
    std::string dante_at = "127.0.0.1:" + std::to_string(dante.Port());
    std::string tiny_at = "127.0.0.1:" + std::to_string(tinyproxy.Port());
    for (int round = 0; round < kRounds; round++) {
      ours_socks = std::max(ours_socks, co_await Curl("--socks5 " + ours + " " + url));
      dante_socks = std::max(dante_socks, co_await Curl("--socks5 " + dante_at + " " + url));
      ours_connect = std::max(ours_connect, co_await Curl("-p -x http://" + ours + " " + url));
      tiny_connect = std::max(tiny_connect, co_await Curl("-p -x http://" + tiny_at + " " + url));
    }
    (void)(*l)->Close();
  });
  if (!ok || ours_socks == 0 || ours_connect == 0 || dante_socks == 0 || tiny_connect == 0) {
    std::printf("inbound benchmark did not complete (ours socks5 %.1f, dante %.1f, ours CONNECT %.1f, tinyproxy %.1f MB/s)\n",
                ours_socks, dante_socks, ours_connect, tiny_connect);
    return 1;
  }
  std::printf("mixed port, SOCKS5:   %.1f MB/s (best of %d, %zu MiB)\n", ours_socks, kRounds, kBody >> 20);
  std::printf("dante, SOCKS5:        %.1f MB/s\n", dante_socks);
  std::printf("mixed port, CONNECT:  %.1f MB/s\n", ours_connect);
  std::printf("tinyproxy, CONNECT:   %.1f MB/s\n", tiny_connect);
  std::printf("mixed_socks5_vs_dante: %.2f\n", ours_socks / dante_socks);
  std::printf("mixed_connect_vs_tinyproxy: %.2f\n", ours_connect / tiny_connect);
  std::printf("mixed_vs_reference: %.2f\n", std::min(ours_socks / dante_socks, ours_connect / tiny_connect));
  return 0;
}

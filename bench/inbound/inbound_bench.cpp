#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/inbound/direct_download.h"
#include "core/engine/listener/mixed/mixed.h"

using namespace engine;

using zup::bench::Curl;
using zup::bench::kDownloadBody;

namespace {

constexpr int kRounds = 3;

}  // namespace

int main() {
  namespace peers = engine::adapter::outbound::interop;
  zup::bench::BodyServer body;
  if (body.url.empty()) {
    std::printf("nginx did not start: %s\n", body.nginx->Log().c_str());
    return 1;
  }
  auto dante = peers::StartDante();
  peers::Peer tinyproxy({"tinyproxy", "-d", "-c", "{dir}/tinyproxy.conf"}, "tinyproxy.conf",
                        std::string(::getuid() == 0 ? "User nobody\nGroup nogroup\n" : "") +
                            "Port {port}\nListen 127.0.0.1\nTimeout 120\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Error\n"
                            "ConnectPort " + std::to_string(body.nginx->Port()) + "\n");
  if (!dante.Ready() || !tinyproxy.Ready()) {
    std::printf("reference proxies did not start: dante %s; tinyproxy %s\n", dante.Log().c_str(), tinyproxy.Log().c_str());
    return 1;
  }
  engine::listener::inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  const std::string url = body.url;
  double ours_socks = 0, ours_connect = 0, dante_socks = 0, tiny_connect = 0;
  bool ok = RunFor(std::chrono::seconds(900), [&]() -> awaitable<void> {
    auto tunnel = std::make_shared<zup::bench::DirectTunnel>();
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
  std::printf("mixed port, SOCKS5:   %.1f MB/s (best of %d, %zu MiB)\n", ours_socks, kRounds, kDownloadBody >> 20);
  std::printf("dante, SOCKS5:        %.1f MB/s\n", dante_socks);
  std::printf("mixed port, CONNECT:  %.1f MB/s\n", ours_connect);
  std::printf("tinyproxy, CONNECT:   %.1f MB/s\n", tiny_connect);
  std::printf("mixed_socks5_vs_dante: %.2f\n", ours_socks / dante_socks);
  std::printf("mixed_connect_vs_tinyproxy: %.2f\n", ours_connect / tiny_connect);
  std::printf("mixed_vs_reference: %.2f\n", std::min(ours_socks / dante_socks, ours_connect / tiny_connect));
  return 0;
}

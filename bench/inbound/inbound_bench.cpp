/*
 * Measures how fast one large file downloads through the mixed listener compared with two
 * reference proxies, dante for SOCKS5 and tinyproxy for CONNECT. The listener runs inside this
 * process on the engine's loop, while nginx, the references and curl are separate programs. Each
 * round does four downloads one after another and yields two ratios of ours to the reference. The
 * last line printed is the lower of the two medians, and a failed start or download ends the run
 * with exit code 1.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/inbound/direct_download.h"
#include "bench/rounds.h"
#include "core/engine/listener/mixed/mixed.h"

using namespace engine;

using zup::bench::Curl;
using zup::bench::kDownloadBody;

int main() {
  namespace peers = engine::adapter::outbound::interop;
  zup::bench::BodyServer body;
  if (body.url.empty()) {
    std::printf("nginx did not start: %s\n", body.nginx->Log().c_str());
    return 1;
  }
  auto dante = peers::StartDante();
  // Needs nginx running already, because ConnectPort limits CONNECT to the port nginx got. The
  // User and Group lines are added only for root, the one case where switching accounts is
  // possible.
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
  // Each round fetches through all four; the order of ours and the reference alternates.
  zup::bench::RatioRounds socks("mixed_socks5_vs_dante"), connect("mixed_connect_vs_tinyproxy");
  // Cleared inside the coroutine when a step fails there, which has then printed its own reason;
  // ok covers the run as a whole.
  bool complete = true;
  bool ok = RunFor(std::chrono::seconds(900), [&]() -> awaitable<void> {
    auto tunnel = std::make_shared<zup::bench::DirectTunnel>();
    // Port 0 lets the kernel choose, so the address for curl has to be read back from the
    // listener.
    auto l = engine::listener::mixed::New("127.0.0.1:0", tunnel);
    if (!l) {
      std::printf("mixed listener: %s\n", l.error().Message().c_str());
      complete = false;
      co_return;
    }
    std::string ours = (*l)->Address();
    std::string dante_at = "127.0.0.1:" + std::to_string(dante.Port());
    std::string tiny_at = "127.0.0.1:" + std::to_string(tinyproxy.Port());
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n && complete; round++) {
      double ours_socks = 0, ours_connect = 0, dante_socks = 0, tiny_connect = 0;
      if (round % 2 == 0) {
        ours_socks = co_await Curl("--socks5 " + ours + " " + url);
        dante_socks = co_await Curl("--socks5 " + dante_at + " " + url);
        // With -p curl tunnels by CONNECT even for an http URL; -x alone would send a plain
        // proxied GET.
        ours_connect = co_await Curl("-p -x http://" + ours + " " + url);
        tiny_connect = co_await Curl("-p -x http://" + tiny_at + " " + url);
      } else {
        dante_socks = co_await Curl("--socks5 " + dante_at + " " + url);
        ours_socks = co_await Curl("--socks5 " + ours + " " + url);
        tiny_connect = co_await Curl("-p -x http://" + tiny_at + " " + url);
        ours_connect = co_await Curl("-p -x http://" + ours + " " + url);
      }
      // Curl gives 0 for a failed or short download, so stopping here also keeps zero out of the
      // divisions below.
      if (ours_socks == 0 || ours_connect == 0 || dante_socks == 0 || tiny_connect == 0) {
        std::printf("inbound benchmark did not complete (ours socks5 %.1f, dante %.1f, ours CONNECT %.1f, tinyproxy %.1f MB/s)\n",
                    ours_socks, dante_socks, ours_connect, tiny_connect);
        complete = false;
        break;
      }
      // Above 1 means ours was faster: 900 MB/s against 600 adds 1.5.
      socks.Add(ours_socks / dante_socks, "mixed port SOCKS5 %.1f MB/s, dante %.1f MB/s (%zu MiB)", ours_socks, dante_socks,
                kDownloadBody >> 20);
      connect.Add(ours_connect / tiny_connect, "mixed port CONNECT %.1f MB/s, tinyproxy %.1f MB/s", ours_connect, tiny_connect);
    }
    (void)(*l)->Close();
  });
  if (!ok || !complete) {
    if (!ok) std::printf("inbound benchmark did not complete in time\n");
    return 1;
  }
  socks.PrintMedian();
  connect.PrintMedian();
  // The weaker protocol decides: medians of 1.20 and 0.95 print 0.95.
  std::printf("mixed_vs_reference: %.2f\n", std::min(socks.Median(), connect.Median()));
  return 0;
}

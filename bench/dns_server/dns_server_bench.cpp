// ./dev bench dns_server
//
// dnsperf against dnsmasq answering from its cache, then against the local DNS server (the
// full handler chain and the resolver's cache), both with unbound behind them and the same
// query list, then dnsmasq again. Each side is warmed so every name is cached before the
// measured run. The last line is the ratio of the two query rates.

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/engine/dns/interop/peer.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"

using namespace engine;
using namespace engine::dns;
using namespace std::chrono_literals;

namespace {

constexpr int kNames = 2000;
constexpr int kSeconds = 5;

std::string Zone() {
  std::string out;
  for (int i = 0; i < kNames; i++)
    out += "  local-data: \"h" + std::to_string(i) + ".zone. 3600 IN A 192.0.2." + std::to_string(i % 250 + 1) + "\"\n";
  return out;
}

}  // namespace

int main() {
  interop::Unbound peer("  num-threads: 1\n  msg-cache-size: 64m\n  rrset-cache-size: 64m\n" + Zone());
  if (!peer.Ready()) {
    std::printf("unbound did not start\n");
    return 1;
  }
  // Forwarding to unbound with a cache large enough for every name.
  interop::Dnsmasq dnsmasq({}, {"--server=127.0.0.1#" + std::to_string(peer.Port()), "--cache-size=10000",
                                "--dns-forward-max=1000"});
  if (!dnsmasq.Ready()) {
    std::printf("dnsmasq did not start\n");
    return 1;
  }
  std::string data = (std::filesystem::temp_directory_path() / ("zup-dnsperf-server-" + std::to_string(getpid()))).string();
  {
    std::ofstream f(data);
    for (int i = 0; i < kNames; i++) f << "h" << i << ".zone A\n";  // dnsmasq answers .test itself
  }

  (void)interop::DnsPerf(dnsmasq.Port(), data, 1);  // fills dnsmasq's cache
  const double before = interop::DnsPerf(dnsmasq.Port(), data, kSeconds);

  Config cfg;
  cfg.NameServer = {NameServer{"", peer.Addr(), nullptr, "", {}, false}};
  auto resolvers = std::make_shared<Resolvers>(NewResolver(cfg));
  auto enhancer = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  const uint16_t port = interop::FreePort();
  double ours = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    ReCreateServer("127.0.0.1:" + std::to_string(port), std::make_shared<InboundListenConfig>(),
                   NewService(newHandler(resolvers, enhancer)));
    for (int i = 0; i < 200 && !(CurrentServer() && CurrentServer()->UDPAddr()); i++) co_await SleepFor(10ms);
  });
  // The engine loop runs as the engine runs it (io_context::run), not one handler at a time.
  std::thread perf([&] {
    (void)interop::DnsPerf(port, data, 1);  // fills the resolver's cache
    ours = interop::DnsPerf(port, data, kSeconds);
    Post([] {
      ReCreateServer("", nullptr, nullptr);
      Loop().stop();
    });
  });
  Loop().restart();
  Loop().run();
  perf.join();

  const double after = interop::DnsPerf(dnsmasq.Port(), data, kSeconds);
  const double theirs = (before + after) / 2;
  std::filesystem::remove(data);
  std::printf("dnsmasq from its cache: %.0f queries/s (%.0f before, %.0f after)\n", theirs, before, after);
  std::printf("local server from its cache: %.0f queries/s\n", ours);
  std::printf("local_server_vs_dnsmasq_cached: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}

// ./dev bench dns_server
//
// dnsperf against dnsmasq answering from its cache and against the local DNS server (the
// full handler chain and the resolver's cache), both with unbound behind them and the same
// query list, in alternating rounds (ZUP_BENCH_ROUNDS, five by default). Each side is warmed
// so every name is cached before the first measured round. Each round prints both query
// rates and their ratio; the last line is the median of the rounds' ratios.

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "bench/dns/local_server.h"
#include "bench/rounds.h"
#include "core/engine/dns/interop/peer.h"
#include "core/engine/dns/resolver.h"

using namespace engine;
using namespace engine::dns;
using namespace std::chrono_literals;

namespace {

constexpr int kNames = 2000;
constexpr int kSeconds = 3;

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

  Config cfg;
  cfg.NameServer = {NameServer{"", peer.Addr(), nullptr, "", {}, false}};
  const uint16_t port = zup::bench::StartLocalDNSServer(std::make_shared<Resolvers>(NewResolver(cfg)));
  zup::bench::RatioRounds rounds("local_server_vs_dnsmasq_cached");
  // The engine loop runs as the engine runs it (io_context::run), not one handler at a time;
  // dnsperf runs from this thread meanwhile.
  std::thread perf([&] {
    (void)interop::DnsPerf(port, data, 1);  // fills the resolver's cache
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n; round++) {
      double theirs = 0, ours = 0;
      // The side that goes first alternates, so a drift of the machine's load weighs on both.
      if (round % 2 == 0) {
        theirs = interop::DnsPerf(dnsmasq.Port(), data, kSeconds);
        ours = interop::DnsPerf(port, data, kSeconds);
      } else {
        ours = interop::DnsPerf(port, data, kSeconds);
        theirs = interop::DnsPerf(dnsmasq.Port(), data, kSeconds);
      }
      rounds.Add(theirs > 0 ? ours / theirs : 0.0, "dnsmasq from its cache %.0f queries/s, local server from its cache %.0f queries/s",
                 theirs, ours);
    }
    Post([] {
      ReCreateServer("", nullptr, nullptr);
      Loop().stop();
    });
  });
  Loop().restart();
  Loop().run();
  perf.join();
  std::filesystem::remove(data);
  rounds.PrintMedian();
  return 0;
}

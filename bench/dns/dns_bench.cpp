// ./dev bench dns
//
// 1. The cost of a cached LookupIP (both families answered from the resolver's cache).
// 2. dnsperf against unbound directly and against our resolver, whose upstream is the same
//    unbound, behind the engine's own UDP front (the local DNS server with the resolver alone
//    in its chain: batched reads and writes, answers from the cache without a task), in
//    alternating rounds (ZUP_BENCH_ROUNDS, five by default). Each round prints both query
//    rates and their ratio; the last line is the median of the rounds' ratios.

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
    out += "  local-data: \"h" + std::to_string(i) + ".test. 3600 IN A 192.0.2." + std::to_string(i % 250 + 1) + "\"\n";
  return out + "  local-data: \"h1.test. 3600 IN AAAA 2001:db8::1\"\n";
}

double DnsPerf(uint16_t port, const std::string& data) { return interop::DnsPerf(port, data, kSeconds); }

}  // namespace

int main() {
  interop::Unbound peer("  num-threads: 1\n  msg-cache-size: 64m\n  rrset-cache-size: 64m\n" + Zone());
  if (!peer.Ready()) {
    std::printf("unbound did not start\n");
    return 1;
  }
  Config cfg;
  cfg.NameServer = {NameServer{"", peer.Addr(), nullptr, "", {}, false}};
  auto rs = NewResolver(cfg);
  auto r = rs.Resolver;

  // 1. Cached LookupIP.
  constexpr int kLookups = 200000;
  double ns_per_lookup = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    (void)co_await r->LookupIP({}, "h1.test");
    (void)co_await r->LookupIP({}, "h1.test");
    auto start = SteadyClock::now();
    for (int i = 0; i < kLookups; i++) {
      auto ips = co_await r->LookupIP({}, "h1.test");
      if (!ips || ips->empty()) std::abort();
    }
    ns_per_lookup = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / kLookups;
  });
  std::printf("cached LookupIP: %.0f ns/op (%d lookups)\n", ns_per_lookup, kLookups);

  // 2. Query rates.
  std::string data = (std::filesystem::temp_directory_path() / "zup-dnsperf-queries").string();
  {
    std::ofstream f(data);
    for (int i = 0; i < kNames; i++) f << "h" << i << ".test A\n";
  }
  const uint16_t port = zup::bench::StartLocalDNSServer(std::make_shared<Resolvers>(rs));
  zup::bench::RatioRounds rounds("resolver_vs_direct_unbound");
  // The engine loop runs as the engine runs it (io_context::run), not one handler at a time;
  // dnsperf runs from this thread meanwhile.
  std::thread perf([&] {
    (void)interop::DnsPerf(port, data, 1);  // the first pass waits for unbound; then all is cached
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n; round++) {
      double direct = 0, through = 0;
      // The side that goes first alternates, so a drift of the machine's load weighs on both.
      if (round % 2 == 0) {
        direct = DnsPerf(peer.Port(), data);
        through = DnsPerf(port, data);
      } else {
        through = DnsPerf(port, data);
        direct = DnsPerf(peer.Port(), data);
      }
      rounds.Add(direct > 0 ? through / direct : 0.0, "unbound direct %.0f queries/s, resolver to unbound %.0f queries/s",
                 direct, through);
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

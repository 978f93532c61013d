// iperf3 TCP throughput from the engine's namespace to an iperf3 server behind a veth: over
// the bare veth, through the TUN with the system stack, and through the TUN with the
// user-space stack, each forwarded DIRECT out over the same veth. Needs root and iperf3.
//   bench_ipstack            the driver; alternates the three paths in rounds (ZUP_BENCH_ROUNDS,
//                            five by default), prints every round and the medians, last
//                            tun_userspace_vs_veth: N
//   bench_ipstack --engine   the engine side, run by the driver inside the namespace
// IPSTACK_BENCH_MTU sets the adapter's MTU (9000 by default), IPSTACK_BENCH_ARGS adds iperf3
// arguments (e.g. "-R" or "-P 4").

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/rounds.h"
#include "bench/tun/netns_bench.h"
#include "core/engine/listener/tun/interop/tun_engine.h"
#include "core/engine/listener/tun/ipstack/ipstack.h"

namespace ipstack_bench {

namespace nb = zup::bench::netns;

// Measures through the engine side with `stack`; 0 when it did not start.
double ThroughTun(const char* self, const nb::Namespaces& ns, const std::string& stack, const std::string& mtu,
                  int seconds) {
  return nb::ThroughEngine(self, ns, stack, "stack=" + stack + " mtu=" + mtu, seconds,
                           nb::Env("IPSTACK_BENCH_ARGS", ""))
      .value_or(0);
}

int Driver(const char* self) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_ipstack needs root (network namespaces, /dev/net/tun)\n");
    return 1;
  }
  nb::Namespaces ns("zib" + std::to_string(::getpid()));
  if (!ns.ok()) {
    std::fprintf(stderr, "namespace set-up failed\n");
    return 1;
  }
  const int seconds = 5;
  const std::string mtu = nb::Env("IPSTACK_BENCH_MTU", "9000");
  // Single runs move by a tenth on a shared machine: the three paths alternate in rounds and
  // each ratio is the median of its rounds'.
  zup::bench::RatioRounds system("tun_system_vs_veth", 3), user("tun_userspace_vs_veth", 3);
  for (int round = 1, rounds = zup::bench::RoundCount(); round <= rounds; ++round) {
    const double veth = nb::Iperf(ns.engine(), seconds, nb::Env("IPSTACK_BENCH_ARGS", ""));
    const double sys = ThroughTun(self, ns, "system", mtu, seconds);
    const double own = ThroughTun(self, ns, "gvisor", mtu, seconds);
    if (own == 0 || veth == 0) {
      std::fprintf(stderr, "round %d: a run failed (veth %.0f, user-space stack %.0f bit/s)\n", round, veth, own);
      return 1;
    }
    std::printf("round %d: iperf3 TCP over the bare veth %.1f Mbit/s; through TUN (MTU %s), DIRECT: system stack "
                "%.1f Mbit/s, user-space stack %.1f Mbit/s\n",
                round, veth / 1e6, mtu.c_str(), sys / 1e6, own / 1e6);
    system.Add(sys / veth, "system stack over veth");
    user.Add(own / veth, "user-space stack over veth");
  }
  system.PrintMedian();
  user.PrintMedian();
  return 0;
}

}  // namespace ipstack_bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine") {
    engine::listener::tun::ipstack::Install();
    return engine::listener::tun::netns::Main(argc, argv, 2);
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return ipstack_bench::Driver(self.c_str());
}

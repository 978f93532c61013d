// iperf3 TCP throughput from the engine's namespace to an iperf3 server behind a veth: once
// over the bare veth, once through the TUN adapter, the system stack and DIRECT out over the
// same veth, in alternating rounds (TUN_BENCH_ROUNDS, 5 by default). Needs root (namespaces,
// /dev/net/tun) and iperf3.
//   bench_tun            the driver; prints each round's figures and, last, the median ratio
//                        tun_system_vs_veth: N
//   bench_tun --engine   the engine side, run by the driver inside the namespace

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/tun/netns_bench.h"
#include "core/engine/listener/tun/interop/tun_engine.h"

namespace tun_bench {

namespace nb = zup::bench::netns;

int Driver(const char* self) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_tun needs root (network namespaces, /dev/net/tun)\n");
    return 1;
  }
  nb::Namespaces ns("ztb" + std::to_string(::getpid()));
  if (!ns.ok()) {
    std::fprintf(stderr, "namespace set-up failed\n");
    return 1;
  }
  const int seconds = 5;
  // The adapter's MTU is the setting's default (9000) unless TUN_BENCH_MTU names another.
  const std::string mtu = nb::Env("TUN_BENCH_MTU", "9000");
  // Single runs of either path move by a tenth between runs on a shared machine: the rounds
  // alternate the two paths and the figure is the median of the rounds' ratios.
  const int rounds = std::max(1, std::atoi(nb::Env("TUN_BENCH_ROUNDS", "5").c_str()));
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    double veth = nb::Iperf(ns.engine(), seconds);
    auto tun = nb::ThroughEngine(self, ns, "system", "mtu=" + mtu, seconds);
    if (!tun) {
      std::fprintf(stderr, "the engine side did not start\n");
      return 1;
    }
    std::printf("round %d: iperf3 TCP over the bare veth %.1f Mbit/s, through TUN (MTU %s), system stack, DIRECT %.1f Mbit/s: %.3f\n",
                round, veth / 1e6, mtu.c_str(), *tun / 1e6, veth > 0 ? *tun / veth : 0.0);
    ratios.push_back(veth > 0 ? *tun / veth : 0.0);
  }
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  std::printf("tun_system_vs_veth: %.3f\n", median);
  return 0;
}

}  // namespace tun_bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine") return engine::listener::tun::netns::Main(argc, argv, 2);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return tun_bench::Driver(self.c_str());
}

// iperf3 TCP throughput from the engine's namespace to an iperf3 server behind a veth: once
// over the bare veth, once through the TUN adapter, the system stack and DIRECT out over the
// same veth, in alternating rounds (TUN_BENCH_ROUNDS, 5 by default). Needs root (namespaces,
// /dev/net/tun) and iperf3.
//   bench_tun            the driver; prints each round's figures and, last, the median ratio
//                        tun_system_vs_veth: N
//   bench_tun --engine   the engine side, run by the driver inside the namespace

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/listener/tun/interop/tun_engine.h"

namespace tun_bench {

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

// The receiver's bits per second of a TCP run, 0 when it failed.
double Iperf(const std::string& ns, int seconds) {
  std::string out = Run("ip netns exec " + ns + " timeout 60 iperf3 -J -c 203.0.113.10 -t " +
                        std::to_string(seconds) + " 2>/dev/null");
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return 0;
  return j["end"]["sum_received"].value("bits_per_second", 0.0);
}

int Driver(const char* self) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_tun needs root (network namespaces, /dev/net/tun)\n");
    return 1;
  }
  const std::string tag = "ztb" + std::to_string(::getpid());
  const std::string e = tag + "e", p = tag + "p";
  const std::string setup =
      "set -e; ip netns add " + e + "; ip netns add " + p + "; ip link add " + tag + "a netns " + e +
      " type veth peer name " + tag + "b netns " + p + "; ip -n " + e + " addr add 10.99.0.1/24 dev " + tag +
      "a; ip -n " + p + " addr add 10.99.0.2/24 dev " + tag + "b; ip -n " + p +
      " addr add 203.0.113.10/32 dev lo; ip -n " + e + " link set lo up; ip -n " + p + " link set lo up; ip -n " + e +
      " link set " + tag + "a up; ip -n " + p + " link set " + tag + "b up; ip -n " + e +
      " route add default via 10.99.0.2; ip -n " + p + " route add 198.18.0.0/30 via 10.99.0.1; ip netns exec " + e +
      " sysctl -qw net.ipv4.conf.all.rp_filter=0; ip netns exec " + p + " iperf3 -s -D -B 203.0.113.10 -I /tmp/" +
      tag + ".iperf.pid";
  auto cleanup = [&] {
    (void)std::system(("kill $(cat /tmp/" + tag + ".iperf.pid) 2>/dev/null; rm -f /tmp/" + tag +
                       ".iperf.pid /tmp/" + tag + ".log; ip netns del " + e + " 2>/dev/null; ip netns del " + p +
                       " 2>/dev/null")
                          .c_str());
  };
  if (std::system(setup.c_str()) != 0) {
    cleanup();
    std::fprintf(stderr, "namespace set-up failed\n");
    return 1;
  }
  const int seconds = 5;
  const std::string log = "/tmp/" + tag + ".log";
  // The adapter's MTU is the setting's default (9000) unless TUN_BENCH_MTU names another.
  const char* mtu_env = std::getenv("TUN_BENCH_MTU");
  const std::string mtu = mtu_env ? mtu_env : "9000";
  // Single runs of either path move by a tenth between runs on a shared machine: the rounds
  // alternate the two paths and the figure is the median of the rounds' ratios.
  const char* rounds_env = std::getenv("TUN_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 5);
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    double veth = Iperf(e, seconds);
    (void)std::system(("ip netns exec " + e + " " + self + " --engine mtu=" + mtu + " > " + log +
                       " 2>&1 & echo $! > " + log + ".pid")
                          .c_str());
    bool ready = false;
    for (int i = 0; i < 400 && !ready; ++i) {
      ready = Run("grep -c '^ready' " + log).starts_with("1");
      if (!ready) ::usleep(50000);
    }
    double tun = ready ? Iperf(e, seconds) : 0;
    // The engine's routes must be gone before the next bare run.
    (void)std::system(("pid=$(cat " + log + ".pid); kill $pid 2>/dev/null; while kill -0 $pid 2>/dev/null; do sleep 0.1; done; rm -f " +
                       log + ".pid")
                          .c_str());
    if (!ready) {
      cleanup();
      std::fprintf(stderr, "the engine side did not start\n");
      return 1;
    }
    std::printf("round %d: iperf3 TCP over the bare veth %.1f Mbit/s, through TUN (MTU %s), system stack, DIRECT %.1f Mbit/s: %.3f\n",
                round, veth / 1e6, mtu.c_str(), tun / 1e6, veth > 0 ? tun / veth : 0.0);
    ratios.push_back(veth > 0 ? tun / veth : 0.0);
  }
  cleanup();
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

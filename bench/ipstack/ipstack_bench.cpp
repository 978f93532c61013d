// iperf3 TCP throughput from the engine's namespace to an iperf3 server behind a veth: over
// the bare veth, through the TUN with the system stack, and through the TUN with the
// user-space stack, each forwarded DIRECT out over the same veth. Needs root and iperf3.
//   bench_ipstack            the driver; prints the figures and, last, tun_userspace_vs_veth: N
//   bench_ipstack --engine   the engine side, run by the driver inside the namespace
// IPSTACK_BENCH_MTU sets the adapter's MTU (9000 by default), IPSTACK_BENCH_ARGS adds iperf3
// arguments (e.g. "-R" or "-P 4").

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/engine/listener/tun/interop/tun_engine.h"
#include "core/engine/listener/tun/ipstack/ipstack.h"

namespace ipstack_bench {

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

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The receiver's bits per second of a TCP run, 0 when it failed.
double Iperf(const std::string& ns, int seconds) {
  std::string out = Run("ip netns exec " + ns + " timeout 60 iperf3 -J -c 203.0.113.10 -t " + std::to_string(seconds) +
                        " " + Env("IPSTACK_BENCH_ARGS", "") + " 2>/dev/null");
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return 0;
  return j["end"]["sum_received"].value("bits_per_second", 0.0);
}

// Runs the engine side with `stack` and measures through it; 0 when it did not start.
double ThroughTun(const char* self, const std::string& ns, const std::string& tag, const std::string& stack,
                  const std::string& mtu, int seconds) {
  const std::string log = "/tmp/" + tag + "." + stack + ".log";
  (void)std::system(("ip netns exec " + ns + " " + self + " --engine stack=" + stack + " mtu=" + mtu + " > " + log +
                     " 2>&1 & echo $! > " + log + ".pid")
                        .c_str());
  bool ready = false;
  for (int i = 0; i < 400 && !ready; ++i) {
    ready = Run("grep -c '^ready' " + log).starts_with("1");
    if (!ready) ::usleep(50000);
  }
  double bps = ready ? Iperf(ns, seconds) : 0;
  (void)std::system(("kill $(cat " + log + ".pid) 2>/dev/null; sleep 0.5; rm -f " + log + ".pid " + log).c_str());
  return bps;
}

int Driver(const char* self) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_ipstack needs root (network namespaces, /dev/net/tun)\n");
    return 1;
  }
  const std::string tag = "zib" + std::to_string(::getpid());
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
                       ".iperf.pid; ip netns del " + e + " 2>/dev/null; ip netns del " + p + " 2>/dev/null")
                          .c_str());
  };
  if (std::system(setup.c_str()) != 0) {
    cleanup();
    std::fprintf(stderr, "namespace set-up failed\n");
    return 1;
  }
  const int seconds = 5;
  const std::string mtu = Env("IPSTACK_BENCH_MTU", "9000");
  double veth = Iperf(e, seconds);
  double sys = ThroughTun(self, e, tag, "system", mtu, seconds);
  double user = ThroughTun(self, e, tag, "gvisor", mtu, seconds);
  cleanup();
  if (user == 0) {
    std::fprintf(stderr, "the run through the user-space stack failed\n");
    return 1;
  }
  std::printf("iperf3 TCP over the bare veth: %.1f Mbit/s\n", veth / 1e6);
  std::printf("iperf3 TCP through TUN (MTU %s), system stack, DIRECT: %.1f Mbit/s\n", mtu.c_str(), sys / 1e6);
  std::printf("iperf3 TCP through TUN (MTU %s), user-space stack, DIRECT: %.1f Mbit/s\n", mtu.c_str(), user / 1e6);
  std::printf("tun_system_vs_veth: %.3f\n", veth > 0 ? sys / veth : 0.0);
  std::printf("tun_userspace_vs_veth: %.3f\n", veth > 0 ? user / veth : 0.0);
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

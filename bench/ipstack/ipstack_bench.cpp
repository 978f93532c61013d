// iperf3 TCP throughput from the engine's namespace to an iperf3 server behind a veth: over
// the bare veth, through the TUN with the system stack, and through the TUN with the
// user-space stack, each forwarded DIRECT out over the same veth. Needs root and iperf3.
//   bench_ipstack            the driver; alternates the three paths in rounds (ZUP_BENCH_ROUNDS,
//                            five by default), prints every round and the medians, last
//                            tun_userspace_vs_veth: N
//   bench_ipstack --engine   the engine side, run by the driver inside the namespace
// Each round also measures a bare forwarder on an adapter opened the same way (forwarder.h):
// what the adapter's path allows at all, printed as tun_forwarder_vs_veth, and the user-space
// stack against it as tun_userspace_vs_forwarder (the client's direction only: not with -R).
// Every process inherits the driver's CPUs: run it under taskset with one CPU and the client,
// the server, the engine and the kernel's work for them share it on every path.
// IPSTACK_BENCH_MTU sets the adapter's MTU (9000 by default), IPSTACK_BENCH_ARGS adds iperf3
// arguments (e.g. "-R" or "-P 4"). Before the medians a line "lwip: not run: ..." gives the
// installed lwIP build's compiled limits, why it cannot serve behind the adapter and the
// throughput its windows allow at the round trip measured through the user-space stack.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/ipstack/forwarder.h"
#include "bench/ipstack/lwip_limits.h"
#include "bench/rounds.h"
#include "bench/tun/netns_bench.h"
#include "core/engine/listener/tun/interop/tun_engine.h"
#include "core/engine/listener/tun/ipstack/ipstack.h"

namespace ipstack_bench {

namespace nb = zup::bench::netns;

// Measures through the engine side with `stack`; zero when it did not start.
nb::IperfFigures ThroughTun(const char* self, const nb::Namespaces& ns, const std::string& stack, const std::string& mtu,
                            int seconds) {
  return nb::ThroughEngineRun(self, ns, stack, "stack=" + stack + " mtu=" + mtu, seconds,
                              nb::Env("IPSTACK_BENCH_ARGS", ""))
      .value_or(nb::IperfFigures{});
}

// The installed lwIP build cannot serve behind the adapter (see Obstacle): its line gives its
// compiled limits and what its windows would allow over the round trips this run measured
// through the user-space stack: the least (the path's own, which a window as small as lwIP's
// leaves unqueued) and the mean (with the queue our larger window lets build up).
void PrintLwip(bool reverse, double min_rtt_us, double rtt_us, double own_bps) {
  const LwipLimits l = InstalledLwip();
  const long window = reverse ? l.tcp_snd_buf : l.ReceiveWindow();
  const std::string why = l.Obstacle();
  std::printf("lwip: not run%s%s: %s; this run %s, so at most %ld bytes in flight: window-bound throughput at the "
              "measured round trip (the iperf3 sender's through the user-space stack) of %.0f us (least) %.2f Gbit/s, "
              "of %.0f us (mean) %.2f Gbit/s; the user-space stack %.2f Gbit/s\n",
              why.empty() ? "" : ": ", why.c_str(), l.Text().c_str(),
              reverse ? "sends toward the client (TCP_SND_BUF)" : "receives from the client (the receive window)",
              window, min_rtt_us, LwipLimits::WindowBound(window, min_rtt_us) / 1e9, rtt_us,
              LwipLimits::WindowBound(window, rtt_us) / 1e9, own_bps / 1e9);
  std::fflush(stdout);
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
  const std::string extra = nb::Env("IPSTACK_BENCH_ARGS", "");
  const bool reverse = extra.find("-R") != std::string::npos;
  // Single runs move by a tenth on a shared machine: the three paths alternate in rounds (the
  // user-space stack first in every other one) and each ratio is the median of its rounds'.
  zup::bench::RatioRounds system("tun_system_vs_veth", 3), user("tun_userspace_vs_veth", 3),
      ceiling("tun_forwarder_vs_veth", 3), share("tun_userspace_vs_forwarder", 3);
  std::vector<double> rtts, least, owns;
  // The forwarder sends out of the engine's veth straight to the server's.
  std::string mac = nb::Run("ip netns exec " + ns.tag() + "p cat /sys/class/net/" + ns.tag() + "b/address");
  while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
  const std::string forward = "forward mtu=" + mtu + " out=" + ns.tag() + "a mac=" + mac;
  for (int round = 1, rounds = zup::bench::RoundCount(); round <= rounds; ++round) {
    nb::IperfFigures own, veth, sys;
    double fwd = 0;
    if (round % 2 == 0) own = ThroughTun(self, ns, "gvisor", mtu, seconds);
    veth = nb::IperfRun(ns.engine(), seconds, extra);
    if (!reverse) fwd = nb::ThroughEngine(self, ns, "forward", forward, seconds, extra).value_or(0);
    sys = ThroughTun(self, ns, "system", mtu, seconds);
    if (round % 2 != 0) own = ThroughTun(self, ns, "gvisor", mtu, seconds);
    if (own.bps == 0 || veth.bps == 0 || (!reverse && fwd == 0)) {
      std::fprintf(stderr, "round %d: a run failed (veth %.0f, forwarder %.0f, user-space stack %.0f bit/s)\n",
                   round, veth.bps, fwd, own.bps);
      return 1;
    }
    const std::string fwd_text = reverse ? "not run (it carries the client's direction only)"
                                         : std::to_string(int(fwd / 1e6)) + " Mbit/s";
    std::printf("round %d: iperf3 TCP over the bare veth %.1f Mbit/s; through TUN (MTU %s): bare forwarder %s, "
                "DIRECT: system stack %.1f Mbit/s, user-space stack %.1f Mbit/s (sender's round trip %.0f us, least "
                "%.0f us)\n",
                round, veth.bps / 1e6, mtu.c_str(), fwd_text.c_str(), sys.bps / 1e6, own.bps / 1e6, own.rtt_us,
                own.min_rtt_us);
    system.Add(sys.bps / veth.bps, "system stack over veth");
    if (!reverse) {
      ceiling.Add(fwd / veth.bps, "bare forwarder over veth");
      share.Add(own.bps / fwd, "user-space stack over the bare forwarder");
    }
    user.Add(own.bps / veth.bps, "user-space stack over veth");
    if (own.rtt_us > 0) rtts.push_back(own.rtt_us);
    if (own.min_rtt_us > 0) least.push_back(own.min_rtt_us);
    owns.push_back(own.bps);
  }
  if (least.empty()) {
    // The far server sent (-R): the client's round trip through the adapter comes from a short
    // upload through the user-space stack.
    const nb::IperfFigures up =
        nb::ThroughEngineRun(self, ns, "gvisor", "stack=gvisor mtu=" + mtu, 2).value_or(nb::IperfFigures{});
    rtts.push_back(up.rtt_us);
    least.push_back(up.min_rtt_us);
  }
  PrintLwip(reverse, zup::bench::Median(least), zup::bench::Median(rtts), zup::bench::Median(owns));
  system.PrintMedian();
  if (!reverse) {
    ceiling.PrintMedian();
    share.PrintMedian();
  }
  user.PrintMedian();
  return 0;
}

}  // namespace ipstack_bench

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--engine" && std::string(argv[2]) == "forward") {
    std::map<std::string, std::string> args;
    for (int i = 3; i < argc; ++i) {
      const std::string a = argv[i];
      const auto eq = a.find('=');
      if (eq != std::string::npos) args[a.substr(0, eq)] = a.substr(eq + 1);
    }
    return ipstack_bench::Forward(std::move(args));
  }
  if (argc > 1 && std::string(argv[1]) == "--engine") {
    engine::listener::tun::ipstack::Install();
    return engine::listener::tun::netns::Main(argc, argv, 2);
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return ipstack_bench::Driver(self.c_str());
}

// iperf3 through our WireGuard outbound against iperf3 through a wireguard-go client, both to
// one wireguard-go server: a server namespace (wireguard-go on 10.7.0.1, iperf3 behind it),
// the engine namespace (this program with --engine: the outbound, 10.7.0.2, behind a
// fixed-target tunnel listener on 127.0.0.1:15201 to 10.7.0.1:5201) and a client namespace
// whose kernel routes 10.7.0.0/24 into a wireguard-go client (10.7.0.3). Needs root,
// wireguard-go, wg and iperf3.
//   bench_wireguard     five alternating rounds (ZUP_BENCH_ROUNDS) of TCP up and down (-R)
//                       on both paths, each printed with the CPU per MiB of both clients (this
//                       program; the wireguard-go client); last wireguard_vs_kernel_wggo: N,
//                       the median of the rounds' ratios of our throughput to the kernel path's
//   bench_wireguard --engine SERVER_KEY OUR_KEY   the engine side, "ready" once it listens
// WIREGUARD_BENCH_SECONDS sets each iperf3 run's length (5 by default).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/rounds.h"
#include "bench/tunnel_iperf.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/wireguard.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/tunnel/tunnel.h"

namespace wireguard_bench {

using namespace engine;
using zup::bench::tunnel::Iperf;
using zup::bench::tunnel::Run;
namespace outbound = engine::adapter::outbound;

// The keys sit in single quotes because they are base64, whose characters such as = and + should
// reach the YAML parser as plain text.
int EngineSide(const std::string& server_key, const std::string& our_key) {
  auto v = common::structure::LoadYAML("{name: wg, server: 10.99.0.2, port: 51820, ip: 10.7.0.2, private-key: '" +
                                       our_key + "', public-key: '" + server_key + "'}");
  if (!v) return 1;
  auto o = outbound::option::DecodeProxyOption<outbound::WireGuardOption>(*v);
  if (!o) return 1;
  auto w = outbound::NewWireGuard(*o);
  if (!w) {
    std::fprintf(stderr, "outbound: %s\n", w.error().Message().c_str());
    return 1;
  }
  RunUntilComplete([&]() -> awaitable<void> {
    auto l = listener::tunnel::New("127.0.0.1:15201", "10.7.0.1:5201", "wg", listener::inbound::ListenConfig(),
                                   std::make_shared<zup::bench::tunnel::ToOutbound>(*w));
    if (!l) {
      std::fprintf(stderr, "listener: %s\n", l.error().Message().c_str());
      co_return;
    }
    // Driver looks for this line in the log. Output to a file is buffered in full blocks, so
    // without the flush the line would stay in memory while the loop below sleeps.
    std::printf("ready\n");
    std::fflush(stdout);
    // The listener is a local of this coroutine; sleeping for good keeps it in scope, and the
    // process runs until it is killed.
    for (;;) co_await SleepFor(std::chrono::hours(1));
  });
  return 0;
}

// Owns the namespaces, daemons and key directory of one run: the constructor builds them and the
// destructor removes them. Failure is reported through ok(), which must be checked before anything
// else is used.
class Setup {
 public:
  // The other names are built from tag_, not from the parameter, which has been moved from by
  // then. This relies on tag_ being declared first. Tag zwb42 gives the namespaces zwb42e, zwb42s
  // and zwb42c.
  explicit Setup(std::string tag) : tag_(std::move(tag)), e_(tag_ + "e"), s_(tag_ + "s"), c_(tag_ + "c"), dir_("/tmp/" + tag_) {
    const std::string genkeys = "set -e; mkdir -p " + dir_ + "; cd " + dir_ +
                                "; for k in srv cli eng; do wg genkey > $k.key; wg pubkey < $k.key > $k.pub; done";
    if (std::system(genkeys.c_str()) != 0) return;
    const std::string wg_env = "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ";
    // The WireGuard interfaces are named after the run: their control sockets are the system's.
    const std::string ws = tag_ + "ws", wc = tag_ + "wc";
    const std::string cmd =
        "set -e; cd " + dir_ + "; ip netns add " + e_ + "; ip netns add " + s_ + "; ip netns add " + c_ +
        "; ip link add " + tag_ + "a netns " + e_ + " type veth peer name " + tag_ + "b netns " + s_ + "; ip link add " +
        tag_ + "c netns " + c_ + " type veth peer name " + tag_ + "d netns " + s_ + "; ip -n " + e_ +
        " addr add 10.99.0.1/24 dev " + tag_ + "a; ip -n " + s_ + " addr add 10.99.0.2/24 dev " + tag_ + "b; ip -n " +
        c_ + " addr add 10.98.0.1/24 dev " + tag_ + "c; ip -n " + s_ + " addr add 10.98.0.2/24 dev " + tag_ +
        "d; for n in " + e_ + " " + s_ + " " + c_ + "; do ip -n $n link set lo up; done; ip -n " + e_ + " link set " +
        tag_ + "a up; ip -n " + s_ + " link set " + tag_ + "b up; ip -n " + c_ + " link set " + tag_ + "c up; ip -n " +
        s_ + " link set " + tag_ + "d up; " + wg_env + "ip netns exec " + s_ + " wireguard-go -f " + ws +
        " > srv.log 2>&1 & echo $! > srv.pid; " + wg_env + "ip netns exec " + c_ + " wireguard-go -f " + wc +
        " > cli.log 2>&1 & echo $! > cli.pid; " +
        "for i in $(seq 100); do [ -S /var/run/wireguard/" + ws + ".sock ] && [ -S /var/run/wireguard/" + wc +
        ".sock ] && break; sleep 0.1; done; ip netns exec " + s_ + " wg set " + ws +
        " listen-port 51820 private-key srv.key peer $(cat eng.pub) allowed-ips 10.7.0.2/32 "
        "peer $(cat cli.pub) allowed-ips 10.7.0.3/32; ip -n " + s_ + " addr add 10.7.0.1/24 dev " + ws + "; ip -n " +
        s_ + " link set " + ws + " up; ip netns exec " + c_ + " wg set " + wc +
        " private-key cli.key peer $(cat srv.pub) endpoint 10.98.0.2:51820 allowed-ips 10.7.0.0/24; ip -n " + c_ +
        " addr add 10.7.0.3/24 dev " + wc + "; ip -n " + c_ + " link set " + wc + " up; " +
        "ip netns exec " + s_ + " iperf3 -s -D -B 10.7.0.1 -I " + dir_ + "/iperf.pid; sleep 0.5";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  // Also runs after a set-up that stopped halfway, so errors for things that do not exist are
  // silenced. The daemons are killed first and given a moment, because a namespace lives on while
  // a process is still inside it.
  ~Setup() {
    // One file at a time: a pid file without a final newline would run into the next one.
    (void)std::system(("cd " + dir_ + " 2>/dev/null && for f in iperf.pid srv.pid cli.pid; do kill $(cat $f) 2>/dev/null; "
                       "done; sleep 0.3; ip netns del " + e_ +
                       " 2>/dev/null; ip netns del " + s_ + " 2>/dev/null; ip netns del " + c_ + " 2>/dev/null; rm -rf " +
                       dir_)
                          .c_str());
  }
  bool ok() const { return ok_; }
  const std::string& engine() const { return e_; }
  const std::string& client() const { return c_; }
  std::string File(const std::string& name) const { return Run("cat " + dir_ + "/" + name); }
  const std::string& dir() const { return dir_; }

 private:
  std::string tag_, e_, s_, c_, dir_;
  bool ok_ = false;
};

int Driver(const char* self) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_wireguard needs root (network namespaces, wireguard-go)\n");
    return 1;
  }
  // The remainder keeps the tag to 8 characters at most; with the two-letter suffix an interface
  // name then has 10, within Linux's limit of 15.
  Setup setup("zwb" + std::to_string(::getpid() % 100000));
  if (!setup.ok()) {
    std::fprintf(stderr, "namespace or wireguard-go set-up failed\n");
    return 1;
  }
  const std::string log = setup.dir() + "/engine.log";
  (void)std::system(("ip netns exec " + setup.engine() + " " + self + " --engine " + setup.File("srv.pub") + " " +
                     setup.File("eng.key") + " > " + log + " 2>&1 & echo $! > " + setup.dir() + "/engine.pid")
                        .c_str());
  bool ready = false;
  // Polls every 50 ms, for at least 20 s in all (400 tries). grep -c prints the number of matching
  // lines, so the output begins with 1 once the engine has written its line.
  for (int i = 0; i < 400 && !ready; ++i) {
    ready = Run("grep -c '^ready' " + log).starts_with("1");
    if (!ready) ::usleep(50000);
  }
  const std::string engine_pid = setup.File("engine.pid");
  if (!ready) {
    std::fprintf(stderr, "the engine side did not start: %s\n", Run("cat " + log).c_str());
    return 1;
  }
  const std::string cli_pid = setup.File("cli.pid");
  // The variable has to hold a number, as std::stoi throws on other text.
  const int seconds = std::stoi(std::getenv("WIREGUARD_BENCH_SECONDS") ? std::getenv("WIREGUARD_BENCH_SECONDS") : "5");
  zup::bench::RatioRounds rounds("wireguard_vs_kernel_wggo", 2);
  // The braces matter: they fix evaluation from left to right, so the upload ends before the -R
  // run begins. With parentheses the order of the two would be unspecified.
  auto ours = [&] {
    return std::pair{Iperf(setup.engine(), "127.0.0.1 -p 15201", "", seconds, engine_pid),
                     Iperf(setup.engine(), "127.0.0.1 -p 15201", "-R", seconds, engine_pid)};
  };
  auto kernel = [&] {
    return std::pair{Iperf(setup.client(), "10.7.0.1", "", seconds, cli_pid),
                     Iperf(setup.client(), "10.7.0.1", "-R", seconds, cli_pid)};
  };
  bool failed = false;
  // A failed run is caught before its zero could become a divisor. The callback returns nothing,
  // so the flag carries the failure to the exit code.
  zup::bench::Alternate(ours, kernel, [&](auto a, auto b) {
    if (a.first.bps <= 0 || a.second.bps <= 0 || b.first.bps <= 0 || b.second.bps <= 0) {
      std::fprintf(stderr, "an iperf3 run failed\n");
      failed = true;
      return;
    }
    // Both directions weigh the same, whatever their speeds: 3000 against 2000 Mbit/s up and 1800
    // against 2400 down give (1.5 + 0.75) / 2 = 1.125.
    const double ratio = (a.first.bps / b.first.bps + a.second.bps / b.second.bps) / 2;
    rounds.Add(ratio,
               "ours up %.0f Mbit/s (%.2f ms CPU/MiB) down %.0f Mbit/s (%.2f ms CPU/MiB); wireguard-go client up %.0f "
               "Mbit/s (%.2f ms CPU/MiB) down %.0f Mbit/s (%.2f ms CPU/MiB)",
               a.first.bps / 1e6, a.first.cpu_per_mib * 1e3, a.second.bps / 1e6, a.second.cpu_per_mib * 1e3,
               b.first.bps / 1e6, b.first.cpu_per_mib * 1e3, b.second.bps / 1e6, b.second.cpu_per_mib * 1e3);
  });
  (void)std::system(("kill " + engine_pid + " 2>/dev/null").c_str());
  // The engine has been stopped by now, ahead of the Setup destructor, which deletes its
  // namespace. After a failure no median is printed.
  if (failed) return 1;
  rounds.PrintMedian();
  return 0;
}

}  // namespace wireguard_bench

int main(int argc, char** argv) {
  // Driver starts this same program again in the engine namespace with these arguments: first the
  // server's public key, then our private key.
  if (argc >= 4 && std::string(argv[1]) == "--engine") return wireguard_bench::EngineSide(argv[2], argv[3]);
  // The link gives the absolute path of the running binary, so the shell command in Driver does
  // not depend on how the program was called or on PATH.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return wireguard_bench::Driver(self.c_str());
}

// iperf3 through our OpenVPN outbound against iperf3 through an openvpn 2.6 client with its
// kernel tun, both to one openvpn server over UDP with AES-128-GCM: a server namespace
// (openvpn --server 10.8.0.0/24, iperf3 on 10.8.0.1), the engine namespace (this program with
// --engine: the outbound behind a fixed-target tunnel listener on 127.0.0.1:15201 to
// 10.8.0.1:5201) and a client namespace whose openvpn client routes 10.8.0.0/24 into its tun.
// Needs root, openvpn, openssl and iperf3.
//   bench_openvpn     five alternating rounds (ZUP_BENCH_ROUNDS) of TCP up and down (-R) on
//                     both paths, each printed with the CPU per MiB of both clients (this
//                     program; the openvpn client's utime + stime); last openvpn_vs_client: N,
//                     the median of the rounds' ratios of our throughput to the client's
//   bench_openvpn --engine DIR   the engine side with the PKI in DIR, "ready" once it listens
// OPENVPN_BENCH_SECONDS sets each iperf3 run's length (5 by default).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/rounds.h"
#include "bench/tunnel_iperf.h"
#include "core/engine/adapter/outbound/openvpn.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tunnel/tunnel.h"

namespace openvpn_bench {

using namespace engine;
using zup::bench::tunnel::Figure;
using zup::bench::tunnel::Iperf;
using zup::bench::tunnel::Run;
namespace outbound = engine::adapter::outbound;

int EngineSide(const std::string& dir) {
  outbound::OpenVPNOption o;
  o.Name = "ov";
  o.Server = "10.99.0.2";
  o.Port = 1194;
  o.Proto = "udp";
  o.Cipher = "AES-128-GCM";
  o.CA = Run("cat " + dir + "/ca.crt");
  o.Cert = Run("cat " + dir + "/client.crt");
  o.Key = Run("cat " + dir + "/client.key");
  auto w = outbound::NewOpenVPN(o);
  if (!w) {
    std::fprintf(stderr, "outbound: %s\n", w.error().Message().c_str());
    return 1;
  }
  RunUntilComplete([&]() -> awaitable<void> {
    auto l = listener::tunnel::New("127.0.0.1:15201", "10.8.0.1:5201", "ov", listener::inbound::ListenConfig(),
                                   std::make_shared<zup::bench::tunnel::ToOutbound>(*w));
    if (!l) {
      std::fprintf(stderr, "listener: %s\n", l.error().Message().c_str());
      co_return;
    }
    // The session starts before the first round, so that no round pays for the handshake.
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IP::V4(10, 8, 0, 1);
    m->DstPort = 5201;
    auto c = co_await (*w)->DialContext(Context(), m);
    if (!c) {
      std::fprintf(stderr, "first dial: %s\n", c.error().Message().c_str());
      co_return;
    }
    (void)(*c)->Close();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) co_await SleepFor(std::chrono::hours(1));
  });
  return 0;
}

class Setup {
 public:
  explicit Setup(std::string tag) : tag_(std::move(tag)), e_(tag_ + "e"), s_(tag_ + "s"), c_(tag_ + "c"), dir_("/tmp/" + tag_) {
    const std::string pki =
        "set -e; mkdir -p " + dir_ + "; cd " + dir_ +
        "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt"
        " -days 2 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null;"
        " for n in server client; do"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.csr -subj /CN=$n"
        "   2>/dev/null;"
        "  if [ $n = server ]; then eku=serverAuth; else eku=clientAuth; fi;"
        "  printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\nextendedKeyUsage='$eku'\\n' > $n.ext;"
        "  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 -extfile $n.ext"
        "   2>/dev/null;"
        " done";
    if (std::system(pki.c_str()) != 0) return;
    const std::string common = " --ca ca.crt --data-ciphers AES-128-GCM --cipher AES-128-GCM --disable-dco --verb 3";
    const std::string cmd =
        "set -e; cd " + dir_ + "; ip netns add " + e_ + "; ip netns add " + s_ + "; ip netns add " + c_ +
        "; ip link add " + tag_ + "a netns " + e_ + " type veth peer name " + tag_ + "b netns " + s_ + "; ip link add " +
        tag_ + "c netns " + c_ + " type veth peer name " + tag_ + "d netns " + s_ + "; ip -n " + e_ +
        " addr add 10.99.0.1/24 dev " + tag_ + "a; ip -n " + s_ + " addr add 10.99.0.2/24 dev " + tag_ + "b; ip -n " +
        c_ + " addr add 10.98.0.1/24 dev " + tag_ + "c; ip -n " + s_ + " addr add 10.98.0.2/24 dev " + tag_ +
        "d; for n in " + e_ + " " + s_ + " " + c_ + "; do ip -n $n link set lo up; done; ip -n " + e_ + " link set " +
        tag_ + "a up; ip -n " + s_ + " link set " + tag_ + "b up; ip -n " + c_ + " link set " + tag_ + "c up; ip -n " +
        s_ + " link set " + tag_ + "d up; " +
        // Both clients show the same certificate.
        "ip netns exec " + s_ + " openvpn --dev tun --server 10.8.0.0 255.255.255.0 --topology subnet --proto udp4"
        " --port 1194 --cert server.crt --key server.key --dh none --duplicate-cn --log srv.log" + common +
        " & echo $! > srv.pid; " +
        "for i in $(seq 100); do grep -q 'Initialization Sequence Completed' srv.log 2>/dev/null && break; sleep 0.1;"
        " done; " +
        "ip netns exec " + c_ + " openvpn --client --dev tun --proto udp4 --remote 10.98.0.2 1194 --nobind"
        " --cert client.crt --key client.key --log cli.log" + common + " & echo $! > cli.pid; " +
        "for i in $(seq 100); do grep -q 'Initialization Sequence Completed' cli.log 2>/dev/null && break; sleep 0.1;"
        " done; grep -q 'Initialization Sequence Completed' cli.log; " +
        "ip netns exec " + s_ + " iperf3 -s -D -B 10.8.0.1 -I " + dir_ + "/iperf.pid; sleep 0.5";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~Setup() {
    // One file at a time: a pid file without a final newline would run into the next one.
    (void)std::system(("cd " + dir_ + " 2>/dev/null && for f in iperf.pid cli.pid srv.pid; do kill $(cat $f) 2>/dev/null; "
                       "done; sleep 0.3; ip netns del " + e_ + " 2>/dev/null; ip netns del " + s_ +
                       " 2>/dev/null; ip netns del " + c_ + " 2>/dev/null; rm -rf " + dir_)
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
    std::fprintf(stderr, "bench_openvpn needs root (network namespaces, tun)\n");
    return 1;
  }
  Setup setup("zob" + std::to_string(::getpid() % 100000));
  if (!setup.ok()) {
    std::fprintf(stderr, "namespace or openvpn set-up failed: %s\n%s\n", setup.File("srv.log").c_str(),
                 setup.File("cli.log").c_str());
    return 1;
  }
  const std::string log = setup.dir() + "/engine.log";
  (void)std::system(("ip netns exec " + setup.engine() + " " + self + " --engine " + setup.dir() + " > " + log +
                     " 2>&1 & echo $! > " + setup.dir() + "/engine.pid")
                        .c_str());
  bool ready = false;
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
  const int seconds = std::stoi(std::getenv("OPENVPN_BENCH_SECONDS") ? std::getenv("OPENVPN_BENCH_SECONDS") : "5");
  zup::bench::RatioRounds rounds("openvpn_vs_client", 2);
  auto ours = [&] {
    return std::pair{Iperf(setup.engine(), "127.0.0.1 -p 15201", "", seconds, engine_pid),
                     Iperf(setup.engine(), "127.0.0.1 -p 15201", "-R", seconds, engine_pid)};
  };
  auto kernel = [&] {
    return std::pair{Iperf(setup.client(), "10.8.0.1", "", seconds, cli_pid),
                     Iperf(setup.client(), "10.8.0.1", "-R", seconds, cli_pid)};
  };
  bool failed = false;
  zup::bench::Alternate(ours, kernel, [&](auto a, auto b) {
    if (a.first.bps <= 0 || a.second.bps <= 0 || b.first.bps <= 0 || b.second.bps <= 0) {
      std::fprintf(stderr, "an iperf3 run failed\n");
      failed = true;
      return;
    }
    const double ratio = (a.first.bps / b.first.bps + a.second.bps / b.second.bps) / 2;
    rounds.Add(ratio,
               "ours up %.0f Mbit/s (%.2f ms CPU/MiB) down %.0f Mbit/s (%.2f ms CPU/MiB); openvpn client up %.0f "
               "Mbit/s (%.2f ms CPU/MiB) down %.0f Mbit/s (%.2f ms CPU/MiB)",
               a.first.bps / 1e6, a.first.cpu_per_mib * 1e3, a.second.bps / 1e6, a.second.cpu_per_mib * 1e3,
               b.first.bps / 1e6, b.first.cpu_per_mib * 1e3, b.second.bps / 1e6, b.second.cpu_per_mib * 1e3);
  });
  (void)std::system(("kill " + engine_pid + " 2>/dev/null").c_str());
  if (failed) {
    std::fprintf(stderr, "engine log: %s\n", Run("tail -5 " + log).c_str());
    return 1;
  }
  rounds.PrintMedian();
  return 0;
}

}  // namespace openvpn_bench

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--engine") return openvpn_bench::EngineSide(argv[2]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return openvpn_bench::Driver(self.c_str());
}

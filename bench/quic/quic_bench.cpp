// QUIC bulk download: 1 GiB of dynamic content from one gtlsserver (ngtcp2-server) on
// loopback, fetched by gtlsclient (ngtcp2-client) and by our client over HTTP/3 in
// alternating rounds. Figures per round: throughput and client CPU per MiB (the rusage of
// the gtlsclient child; our process's own rusage around our fetch). Medians last:
// quic_bulk_ours_over_ngtcp2 (throughput) and, as the last line,
// quic_bulk_cpu_ngtcp2_over_ours (CPU per MiB).

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/rounds.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/interop/h3_test.h"
#include "core/engine/component/quic/interop/udp_port.h"

namespace {

using namespace std::chrono_literals;
namespace quic = engine::component::quic;
// Keeps one server process up for the whole run and has two clients fetch the same number of bytes
// from it, one a child process, the other inside this process. Each fetch returns a Run, and main
// turns a pair of them into two ratios, one for speed and one for CPU. A failed fetch ends the
// loop with status 1. Either way the server is then stopped and reaped and the certificate folder
// deleted, and medians are printed only if no round failed.
constexpr uint64_t kBytes = uint64_t(1) << 30;

using zup::bench::FreeUDPPort;
using zup::bench::Seconds;
using zup::bench::SpawnQuiet;

// ok stays false until a fetch has proved complete, so every early return counts as a failure. cpu
// is user plus system time in seconds.
struct Run {
  bool ok = false;
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
};

Run Ngtcp2(uint16_t port) {
  // The path is the byte count, /1073741824, within the server's --max-dyn-length=2G.
  const std::string url = "https://localhost:" + std::to_string(port) + "/" + std::to_string(kBytes);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = SpawnQuiet({"gtlsclient", "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                          "127.0.0.1", std::to_string(port), url});
  Run r;
  if (pid < 0) return r;
  int status = 0;
  rusage ru{};
  // wait4 gives the usage of this one child; RUSAGE_CHILDREN would add up the children reaped in
  // earlier rounds too.
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The size asked for, not a measured one: the child reports only its exit status.
  r.bytes = kBytes;
  return r;
}

Run Ours(uint16_t port) {
  Run r;
  rusage before{}, after{};
  // RUSAGE_SELF leaves out child processes, so neither the server nor gtlsclient enters our
  // figure.
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    // Port 0 lets the kernel choose a free port, so each round has a fresh socket.
    auto udp = engine::ListenUDP(engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 0));
    if (!udp) co_return;
    auto tls = std::make_shared<engine::component::tls::utls::Config>();
    tls->server_name = "localhost";
    tls->insecure_skip_verify = true;  // the benchmark's own throw-away certificate
    tls->next_protos = {"h3"};
    engine::NetAddr remote("udp", engine::AddrPort(engine::IP::V4(127, 0, 0, 1), port));
    auto c = co_await quic::Dial(engine::WithTimeout(engine::Context(), 20s).first, *udp, remote, tls, {}, std::nullopt, true);
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
      co_return;
    }
    quic::h3test::Session session;
    if (!co_await quic::h3test::OpenSession(**c, &session)) co_return;
    auto got = co_await quic::h3test::Get(**c, "localhost", "/" + std::to_string(kBytes), false);
    if (got) {
      r.bytes = got->size;
      // A short body or another status fails the round; bytes still holds what arrived, for the
      // message in main.
      r.ok = got->size == kBytes && got->status == 200;
    } else {
      std::fprintf(stderr, "get: %s\n", got.error().Message().c_str());
    }
    (void)(*c)->CloseWithError(0, "");
    // Waiting for the connection to end keeps its shutdown inside this round's time and CPU, not
    // in a later one.
    co_await (*c)->Done();
  });
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &after);
  // The counters run from process start, hence the differences: user 3.0 to 3.8 s and system 1.0
  // to 1.5 s give 1.3 s.
  r.cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_stime);
  return r;
}

}  // namespace

int main() {
  const auto folder = zup::bench::CertificateFolder("/tmp/zup-quic-bench-XXXXXX");
  if (!folder) return 1;
  const std::string& d = *folder;
  const uint16_t port = FreeUDPPort();
  pid_t server = SpawnQuiet({"gtlsserver", "-q", "-d", d + "/htdocs", "--max-dyn-length=2G", "127.0.0.1",
                             std::to_string(port), d + "/key.pem", d + "/cert.pem"});
  if (server < 0) {
    std::fprintf(stderr, "gtlsserver is not installed (package ngtcp2-server)\n");
    return 1;
  }
  // Polls for up to 5 s (100 times 50 ms) until the server has bound its port, so that the first
  // client does not send to a port nobody holds.
  for (int i = 0; i < 100 && !quic::udpport::Bound(port); i++) usleep(50000);
  zup::bench::RatioRounds speed("quic_bulk_ours_over_ngtcp2"), cpu("quic_bulk_cpu_ngtcp2_over_ours");
  int status = 0;
  const double mib = double(kBytes) / (1 << 20);
  for (int round = 0; round < zup::bench::RoundCount(); round++) {
    Run n, o;
    // Swapping the order each round keeps a drift in the machine's speed from favouring the same
    // client every time.
    if (round % 2 == 0) {
      n = Ngtcp2(port);
      o = Ours(port);
    } else {
      o = Ours(port);
      n = Ngtcp2(port);
    }
    if (!n.ok || !o.ok) {
      std::fprintf(stderr, "round %d failed: ngtcp2 %s, ours %s (%llu bytes)\n", round + 1, n.ok ? "ok" : "failed",
                   o.ok ? "ok" : "failed", static_cast<unsigned long long>(o.bytes));
      status = 1;
      break;
    }
    // With 1024 MiB, a fetch of 2 s is 512 MiB/s, and 1.024 s of CPU is 1 ms per MiB.
    const double n_rate = mib / n.seconds, o_rate = mib / o.seconds;
    const double n_cpu = n.cpu * 1000 / mib, o_cpu = o.cpu * 1000 / mib;
    speed.Add(o_rate / n_rate, "ngtcp2 %.1f MiB/s, ours %.1f MiB/s", n_rate, o_rate);
    // Inverted against the speed ratio, so that above 1 means ours does better in both.
    cpu.Add(n_cpu / o_cpu, "client CPU per MiB: ngtcp2 %.3f ms, ours %.3f ms", n_cpu, o_cpu);
  }
  kill(server, SIGTERM);
  // Reaps the server, so it has ended before its folder is deleted.
  waitpid(server, nullptr, 0);
  std::system(("rm -rf " + d).c_str());
  if (status) return status;
  speed.PrintMedian();
  cpu.PrintMedian();
  return 0;
}

// QUIC server bulk transfer: 1 GiB over HTTP/3 on loopback to gtlsclient (ngtcp2-client),
// served by our listener (in this process, with the test responder) and by gtlsserver
// (ngtcp2-server, dynamic content), with the same P-256 certificate, in alternating rounds.
// Both serve the bytes of one buffer over again (gtlsserver's dynamic content; our responder
// hands its body to the stream with Stream::WriteShared, which copies it only into the
// packets), in packets of the same 1452 bytes to the same client.
// Figures per round: throughput and server CPU per MiB (our process's rusage around our
// round; the gtlsserver process's utime and stime from /proc around its round). Then the
// handshake rate: our client in other processes (this program started again in its client
// mode) keeps 1000 handshakes in flight for 10 s against each server, in alternating rounds;
// each round also gives the CPU time a handshake took the server and our clients (their user
// and system time over the round, per handshake counted), which says which side limits it.
// ZUP_QUICSERVER_BULK_ONLY=1 skips the handshake rounds (a look at the bulk path alone).
// Medians last: quicserver_bulk_ours_over_ngtcp2 (throughput), quicserver_handshakes_per_s
// (ours) and quicserver_handshakes_ours_over_ngtcp2, and as the last line
// quicserver_cpu_ngtcp2_over_ours (server CPU per MiB).
//
// Placement: given two or more CPUs (taskset), both servers (this process and gtlsserver) run
// on the first, gtlsclient on the second, and our handshake client as one process on each CPU
// after the first (the engine runs one loop a process; together they hold the 1000
// handshakes), so that only the server's CPU limits the rate and a server's figures are its
// own; the run says so in its first line. With one CPU everything shares it.

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/child_process.h"
#include "bench/rounds.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/interop/h3_server_test.h"
#include "core/engine/component/quic/interop/udp_port.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"

namespace {

using namespace std::chrono_literals;
namespace quic = engine::component::quic;
namespace utls = engine::component::tls::utls;
constexpr uint64_t kBytes = uint64_t(1) << 30;
constexpr size_t kChunk = 256 * 1024;

using zup::bench::FreeUDPPort;
using zup::bench::Seconds;

// The CPUs the servers and gtlsclient run on, and those of our handshake clients, one process
// each (all the same CPU when only one is given).
cpu_set_t server_cpus, client_cpus;
std::vector<cpu_set_t> handshake_cpus;

std::string CPUList(const cpu_set_t& set) {
  std::string out;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (!CPU_ISSET(i, &set)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out;
}

void PlaceCPUs() {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  }
  CPU_ZERO(&server_cpus);
  CPU_ZERO(&client_cpus);
  handshake_cpus.clear();
  if (cpus.size() < 2) {
    server_cpus = client_cpus = all;
    handshake_cpus.push_back(all);
    std::printf("placement: servers and clients share CPU %s\n", CPUList(all).c_str());
    return;
  }
  CPU_SET(cpus[0], &server_cpus);
  CPU_SET(cpus[1], &client_cpus);
  std::string hs;
  for (size_t i = 1; i < cpus.size(); i++) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[i], &one);
    handshake_cpus.push_back(one);
    if (!hs.empty()) hs += ", ";
    hs += std::to_string(cpus[i]);
  }
  sched_setaffinity(0, sizeof server_cpus, &server_cpus);
  std::printf("placement: servers (ours, gtlsserver) on CPU %d, gtlsclient on CPU %d, our handshake client as %zu "
              "process%s on CPU %s\n",
              cpus[0], cpus[1], handshake_cpus.size(), handshake_cpus.size() == 1 ? "" : "es", hs.c_str());
  std::fflush(stdout);
}

// A program started with its output discarded, on the CPUs given.
pid_t SpawnOn(const std::vector<std::string>& argv, const cpu_set_t& cpus) {
  const pid_t pid = zup::bench::SpawnQuiet(argv);
  if (pid > 0) sched_setaffinity(pid, sizeof cpus, &cpus);
  return pid;
}

std::vector<std::string> ClientArgs(uint16_t port) {
  return {"gtlsclient", "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close", "127.0.0.1",
          std::to_string(port), "https://localhost:" + std::to_string(port) + "/" + std::to_string(kBytes)};
}

// A process's user and system time in seconds, from /proc/<pid>/stat.
double ProcessCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    const size_t sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // After the name: state is field 3, utime 14 and stime 15 (indexes 11 and 12 here).
  if (fields.size() < 13) return 0;
  return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

struct Run {
  bool ok = false;
  double seconds = 0, cpu = 0;
  // Ours: the connection's packets, their size at the end, and those declared lost.
  uint64_t packets = 0, lost = 0, gso_sends = 0;
  size_t packet_size = 0;
};

// Waits on the loop until the child pid has ended, without reaping it: one wake when it does
// (its pidfd turns readable), so that a round of ours counts no polling of the harness's.
// Without pidfds, a look every 2 ms.
engine::awaitable<void> Ended(pid_t pid) {
  const int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    boost::asio::posix::stream_descriptor d(engine::Loop(), fd);
    (void)co_await d.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return;
  }
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) co_return;
    co_await engine::SleepFor(2ms);
  }
}

Run Ngtcp2(uint16_t port, pid_t server) {
  Run r;
  const double cpu0 = ProcessCPU(server);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = SpawnOn(ClientArgs(port), client_cpus);
  if (pid < 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = ProcessCPU(server) - cpu0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

Run Ours(quic::ListenerPtr ln, uint16_t port, std::shared_ptr<quic::h3test::Responder> responder) {
  Run r;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  const size_t answered = responder->answered;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    pid_t pid = SpawnOn(ClientArgs(port), client_cpus);
    if (pid < 0) co_return;
    co_await Ended(pid);
    int status = 0;
    r.ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (auto& c : responder->conns) {
      const auto st = c->GetStats();
      r.packets += st.packets_sent;
      r.lost += st.packets_lost;
      r.gso_sends += st.gso_sends;
      r.packet_size = st.packet_size;
      (void)c->CloseWithError(0, "");
    }
    responder->conns.clear();
    responder->controls.clear();
  });
  r.ok = r.ok && responder->answered == answered + 1;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &after);
  r.cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_stime);
  (void)ln;
  return r;
}

std::shared_ptr<utls::ServerConfig> LoadTLS(const std::string& key_pem, const std::string& cert_pem) {
  FILE* kf = std::fopen(key_pem.c_str(), "r");
  FILE* cf = std::fopen(cert_pem.c_str(), "r");
  if (!kf || !cf) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  std::fclose(cf);
  if (!key || !cert) return nullptr;
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::vector<uint8_t> chain(der, der + n);
  OPENSSL_free(der);
  X509_free(cert);
  auto c = std::make_shared<utls::ServerConfig>();
  c->next_protos = {"h3"};
  std::shared_ptr<EVP_PKEY> k(key, EVP_PKEY_free);
  c->get_certificate = [chain, k](const utls::ParsedClientHello&) -> engine::Result<utls::ServerCertificate> {
    utls::ServerCertificate sc;
    sc.chain = {chain};
    sc.key = k;
    return sc;
  };
  return c;
}

// ---- handshakes ----

constexpr int kInFlight = 1000;
constexpr auto kHandshakeTime = 10s;

// The client mode: `inflight` dials at once to 127.0.0.1:port for `seconds`, each a fresh
// socket, closed once its handshake completed; prints the handshakes completed.
int HandshakeClient(uint16_t port, int inflight, int seconds) {
  // A socket per dial in flight.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  uint64_t done = 0, failed = 0;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    auto tls = std::make_shared<utls::Config>();
    tls->server_name = "localhost";
    tls->insecure_skip_verify = true;  // the bench's own throw-away certificate
    tls->next_protos = {"h3"};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int running = inflight;
    engine::WaitQueue all_done;
    for (int i = 0; i < inflight; i++) {
      engine::Spawn([](uint16_t port, std::shared_ptr<utls::Config> tls, std::chrono::steady_clock::time_point until,
                       uint64_t* done, uint64_t* failed, int* running, engine::WaitQueue* all_done) -> engine::awaitable<void> {
        const engine::NetAddr to("udp", engine::AddrPort(engine::IP::V4(127, 0, 0, 1), port));
        while (std::chrono::steady_clock::now() < until) {
          auto u = engine::ListenUDP(engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 0));
          if (!u) {
            (*failed)++;
            co_await engine::SleepFor(10ms);
            continue;
          }
          quic::Config cfg;
          cfg.handshake_idle_timeout = 5s;
          auto ctx = engine::WithTimeout(engine::Context(), 5s).first;
          auto c = co_await quic::Dial(ctx, *u, to, tls, cfg, std::nullopt, true);
          if (!c) {
            (*failed)++;
            continue;
          }
          if (std::chrono::steady_clock::now() < until) (*done)++;
          (void)(*c)->CloseWithError(0, "");
        }
        if (--*running == 0) all_done->NotifyAll();
      }(port, tls, until, &done, &failed, &running, &all_done));
    }
    while (running > 0) (void)co_await all_done.Wait();
  });
  std::printf("%llu %llu\n", static_cast<unsigned long long>(done), static_cast<unsigned long long>(failed));
  return 0;
}

// Handshakes per second of our client processes together against a server at port: their
// counts over the time they ran, kInFlight shared among them. serve: our listener's loop, run
// meanwhile until every client has ended (none for gtlsserver).
// clients_cpu: the user and system seconds of the client processes together.
double Handshakes(uint16_t port, const std::function<void(const std::vector<pid_t>&)>& serve, uint64_t* failures,
                  double* clients_cpu) {
  struct Client {
    std::string out;
    pid_t pid = -1;
  };
  std::vector<Client> clients(handshake_cpus.size());
  const std::string self = "/proc/self/exe";
  const int seconds = int(std::chrono::duration_cast<std::chrono::seconds>(kHandshakeTime).count());
  std::vector<pid_t> pids;
  bool ok = true;
  for (size_t i = 0; i < clients.size(); i++) {
    char out[] = "/tmp/zup-quicserver-hs-XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0) {
      ok = false;
      break;
    }
    close(fd);
    clients[i].out = out;
    const int inflight = kInFlight / int(clients.size()) + (int(i) < kInFlight % int(clients.size()) ? 1 : 0);
    clients[i].pid = SpawnOn({self, "handshakes", std::to_string(port), std::to_string(inflight), std::to_string(seconds), out},
                             handshake_cpus[i]);
    if (clients[i].pid < 0) {
      ok = false;
      break;
    }
    pids.push_back(clients[i].pid);
  }
  if (ok) serve(pids);
  unsigned long long total = 0;
  *failures = 0;
  *clients_cpu = 0;
  for (auto& c : clients) {
    if (c.pid > 0) {
      int status = 0;
      rusage ru{};
      wait4(c.pid, &status, 0, &ru);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      *clients_cpu += Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
    }
    if (c.out.empty()) continue;
    std::ifstream f(c.out);
    unsigned long long n = 0, failed = 0;
    if (!(f >> n >> failed)) ok = false;
    total += n;
    *failures += failed;
    std::remove(c.out.c_str());
  }
  if (!ok) return 0;
  return double(total) / std::chrono::duration<double>(kHandshakeTime).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "handshakes") {
    // The client mode, its figures into the file named last.
    if (!std::freopen(argv[5], "w", stdout)) return 1;
    return HandshakeClient(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  const auto folder = zup::bench::CertificateFolder("/tmp/zup-quicserver-bench-XXXXXX");
  if (!folder) return 1;
  const std::string& d = *folder;
  auto tls = LoadTLS(d + "/key.pem", d + "/cert.pem");
  if (!tls) {
    std::fprintf(stderr, "the certificate could not be read\n");
    return 1;
  }
  const uint16_t theirs = FreeUDPPort();
  PlaceCPUs();
  pid_t server = SpawnOn({"gtlsserver", "-q", "-d", d + "/htdocs", "--max-dyn-length=2G", "127.0.0.1",
                             std::to_string(theirs), d + "/key.pem", d + "/cert.pem"},
                         server_cpus);
  if (server < 0) {
    std::fprintf(stderr, "gtlsserver is not installed (package ngtcp2-server)\n");
    return 1;
  }
  for (int i = 0; i < 100 && !quic::udpport::Bound(theirs); i++) usleep(50000);
  // Ours on the engine loop of this thread, which runs while each of our rounds does.
  auto responder = std::make_shared<quic::h3test::Responder>();
  responder->body.assign(kChunk, 0x5a);
  responder->repeat = kBytes / kChunk;
  quic::ListenerPtr ln;
  uint16_t ours = 0;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    auto u = engine::ListenUDP(engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 0));
    if (!u) co_return;
    auto l = quic::ListenEarly(*u, tls, {});
    if (!l) co_return;
    ln = *l;
    ours = (*u)->LocalAddr().AddrPortValue().Port();
    engine::Spawn(quic::h3test::ServeH3(ln, responder));
  });
  int status = ln ? 0 : 1;
  zup::bench::RatioRounds speed("quicserver_bulk_ours_over_ngtcp2"), cpu("quicserver_cpu_ngtcp2_over_ours");
  const double mib = double(kBytes) / (1 << 20);
  for (int round = 0; round < zup::bench::RoundCount() && status == 0; round++) {
    Run n, o;
    if (round % 2 == 0) {
      n = Ngtcp2(theirs, server);
      o = Ours(ln, ours, responder);
    } else {
      o = Ours(ln, ours, responder);
      n = Ngtcp2(theirs, server);
    }
    if (!n.ok || !o.ok) {
      std::fprintf(stderr, "round %d failed: ngtcp2 %s, ours %s\n", round + 1, n.ok ? "ok" : "failed", o.ok ? "ok" : "failed");
      status = 1;
      break;
    }
    const double n_rate = mib / n.seconds, o_rate = mib / o.seconds;
    const double n_cpu = n.cpu * 1000 / mib, o_cpu = o.cpu * 1000 / mib;
    speed.Add(o_rate / n_rate, "gtlsserver %.1f MiB/s, ours %.1f MiB/s (%llu packets of up to %zu bytes, %llu lost, %.1f a send)",
              n_rate, o_rate, static_cast<unsigned long long>(o.packets), o.packet_size,
              static_cast<unsigned long long>(o.lost), o.gso_sends ? double(o.packets) / double(o.gso_sends) : 1.0);
    cpu.Add(n_cpu / o_cpu, "server CPU per MiB: gtlsserver %.3f ms, ours %.3f ms", n_cpu, o_cpu);
  }
  // Handshakes: each round against a listener of its own (on a socket of its own, whose
  // connections are let go as they come) and a gtlsserver started afresh, both ended after
  // their round: the handshakes a round's clients leave half done at its end would otherwise
  // run their probes and time-outs in a later round of either server (which share a CPU).
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  server = -1;
  const char* only = std::getenv("ZUP_QUICSERVER_BULK_ONLY");
  const bool bulk_only = only && *only && *only != '0';
  zup::bench::RatioRounds rate("quicserver_handshakes_ours_over_ngtcp2");
  std::vector<double> our_rates;
  auto none = [](const std::vector<pid_t>&) {};
  // A handshake round's figures: the rate, the clients' failed dials, and the CPU seconds of
  // the server and of the clients together over the round.
  struct HandshakeRound {
    double rate = 0, server_cpu = 0, clients_cpu = 0;
    uint64_t failed = 0;
    // CPU microseconds a handshake counted.
    double PerHandshake(double cpu) const {
      return rate > 0 ? cpu * 1e6 / (rate * std::chrono::duration<double>(kHandshakeTime).count()) : 0;
    }
  };
  // A fresh gtlsserver for one round.
  auto theirs_round = [&]() -> HandshakeRound {
    HandshakeRound r;
    const uint16_t port = FreeUDPPort();
    const pid_t pid = SpawnOn({"gtlsserver", "-q", "-d", d + "/htdocs", "127.0.0.1", std::to_string(port),
                               d + "/key.pem", d + "/cert.pem"},
                              server_cpus);
    if (pid < 0) return r;
    for (int i = 0; i < 100 && !quic::udpport::Bound(port); i++) usleep(50000);
    const double cpu0 = ProcessCPU(pid);
    r.rate = Handshakes(port, none, &r.failed, &r.clients_cpu);
    r.server_cpu = ProcessCPU(pid) - cpu0;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return r;
  };
  // A fresh listener of ours for one round, and the listener's figures.
  auto ours_round = [&](quic::Listener::Stats* st) -> HandshakeRound {
    HandshakeRound r;
    quic::ListenerPtr hs_ln;
    engine::UDPConnPtr sock;
    uint16_t port = 0;
    engine::RunUntilComplete([&]() -> engine::awaitable<void> {
      auto u = engine::ListenUDP(engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 0));
      if (!u) co_return;
      auto l = quic::ListenEarly(*u, tls, {});
      if (!l) co_return;
      sock = *u;
      hs_ln = *l;
      port = sock->LocalAddr().AddrPortValue().Port();
      engine::Spawn([](quic::ListenerPtr ln) -> engine::awaitable<void> {
        for (;;) {
          auto c = co_await ln->Accept(engine::Context());
          if (!c) co_return;
        }
      }(hs_ln));
    });
    if (!hs_ln) return r;
    auto serving = [&](const std::vector<pid_t>& clients) {
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      engine::RunUntilComplete([&]() -> engine::awaitable<void> {
        // Left for Handshakes to reap.
        for (pid_t client : clients) co_await Ended(client);
      });
      getrusage(RUSAGE_SELF, &after);
      r.server_cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_stime);
    };
    r.rate = Handshakes(port, serving, &r.failed, &r.clients_cpu);
    *st = hs_ln->GetStats();
    // Closing the socket ends every connection left at once.
    engine::RunUntilComplete([&]() -> engine::awaitable<void> {
      (void)hs_ln->Close();
      (void)sock->Close();
      co_await engine::SleepFor(100ms);
    });
    return r;
  };
  for (int round = 0; !bulk_only && round < zup::bench::RoundCount() && status == 0; round++) {
    HandshakeRound n, o;
    quic::Listener::Stats st;
    if (round % 2 == 0) {
      n = theirs_round();
      o = ours_round(&st);
    } else {
      o = ours_round(&st);
      n = theirs_round();
    }
    std::printf("round %d: handshake clients' failed dials: gtlsserver %llu, ours %llu; ours took %.2f datagrams a handshake "
                "started, %llu of %llu failed or left half done; CPU a handshake: gtlsserver %.0f us (clients %.0f us), "
                "ours %.0f us (clients %.0f us)\n",
                round + 1, static_cast<unsigned long long>(n.failed), static_cast<unsigned long long>(o.failed),
                st.handshakes_started ? double(st.datagrams) / double(st.handshakes_started) : 0.0,
                static_cast<unsigned long long>(st.handshakes_started - st.accepted),
                static_cast<unsigned long long>(st.handshakes_started), n.PerHandshake(n.server_cpu),
                n.PerHandshake(n.clients_cpu), o.PerHandshake(o.server_cpu), o.PerHandshake(o.clients_cpu));
    if (n.rate <= 0 || o.rate <= 0) {
      std::fprintf(stderr, "handshake round %d failed: ngtcp2 %.0f/s, ours %.0f/s\n", round + 1, n.rate, o.rate);
      status = 1;
      break;
    }
    const double o_rate = o.rate, n_rate = n.rate;
    our_rates.push_back(o_rate);
    rate.Add(o_rate / n_rate, "handshakes: gtlsserver %.0f/s, ours %.0f/s (quicserver_handshakes_per_s %.0f)", n_rate, o_rate,
             o_rate);
  }
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  std::system(("rm -rf " + d).c_str());
  if (status) return status;
  speed.PrintMedian();
  if (!bulk_only) {
    std::printf("quicserver_handshakes_per_s: %.0f\n", zup::bench::Median(our_rates));
    rate.PrintMedian();
  }
  cpu.PrintMedian();
  return 0;
}

// The KCP tunnel's client against kcptun's own client, with the same flags (aes, fast): 256 MiB
// from a body server through kcptun's server to each, on a plain loopback path and through a
// relay that drops 1 % of the datagrams each way and delays each by 20 ms. Five alternating
// rounds per path; throughput and CPU per MiB (our process; the kcptun client's utime +
// stime) each round, the medians last, and last of all "kcptun_vs_client: N", the smaller of
// the two paths' throughput ratios (ours / kcptun's).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/kcptun/kcptun.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
namespace kt = engine::transport::kcptun;
namespace dialer = zup::interop::dialer;
using Clock = std::chrono::steady_clock;

namespace {

// Downloads the same number of bytes through two clients of one tunnel server, one running in this
// process and one as a separate program, and compares speed and CPU cost. The helper programs
// announce their ports in log files, which are polled before anything connects to them. Each
// measurement runs its own event loop to completion and returns its figures, so the two sides
// never transfer at the same time. The server stays up for both paths, while the external client
// is started anew for each.
uint64_t Bytes() {
  const char* v = std::getenv("ZUP_KCPTUN_BENCH_MIB");
  // The shift turns MiB into bytes: the default 256 becomes 268435456. The body server is started
  // with this same value, so the expected and the offered lengths agree.
  return (v ? std::strtoull(v, nullptr, 10) : 256) << 20;
}

// Both clients run with these flags (and otherwise their defaults, which agree: windows 128 and
// 512); the server keeps its own defaults beside them.
const std::vector<std::string> kFlags = {"--key", "bench key", "--crypt", "aes", "--mode", "fast", "--mtu", "1350",
                                         "--ds", "10", "--ps", "3", "--quiet"};

// A file that cannot be opened yields an empty string, so a log that does not exist yet simply
// reads as not ready.
std::string ReadAll(const std::string& f) {
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "listening HOST:PORT" of the Go peer's log.
uint16_t ListenPort(const std::string& log) {
  auto s = ReadAll(log);
  auto at = s.find("listening ");
  if (at == std::string::npos) return 0;
  auto line = s.substr(at, s.find('\n', at) - at);
  return uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));
}

// Starts the Go helper in the mode named by the first argument and stores its port through the
// pointer. Failure ends the whole process, so callers get a running peer and must keep the
// returned pointer as long as they need it.
std::unique_ptr<dialer::Peer> StartGo(std::vector<std::string> args, uint16_t* port, const std::string& name) {
  const std::string log = dialer::TempDir::Lasting().path() + "/" + name + ".log";
  args.insert(args.begin(), ZUP_KCP_PEER);
  std::string why;
  auto p = dialer::Peer::Start(args, [log] { return ReadAll(log).find("listening ") != std::string::npos; },
                               "its listening line", log, &why);
  if (!p) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
    std::exit(1);
  }
  *port = ListenPort(log);
  return p;
}

// Reads the CPU time a process has used so far, so a cost is the difference of two calls. The
// kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s. Zero comes back when the
// stat file is gone or too short.
double CpuSeconds(pid_t pid) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/stat"));
  std::string f;
  std::vector<std::string> fields;
  while (in >> f) fields.push_back(f);
  // utime and stime are fields 14 and 15 (the command in brackets holds no blank here).
  if (fields.size() < 15) return 0;
  return double(std::stoll(fields[13]) + std::stoll(fields[14])) / double(sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double mibps = 0, cpu_per_mib = 0;
};

// Reads and discards until the wanted count is reached or a read fails, and returns what arrived,
// so the caller has to compare it with the request. The deadline is set once, before the loop, and
// so bounds the whole transfer and not each read.
awaitable<uint64_t> Drain(ConnPtr c, uint64_t want) {
  std::vector<uint8_t> buf(65536);
  uint64_t got = 0;
  (void)c->SetReadDeadline(Clock::now() + std::chrono::minutes(10));
  while (got < want) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

// Measures one download with a fresh client in this process. Setting up the tunnel falls inside
// the timed span, as opening the stream comes after the clock starts.
Figures Ours(uint16_t udp_port) {
  Figures f;
  const uint64_t want = Bytes();
  RunUntilComplete([&]() -> awaitable<void> {
    kt::Config cfg;
    cfg.Key = "bench key";
    cfg.Crypt = "aes";
    cfg.Mode = "fast";
    auto client = kt::Client::NewClient(cfg);
    const double cpu0 = SelfCpuSeconds();
    const auto t0 = Clock::now();
    // The callback supplies the client's datagram path: a new loopback socket on a port the system
    // picks, paired with the address to send to, which is the server or the relay.
    auto st = co_await client->OpenStream(Context(), [udp_port](Context) -> awaitable<Result<std::pair<PacketConnPtr, NetAddr>>> {
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      if (!u) co_return u.error();
      co_return std::pair<PacketConnPtr, NetAddr>(*u, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), udp_port)));
    });
    if (!st) {
      std::fprintf(stderr, "open: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    const uint64_t got = co_await Drain(*st, want);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double mib = double(got) / (1 << 20);
    f.mibps = mib / secs;
    // For example, 256 MiB with 0.5 s of CPU gives about 0.00195 s per MiB, printed later as 1.95
    // ms.
    f.cpu_per_mib = (SelfCpuSeconds() - cpu0) / mib;
    if (got < want) std::fprintf(stderr, "ours: only %llu bytes\n", (unsigned long long)got);
    (void)(*st)->Close();
    if (auto s = client->SlotForTest(0)) s->Close();
    (void)client->Close();
    // The figures are already taken, so this pause lets the loop run on after the closes without
    // counting as transfer time.
    co_await SleepFor(std::chrono::milliseconds(100));
  });
  return f;
}

// Measures the same download through the external client's local TCP port. CPU is read from that
// process by pid, which leaves out what this process spends on reading the bytes.
Figures Theirs(pid_t client_pid, uint16_t tcp_port) {
  Figures f;
  const uint64_t want = Bytes();
  RunUntilComplete([&]() -> awaitable<void> {
    const double cpu0 = CpuSeconds(client_pid);
    const auto t0 = Clock::now();
    auto c = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), tcp_port));
    if (!c) {
      std::fprintf(stderr, "dial kcptun-client: %s\n", c.error().Message().c_str());
      std::exit(1);
    }
    const uint64_t got = co_await Drain(*c, want);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double mib = double(got) / (1 << 20);
    f.mibps = mib / secs;
    f.cpu_per_mib = (CpuSeconds(client_pid) - cpu0) / mib;
    if (got < want) std::fprintf(stderr, "kcptun-client: only %llu bytes\n", (unsigned long long)got);
    (void)(*c)->Close();
    co_await SleepFor(std::chrono::milliseconds(100));
  });
  return f;
}

}  // namespace

// The start order follows the addresses: the server needs the body server's port as its target,
// and the relay needs the server's.
int main() {
  uint16_t body_port = 0, relay_port = 0;
  auto body = StartGo({"body", std::to_string(Bytes())}, &body_port, "kcptun-bench-body");
  const uint16_t udp = dialer::FreePort();
  const std::string slog = dialer::TempDir::Lasting().path() + "/kcptun-bench-server.log";
  std::vector<std::string> sargv = {"kcptun-server", "-t", "127.0.0.1:" + std::to_string(body_port), "-l",
                                    "127.0.0.1:" + std::to_string(udp)};
  sargv.insert(sargv.end(), kFlags.begin(), kFlags.end());
  std::string why;
  // UDP offers no connection to probe, so the server counts as ready once its log holds the
  // listening line.
  auto server = dialer::Peer::Start(sargv, [slog] { return ReadAll(slog).find("listening on:") != std::string::npos; },
                                    "its listening line", slog, &why);
  if (!server) {
    std::fprintf(stderr, "kcptun-server: %s\n", why.c_str());
    return 1;
  }
  // The relay forwards to the server's UDP port; its last two arguments are the loss as a fraction
  // and the delay in milliseconds.
  auto relay = StartGo({"relay", "127.0.0.1:" + std::to_string(udp), "0.01", "20"}, &relay_port, "kcptun-bench-relay");

  struct Path {
    const char* name;
    uint16_t target;
  };
  // The paths differ only in the UDP port both clients send to.
  const Path paths[] = {{"plain", udp}, {"loss 1% delay 20ms", relay_port}};
  std::vector<double> medians;
  for (const auto& p : paths) {
    const uint16_t tcp = dialer::FreePort();
    const std::string clog = dialer::TempDir::Lasting().path() + "/kcptun-bench-client-" + std::to_string(tcp) + ".log";
    std::vector<std::string> cargv = {"kcptun-client", "-r", "127.0.0.1:" + std::to_string(p.target), "-l",
                                      "127.0.0.1:" + std::to_string(tcp)};
    cargv.insert(cargv.end(), kFlags.begin(), kFlags.end());
    // Lives for one pass of the loop, so all rounds of a path use the same client process, while
    // our side builds a new client each round.
    auto client = dialer::Peer::Start(cargv, "127.0.0.1", tcp, clog, &why);
    if (!client) {
      std::fprintf(stderr, "kcptun-client: %s\n", why.c_str());
      return 1;
    }
    zup::bench::RatioRounds rounds(std::string("throughput ratio (") + p.name + ")");
    std::vector<double> our_cpu, their_cpu;
    zup::bench::Alternate([&] { return Ours(p.target); }, [&] { return Theirs(client->pid(), tcp); },
                          [&](const Figures& a, const Figures& b) {
                            our_cpu.push_back(a.cpu_per_mib * 1000);
                            their_cpu.push_back(b.cpu_per_mib * 1000);
                            // Above 1 means ours was faster: 120 against 100 MiB/s adds 1.20.
                            rounds.Add(a.mibps / b.mibps,
                                       "%s: ours %.1f MiB/s %.2f ms CPU/MiB, kcptun-client %.1f MiB/s %.2f ms CPU/MiB",
                                       p.name, a.mibps, a.cpu_per_mib * 1000, b.mibps, b.cpu_per_mib * 1000);
                          });
    std::printf("%s: CPU per MiB median: ours %.2f ms, kcptun-client %.2f ms\n", p.name, zup::bench::Median(our_cpu),
                zup::bench::Median(their_cpu));
    rounds.PrintMedian();
    medians.push_back(rounds.Median());
  }
  // Taking the smaller median keeps a good path from hiding a bad one: 1.10 and 0.90 print 0.90.
  std::printf("kcptun_vs_client: %.2f\n", std::min(medians[0], medians[1]));
  return 0;
}

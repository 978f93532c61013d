// iperf3 throughput through the tunnel's TCP path with the DIRECT outbound, against iperf3
// talking to its server directly, in alternating rounds of the same run (ZUP_BENCH_ROUNDS,
// five by default); each round prints both and their ratio, the median ratio comes last.
// Each round also runs iperf3 through three bare relays, a thread per direction: one splices
// through a pipe (the least any relay costs on this machine, so the tunnel's figure can be
// read against what a second TCP hop costs here at all), a limited one does the same with the
// unsent limit the tunnel's relay sets on its destinations, a copying one reads and writes
// through a 256 KiB buffer (what a relay that copies gives the same server). Each round prints the CPU
// time per GB received of iperf3's two ends (as iperf3 reports them) and of the relay (this
// process), and the segments the sending leg into the server sent again (iperf3's client
// directly, the bare relays' own socket behind them): on loopback those are reordered
// segments, never lost ones, and a server that receives out of order spends more per GB.
// Given three CPUs or more, iperf3's client, its server and the relays each run on one of
// them, the same in every mode, so the direct path never has the relay's CPU to itself.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/adapters/cpu_time.h"
#include "bench/idle/core_link.h"
#include "bench/rounds.h"
#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/tunnel/tunnel.h"

extern char** environ;

namespace {

using namespace engine;

// The DIRECT adapter as the tunnel's proxy table holds it.
class BenchProxy final : public constant::Proxy {
 public:
  explicit BenchProxy(std::shared_ptr<constant::ProxyAdapter> a) : a_(std::move(a)) {}
  std::string Addr() const override { return a_->Addr(); }
  Result<void> Close() override { return a_->Close(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    return a_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return a_->IsL3Protocol(m); }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr m) override {
    return a_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  Result<std::string> MarshalJSON() const override { return a_->MarshalJSON(); }
  std::string Name() const override { return a_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return a_->ProxyInfo(); }
  bool SupportUDP() const override { return a_->SupportUDP(); }
  bool SupportUOT() const override { return a_->SupportUOT(); }
  constant::AdapterType Type() const override { return a_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return a_; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  awaitable<Result<uint16_t>> URLTest(Context, std::string, common::utils::IntRanges<uint16_t>) override {
    co_return uint16_t{0};
  }

 private:
  std::shared_ptr<constant::ProxyAdapter> a_;
};

awaitable<void> Forward(std::shared_ptr<TCPListener> ln, uint16_t target_port) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::TUNNEL;
    auto remote = (*c)->RemoteAddr().AddrPortValue();
    m->SrcIP = remote.Addr();
    m->SrcPort = remote.Port();
    m->DstIP = IP::MustParse("127.0.0.1");
    m->DstPort = target_port;
    Spawn(tunnel::HandleTCPConn(*c, m));
  }
}

struct IperfRun {
  double bps = 0;    // received, 0 when iperf3 failed
  double bytes = 0;  // received
  double client_cpu = 0, server_cpu = 0, relay_cpu = 0;  // seconds
  double resent = 0;  // segments iperf3's client sent again

  // Milliseconds of CPU per GB received.
  double PerGB(double cpu) const { return bytes > 0 ? cpu * 1e3 / (bytes / 1e9) : 0; }
};

// One iperf3 run, with the CPU time iperf3 reports for its two ends and the CPU this process
// (the relay between them, if any) spent meanwhile. `prefix` goes before the command (a
// taskset that places the client).
IperfRun Iperf(const std::string& prefix, uint16_t port) {
  IperfRun run;
  const std::string cmd = prefix + "iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -t 3 -J 2>/dev/null";
  const double cpu0 = zup::bench::SelfCPU();
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return run;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  run.relay_cpu = zup::bench::SelfCPU() - cpu0;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return run;
  const auto& e = j["end"];
  run.bps = e["sum_received"].value("bits_per_second", 0.0);
  run.bytes = e["sum_received"].value("bytes", 0.0);
  const double secs = e["sum_received"].value("seconds", 0.0);
  if (e.contains("sum_sent")) run.resent = e["sum_sent"].value("retransmits", 0.0);
  if (e.contains("cpu_utilization_percent")) {
    run.client_cpu = e["cpu_utilization_percent"].value("host_total", 0.0) / 100 * secs;
    run.server_cpu = e["cpu_utilization_percent"].value("remote_total", 0.0) / 100 * secs;
  }
  return run;
}

}  // namespace

// A named DIRECT outbound for the proxy table.
std::shared_ptr<constant::Proxy> NewBenchProxy(const std::string& name) {
  adapter::outbound::DirectOption o;
  o.Name = name;
  return std::make_shared<BenchProxy>(adapter::outbound::NewDirectWithOption(o));
}

namespace {

// Accepts on loopback and joins each stream to the server's port with two threads, each
// moving one direction by splicing it through its own pipe or by reading and writing through
// its own buffer: a clean end half-closes the other side, an error shuts both sockets, which
// ends the other direction too.
class BareRelay {
 public:
  enum Mode {
    kSplice,
    kSpliceLimited,  // each destination queues at most 32 KiB unsent, as the tunnel's relay's do
    kCopy,
  };
  BareRelay(uint16_t target, Mode mode) : target_(target), mode_(mode) {
    fd_ = zup::bench::corelink::ListenLoopback(&port_, 64);
    if (fd_ >= 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~BareRelay() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    acceptor_.join();
    ::close(fd_);
    // The streams' threads hold their own state; iperf3 has ended every stream by now.
    while (live_->load() > 0) usleep(1000);
  }
  uint16_t Port() const { return fd_ >= 0 ? port_ : 0; }
  // Segments the relay's sockets towards the server have sent again, over every stream ended.
  double Resent() const { return double(resent_->load()); }

 private:
  struct Stream {
    int client = -1, server = -1;
    ~Stream() {
      ::close(client);
      ::close(server);
    }
  };

  static bool Splice(int src, int dst) {
    bool clean = false;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      (void)::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
      for (;;) {
        ssize_t n = ::splice(src, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n <= 0) {
          clean = n == 0;
          break;
        }
        while (n > 0) {
          ssize_t m = ::splice(p[0], nullptr, dst, nullptr, size_t(n), SPLICE_F_MOVE);
          if (m <= 0) break;
          n -= m;
        }
        if (n > 0) break;
      }
      ::close(p[0]);
      ::close(p[1]);
    }
    return clean;
  }

  static bool Copy(int src, int dst) {
    std::vector<char> b(256 << 10);
    for (;;) {
      ssize_t n = ::read(src, b.data(), b.size());
      if (n <= 0) return n == 0;
      for (ssize_t at = 0; at < n;) {
        ssize_t m = ::write(dst, b.data() + at, size_t(n - at));
        if (m <= 0) return false;
        at += m;
      }
    }
  }

  static void Direction(std::shared_ptr<Stream> s, std::shared_ptr<std::atomic<int>> live,
                        std::shared_ptr<std::atomic<uint64_t>> resent, bool up, Mode mode) {
    const int src = up ? s->client : s->server, dst = up ? s->server : s->client;
    if (mode == kSpliceLimited) {
      const int limit = 32 << 10;
      (void)::setsockopt(dst, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
    }
    const bool clean = mode == kCopy ? Copy(src, dst) : Splice(src, dst);
    if (up) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(dst, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) resent->fetch_add(info.tcpi_total_retrans);
    }
    if (clean) {
      ::shutdown(dst, SHUT_WR);
    } else {
      ::shutdown(src, SHUT_RDWR);
      ::shutdown(dst, SHUT_RDWR);
    }
    s.reset();
    live->fetch_sub(1);
  }

  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      auto s = std::make_shared<Stream>();
      s->client = c;
      s->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = zup::bench::corelink::Loopback(target_);
      if (s->server < 0 || ::connect(s->server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      live_->fetch_add(2);
      std::thread(Direction, s, live_, resent_, true, mode_).detach();
      std::thread(Direction, s, live_, resent_, false, mode_).detach();
    }
  }

  uint16_t target_;
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<uint64_t>> resent_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Where the run's three parties go: iperf3's client, its server, the relays (this process).
struct Placement {
  int client = -1, server = -1, relay = -1;  // -1: wherever the scheduler puts it

  // With three CPUs or more allowed, the first three; this thread (and the threads it starts
  // from now) moves to the relay's.
  static Placement Take() {
    Placement p;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 3) return p;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; c++)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    cpu_set_t relay;
    CPU_ZERO(&relay);
    CPU_SET(cpus[2], &relay);
    if (sched_setaffinity(0, sizeof relay, &relay) != 0) return p;
    p.client = cpus[0];
    p.server = cpus[1];
    p.relay = cpus[2];
    return p;
  }
  static std::string Prefix(int cpu) { return cpu < 0 ? "" : "taskset -c " + std::to_string(cpu) + " "; }
};

uint16_t FreePort() {
  auto ln = ListenTCP(*AddrPort::Parse("127.0.0.1:0"));
  uint16_t p = (*ln)->Addr().AddrPortValue().Port();
  (*ln)->Close();
  return p;
}

}  // namespace

int TunnelIperf() {
  // As the core runs: iperf3 resets its test streams at the end, and a splice into a reset
  // stream must fail that write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const uint16_t server_port = FreePort();
  const std::string port_text = std::to_string(server_port);
  // Placed before any thread of the run starts, so the relays' threads inherit the CPU.
  const Placement place = Placement::Take();
  if (place.relay >= 0) {
    std::printf("CPUs: iperf3 client %d, iperf3 server %d, relays %d\n", place.client, place.server, place.relay);
  } else {
    std::printf("CPUs: fewer than three allowed, every party goes where the scheduler puts it\n");
  }
  pid_t server = 0;
  const std::string server_cpu = std::to_string(place.server);
  std::vector<const char*> argv;
  if (place.server >= 0) argv = {"taskset", "-c", server_cpu.c_str()};
  for (const char* a : {"iperf3", "-s", "-p"}) argv.push_back(a);
  argv.push_back(port_text.c_str());
  argv.push_back(nullptr);
  // The server's own report of each test would interleave with the rounds' lines.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&server, argv[0], &quiet, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::fprintf(stderr, "tunnel_direct_vs_iperf: iperf3 could not be started (scripts/install-deps installs it)\n");
    return 1;
  }
  usleep(300 * 1000);

  auto table = std::make_shared<tunnel::ProxyTable>();
  (*table)["DIRECT"] = NewBenchProxy("DIRECT");
  tunnel::UpdateProxies(table);
  tunnel::SetMode(tunnel::TunnelMode::Direct);
  tunnel::OnRunning();

  // The reference relays, run in each round between the direct leg and the tunnel's.
  struct Reference {
    const char* name;
    BareRelay relay;
    zup::bench::RatioRounds rounds;
    IperfRun run;
    double resent = 0;
    std::vector<double> cpu;  // the relay's CPU ms per GB, each round
    Reference(const char* n, const char* key, uint16_t target, BareRelay::Mode mode)
        : name(n), relay(target, mode), rounds(key, 3) {}
  };
  std::vector<std::unique_ptr<Reference>> refs;
  refs.push_back(std::make_unique<Reference>("bare relay", "bare_relay_vs_iperf", server_port, BareRelay::kSplice));
  refs.push_back(std::make_unique<Reference>("limited relay", "limited_relay_vs_iperf", server_port,
                                             BareRelay::kSpliceLimited));
  refs.push_back(
      std::make_unique<Reference>("copying relay", "copying_relay_vs_iperf", server_port, BareRelay::kCopy));
  for (const auto& r : refs) {
    if (r->relay.Port() != 0) continue;
    std::fprintf(stderr, "tunnel_direct_vs_iperf: the %s could not listen\n", r->name);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 1;
  }
  zup::bench::RatioRounds rounds("tunnel_direct_vs_iperf", 3);
  std::vector<double> tunnel_cpu;  // the relay's CPU ms per GB, each round
  RunUntilComplete([&]() -> awaitable<void> {
    std::shared_ptr<TCPListener> ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
    const uint16_t in_port = ln->Addr().AddrPortValue().Port();
    Spawn(Forward(ln, server_port));
    const std::string client = Placement::Prefix(place.client);
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n; round++) {
      IperfRun d, t;
      auto run_direct = [&] { d = Iperf(client, server_port); };
      auto run_through = [&] { t = Iperf(client, in_port); };
      auto run_refs = [&](bool forward) -> awaitable<void> {
        for (size_t i = 0; i < refs.size(); i++) {
          Reference& r = *refs[forward ? i : refs.size() - 1 - i];
          co_await RunBlocking([&] {
            const double r0 = r.relay.Resent();
            r.run = Iperf(client, r.relay.Port());
            r.resent = r.relay.Resent() - r0;
          });
        }
      };
      // The side that goes first alternates, so a drift of the machine's load weighs on both;
      // the reference relays run between them.
      if (round % 2 == 0) {
        co_await RunBlocking(run_direct);
        co_await run_refs(true);
        co_await RunBlocking(run_through);
      } else {
        co_await RunBlocking(run_through);
        co_await run_refs(false);
        co_await RunBlocking(run_direct);
      }
      const double direct = d.bps;
      for (const auto& r : refs) {
        r->rounds.Add(direct > 0 ? r->run.bps / direct : 0.0, "iperf3 direct %.2f Gbit/s, through the %s %.2f Gbit/s",
                      direct / 1e9, r->name, r->run.bps / 1e9);
      }
      rounds.Add(direct > 0 ? t.bps / direct : 0.0, "iperf3 direct %.2f Gbit/s, through the tunnel %.2f Gbit/s",
                 direct / 1e9, t.bps / 1e9);
      std::printf("  CPU ms per GB, iperf3 client/server/relay: direct %.0f/%.0f", d.PerGB(d.client_cpu),
                  d.PerGB(d.server_cpu));
      for (const auto& r : refs) {
        const IperfRun& x = r->run;
        std::printf(", %s %.0f/%.0f/%.0f", r->name, x.PerGB(x.client_cpu), x.PerGB(x.server_cpu), x.PerGB(x.relay_cpu));
        r->cpu.push_back(x.PerGB(x.relay_cpu));
      }
      std::printf(", tunnel %.0f/%.0f/%.0f\n", t.PerGB(t.client_cpu), t.PerGB(t.server_cpu), t.PerGB(t.relay_cpu));
      std::printf("  segments sent again into the server: direct %.0f", d.resent);
      for (const auto& r : refs) std::printf(", %s %.0f", r->name, r->resent);
      std::printf("\n");
      std::fflush(stdout);
      tunnel_cpu.push_back(t.PerGB(t.relay_cpu));
    }
    ln->Close();
  });
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::printf("relay CPU ms per GB, median:");
  for (const auto& r : refs) std::printf(" %s %.0f,", r->name, zup::bench::Median(r->cpu));
  std::printf(" tunnel %.0f\n", zup::bench::Median(tunnel_cpu));
  for (const auto& r : refs) r->rounds.PrintMedian();
  rounds.PrintMedian();
  return 0;
}

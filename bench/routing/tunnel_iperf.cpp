// iperf3 throughput through the tunnel's TCP path with the DIRECT outbound, against iperf3
// talking to its server directly, in alternating rounds of the same run (ZUP_BENCH_ROUNDS,
// five by default); each round prints both and their ratio, the median ratio comes last.
// Each round also runs iperf3 through a bare relay (a blocking splice through a pipe, a
// thread per direction): the least any relay costs on this machine, so the tunnel's figure
// can be read against what a second TCP hop costs here at all. Each round prints the CPU
// time per GB received of iperf3's two ends (as iperf3 reports them) and of the relay (this
// process); a machine whose cores are all busy divides its time by the sum of them.
#include <fcntl.h>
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

  // Milliseconds of CPU per GB received.
  double PerGB(double cpu) const { return bytes > 0 ? cpu * 1e3 / (bytes / 1e9) : 0; }
};

// One iperf3 run, with the CPU time iperf3 reports for its two ends and the CPU this process
// (the relay between them, if any) spent meanwhile.
IperfRun Iperf(uint16_t port) {
  IperfRun run;
  const std::string cmd = "iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -t 3 -J 2>/dev/null";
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
// splicing one direction through its own pipe: a clean end half-closes the other side, an
// error shuts both sockets, which ends the other direction too.
class BareRelay {
 public:
  explicit BareRelay(uint16_t target) : target_(target) {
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

 private:
  struct Stream {
    int client = -1, server = -1;
    ~Stream() {
      ::close(client);
      ::close(server);
    }
  };

  static void Direction(std::shared_ptr<Stream> s, std::shared_ptr<std::atomic<int>> live, bool up) {
    const int src = up ? s->client : s->server, dst = up ? s->server : s->client;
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
      std::thread(Direction, s, live_, true).detach();
      std::thread(Direction, s, live_, false).detach();
    }
  }

  uint16_t target_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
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
  pid_t server = 0;
  const char* argv[] = {"iperf3", "-s", "-p", port_text.c_str(), nullptr};
  // The server's own report of each test would interleave with the rounds' lines.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&server, "iperf3", &quiet, nullptr, const_cast<char**>(argv), environ);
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

  BareRelay bare(server_port);
  if (bare.Port() == 0) {
    std::fprintf(stderr, "tunnel_direct_vs_iperf: the bare relay could not listen\n");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 1;
  }
  zup::bench::RatioRounds bare_rounds("bare_relay_vs_iperf", 3);
  zup::bench::RatioRounds rounds("tunnel_direct_vs_iperf", 3);
  std::vector<double> bare_cpu, tunnel_cpu;  // the relay's CPU ms per GB, each round
  RunUntilComplete([&]() -> awaitable<void> {
    std::shared_ptr<TCPListener> ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
    const uint16_t in_port = ln->Addr().AddrPortValue().Port();
    Spawn(Forward(ln, server_port));
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n; round++) {
      IperfRun d, t, b;
      auto run_direct = [&] { d = Iperf(server_port); };
      auto run_through = [&] { t = Iperf(in_port); };
      auto run_bare = [&] { b = Iperf(bare.Port()); };
      // The side that goes first alternates, so a drift of the machine's load weighs on both;
      // the bare relay runs between them.
      if (round % 2 == 0) {
        co_await RunBlocking(run_direct);
        co_await RunBlocking(run_bare);
        co_await RunBlocking(run_through);
      } else {
        co_await RunBlocking(run_through);
        co_await RunBlocking(run_bare);
        co_await RunBlocking(run_direct);
      }
      const double direct = d.bps;
      bare_rounds.Add(direct > 0 ? b.bps / direct : 0.0, "iperf3 direct %.2f Gbit/s, through a bare relay %.2f Gbit/s",
                      direct / 1e9, b.bps / 1e9);
      rounds.Add(direct > 0 ? t.bps / direct : 0.0, "iperf3 direct %.2f Gbit/s, through the tunnel %.2f Gbit/s",
                 direct / 1e9, t.bps / 1e9);
      std::printf("  CPU ms per GB, iperf3 client/server/relay: direct %.0f/%.0f, bare relay %.0f/%.0f/%.0f, tunnel "
                  "%.0f/%.0f/%.0f\n",
                  d.PerGB(d.client_cpu), d.PerGB(d.server_cpu), b.PerGB(b.client_cpu), b.PerGB(b.server_cpu),
                  b.PerGB(b.relay_cpu), t.PerGB(t.client_cpu), t.PerGB(t.server_cpu), t.PerGB(t.relay_cpu));
      std::fflush(stdout);
      bare_cpu.push_back(b.PerGB(b.relay_cpu));
      tunnel_cpu.push_back(t.PerGB(t.relay_cpu));
    }
    ln->Close();
  });
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::printf("relay CPU ms per GB, median: bare relay %.0f, tunnel %.0f\n", zup::bench::Median(bare_cpu),
              zup::bench::Median(tunnel_cpu));
  bare_rounds.PrintMedian();
  rounds.PrintMedian();
  return 0;
}

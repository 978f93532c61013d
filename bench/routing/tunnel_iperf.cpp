// iperf3 throughput through the tunnel's TCP path with the DIRECT outbound, against iperf3
// talking to its server directly, in alternating rounds of the same run (ZUP_BENCH_ROUNDS,
// five by default); each round prints both and their ratio, the median ratio comes last.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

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

// Bits per second received, from iperf3's JSON report; 0 when it failed.
double Iperf(uint16_t port) {
  const std::string cmd = "iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -t 3 -J 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return 0;
  return j["end"]["sum_received"].value("bits_per_second", 0.0);
}

}  // namespace

// A named DIRECT outbound for the proxy table.
std::shared_ptr<constant::Proxy> NewBenchProxy(const std::string& name) {
  adapter::outbound::DirectOption o;
  o.Name = name;
  return std::make_shared<BenchProxy>(adapter::outbound::NewDirectWithOption(o));
}

namespace {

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

  zup::bench::RatioRounds rounds("tunnel_direct_vs_iperf", 3);
  RunUntilComplete([&]() -> awaitable<void> {
    std::shared_ptr<TCPListener> ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
    const uint16_t in_port = ln->Addr().AddrPortValue().Port();
    Spawn(Forward(ln, server_port));
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n; round++) {
      double direct = 0, through = 0;
      auto run_direct = [&] { direct = Iperf(server_port); };
      auto run_through = [&] { through = Iperf(in_port); };
      // The side that goes first alternates, so a drift of the machine's load weighs on both.
      if (round % 2 == 0) {
        co_await RunBlocking(run_direct);
        co_await RunBlocking(run_through);
      } else {
        co_await RunBlocking(run_through);
        co_await RunBlocking(run_direct);
      }
      rounds.Add(direct > 0 ? through / direct : 0.0, "iperf3 direct %.2f Gbit/s, through the tunnel %.2f Gbit/s",
                 direct / 1e9, through / 1e9);
    }
    ln->Close();
  });
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  rounds.PrintMedian();
  return 0;
}

// 16 parallel streams of 64 MiB each over one carrier, from the mux test peer's server half (its
// streams from "source.example" send zeros), read out by our multiplexing client and by the
// peer's own client on the same library (smux, yamux). Aggregate throughput, client CPU per
// MiB (our whole process; the peer client's own rusage), and the median time from opening a
// stream to its first byte. The two clients alternate in rounds (each printed); the medians of
// the rounds' ratios come last.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/adapters/cpu_time.h"
#include "bench/async_rounds.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/mux/client.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace mux = engine::transport::mux;

namespace {

constexpr int kStreams = 16;
constexpr int kMiB = 64;
constexpr size_t kTotal = size_t(kStreams) * (size_t(kMiB) << 20);

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One side's round: throughput, CPU per MiB and the median stream open; zero throughput when
// the round moved less than all of its bytes.
struct Side {
  double mbps = 0, cpu_ms_per_mib = 0, open_ms = 0;
  static Side Of(size_t bytes, double wall, double cpu, double open_ms) {
    if (bytes < kTotal || wall <= 0) return {};
    return {double(bytes) / wall / 1e6, cpu * 1000 / double(bytes >> 20), open_ms};
  }
  bool Ok() const { return mbps > 0; }
};

awaitable<void> Fetch(std::shared_ptr<mux::Client> c, std::shared_ptr<size_t> total, std::shared_ptr<std::vector<double>> opens,
                      std::shared_ptr<WaitGroup> wg) {
  auto t0 = std::chrono::steady_clock::now();
  auto s = co_await c->DialContext(Context{}, NetAddr::Host("tcp", "source.example", kMiB));
  if (s) {
    ConnPtr conn = *s;
    (void)co_await conn->Write({});  // the stream request
    std::vector<uint8_t> buf(64 * 1024);
    bool first = true;
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      if (first) {
        opens->push_back(Seconds(std::chrono::steady_clock::now() - t0));
        first = false;
      }
      *total += *n;
    }
    (void)conn->Close();
  } else {
    std::printf("dial: %s\n", s.error().Message().c_str());
  }
  wg->Done();
}

awaitable<Side> OurRound(const char* protocol, uint16_t port) {
  mux::ClientOptions o;
  o.protocol = protocol;
  o.max_connections = 1;
  o.dialer = [port](Context ctx, NetAddr) -> awaitable<Result<ConnPtr>> {
    auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), port));
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
  auto client = mux::NewClient(std::move(o));
  if (!client) co_return Side{};
  auto total = std::make_shared<size_t>(0);
  auto opens = std::make_shared<std::vector<double>>();
  auto wg = std::make_shared<WaitGroup>();
  double cpu0 = zup::bench::SelfCPU();
  auto t0 = std::chrono::steady_clock::now();
  wg->Add(kStreams);
  for (int i = 0; i < kStreams; ++i) Spawn(Fetch(*client, total, opens, wg));
  co_await wg->Wait();
  const double wall = Seconds(std::chrono::steady_clock::now() - t0), cpu = zup::bench::SelfCPU() - cpu0;
  (*client)->Reset();
  co_return Side::Of(*total, wall, cpu, zup::bench::Median(*opens) * 1000);
}

// The peer's client prints "bytes N wall S cpu S open_median S".
awaitable<Side> GoRound(const char* protocol, uint16_t port) {
  std::string cmd = std::string(ZUP_MUX_PEER) + " -client 127.0.0.1:" + std::to_string(port) + " -protocol " + protocol +
                    " -streams " + std::to_string(kStreams) + " -mib " + std::to_string(kMiB);
  const char* line = cmd.c_str();
  auto out = co_await RunBlocking([line] { return idl::CommandOutput(line); });
  std::istringstream in(out);
  std::string k1, k2, k3, k4;
  size_t bytes = 0;
  double wall = 0, cpu = 0, open = 0;
  if (in >> k1 >> bytes >> k2 >> wall >> k3 >> cpu >> k4 >> open) co_return Side::Of(bytes, wall, cpu, open * 1000);
  std::printf("go client: %s\n", out.c_str());
  co_return Side{};
}

}  // namespace

int main() {
  if (access(ZUP_MUX_PEER, X_OK) != 0) {
    std::printf("the mux Go peer is not built (golang-go missing)\n");
    return 1;
  }
  idl::TempDir dir;
  std::string why;
  const uint16_t port = idl::FreePort();
  auto peer = idl::Peer::Start({ZUP_MUX_PEER, "-listen", "127.0.0.1:" + std::to_string(port)}, "127.0.0.1", port,
                               dir.path() + "/muxpeer.log", &why);
  if (!peer) {
    std::printf("mux peer: %s\n", why.c_str());
    return 1;
  }
  struct Proto {
    const char* name;
    zup::bench::RatioRounds throughput, cpu;
  };
  Proto protos[] = {{"smux", zup::bench::RatioRounds("mux_smux_throughput_ours_over_go"),
                     zup::bench::RatioRounds("mux_smux_cpu_go_over_ours")},
                    {"yamux", zup::bench::RatioRounds("mux_yamux_throughput_ours_over_go"),
                     zup::bench::RatioRounds("mux_yamux_cpu_go_over_ours")}};
  bool complete = false;
  bool ok = RunFor(1800s, [&]() -> awaitable<void> {
    for (auto& p : protos) {
      auto ours = [&] { return OurRound(p.name, port); };
      auto go = [&] { return GoRound(p.name, port); };
      auto round = [&](const Side& o, const Side& g) {
        if (!o.Ok() || !g.Ok()) return false;
        p.throughput.Add(o.mbps / g.mbps,
                         "%s (%d streams of %d MiB over one carrier): ours %.1f MB/s, stream open %.3f ms; Go client "
                         "%.1f MB/s, stream open %.3f ms",
                         p.name, kStreams, kMiB, o.mbps, o.open_ms, g.mbps, g.open_ms);
        p.cpu.Add(g.cpu_ms_per_mib / o.cpu_ms_per_mib, "%s: ours %.2f ms CPU per MiB, Go client %.2f ms CPU per MiB",
                  p.name, o.cpu_ms_per_mib, g.cpu_ms_per_mib);
        return true;
      };
      if (!co_await zup::bench::AlternateAsync(ours, go, round)) co_return;
    }
    complete = true;
  });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  double smaller = 1e99;
  for (auto& p : protos) {
    p.throughput.PrintMedian();
    p.cpu.PrintMedian();
    smaller = std::min(smaller, p.cpu.Median());
  }
  std::printf("mux_adapter_vs_go: %.2f\n", smaller);
  return 0;
}

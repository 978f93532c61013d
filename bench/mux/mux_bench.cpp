// 16 parallel streams of 64 MiB each over one carrier, from the mux test peer's server half (its
// streams from "source.example" send zeros), read out by our multiplexing client and by the
// peer's own client on the same library (smux, yamux). Aggregate throughput, client CPU per
// MiB (our whole process; the peer client's own rusage), and the median time from opening a
// stream to its first byte. Best throughput and least CPU of three rounds per side.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/adapters/cpu_time.h"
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
constexpr int kRounds = 3;
constexpr size_t kTotal = size_t(kStreams) * (size_t(kMiB) << 20);

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Side {
  double mbps = 0, cpu_ms_per_mib = 1e99;
  std::vector<double> opens;
  void Add(size_t bytes, double wall, double cpu) {
    if (bytes < kTotal || wall <= 0) return;
    mbps = std::max(mbps, double(bytes) / wall / 1e6);
    cpu_ms_per_mib = std::min(cpu_ms_per_mib, cpu * 1000 / double(bytes >> 20));
  }
  bool Ok() const { return mbps > 0; }
  double MedianOpenMs() {
    if (opens.empty()) return 0;
    std::sort(opens.begin(), opens.end());
    return opens[opens.size() / 2] * 1000;
  }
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

awaitable<void> OurRound(Side* side, const char* protocol, uint16_t port) {
  mux::ClientOptions o;
  o.protocol = protocol;
  o.max_connections = 1;
  o.dialer = [port](Context ctx, NetAddr) -> awaitable<Result<ConnPtr>> {
    auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), port));
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
  auto client = mux::NewClient(std::move(o));
  if (!client) co_return;
  auto total = std::make_shared<size_t>(0);
  auto opens = std::make_shared<std::vector<double>>();
  auto wg = std::make_shared<WaitGroup>();
  double cpu0 = zup::bench::SelfCPU();
  auto t0 = std::chrono::steady_clock::now();
  wg->Add(kStreams);
  for (int i = 0; i < kStreams; ++i) Spawn(Fetch(*client, total, opens, wg));
  co_await wg->Wait();
  side->Add(*total, Seconds(std::chrono::steady_clock::now() - t0), zup::bench::SelfCPU() - cpu0);
  side->opens.insert(side->opens.end(), opens->begin(), opens->end());
  (*client)->Reset();
}

// The peer's client prints "bytes N wall S cpu S open_median S".
awaitable<void> GoRound(Side* side, const char* protocol, uint16_t port) {
  std::string cmd = std::string(ZUP_MUX_PEER) + " -client 127.0.0.1:" + std::to_string(port) + " -protocol " + protocol +
                    " -streams " + std::to_string(kStreams) + " -mib " + std::to_string(kMiB);
  const char* line = cmd.c_str();
  auto out = co_await RunBlocking([line] { return idl::CommandOutput(line); });
  std::istringstream in(out);
  std::string k1, k2, k3, k4;
  size_t bytes = 0;
  double wall = 0, cpu = 0, open = 0;
  if (in >> k1 >> bytes >> k2 >> wall >> k3 >> cpu >> k4 >> open) {
    side->Add(bytes, wall, cpu);
    side->opens.push_back(open);
  } else {
    std::printf("go client: %s\n", out.c_str());
  }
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
    Side ours, go;
  };
  Proto protos[] = {{"smux", {}, {}}, {"yamux", {}, {}}};
  bool ok = RunFor(1800s, [&]() -> awaitable<void> {
    for (auto& p : protos) {
      for (int round = 0; round < kRounds; ++round) {
        co_await OurRound(&p.ours, p.name, port);
        co_await GoRound(&p.go, p.name, port);
      }
    }
  });
  for (auto& p : protos) {
    if (!ok || !p.ours.Ok() || !p.go.Ok()) {
      std::printf("benchmark did not complete\n");
      return 1;
    }
  }
  double smaller = 1e99;
  for (auto& p : protos) {
    std::printf("%s: ours %.1f MB/s, %.2f ms CPU per MiB, stream open %.3f ms; Go client %.1f MB/s, %.2f ms CPU per MiB, "
                "stream open %.3f ms\n",
                p.name, p.ours.mbps, p.ours.cpu_ms_per_mib, p.ours.MedianOpenMs(), p.go.mbps, p.go.cpu_ms_per_mib,
                p.go.MedianOpenMs());
  }
  std::printf("(%d streams of %d MiB over one carrier; best throughput and least CPU of %d rounds)\n", kStreams, kMiB,
              kRounds);
  for (auto& p : protos) {
    const double r = p.go.cpu_ms_per_mib / p.ours.cpu_ms_per_mib;
    std::printf("mux_%s_throughput_ours_over_go: %.2f\n", p.name, p.ours.mbps / p.go.mbps);
    std::printf("mux_%s_cpu_go_over_ours: %.2f\n", p.name, r);
    smaller = std::min(smaller, r);
  }
  std::printf("mux_adapter_vs_go: %.2f\n", smaller);
  return 0;
}

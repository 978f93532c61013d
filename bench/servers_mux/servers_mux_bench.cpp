// Our multiplex service against the mux test peer's own server (the smux library's server
// half), both read by the peer's smux client: 16 parallel streams of 64 MiB from
// "source.example" over one carrier. Our service runs in a child process of its own (this
// program with --serve): a TCP listener handing each carrier to the inbound handler under the
// multiplex protocol's reserved name, and a test tunnel whose "source.example:N" streams get
// N MiB of zeros. Per round: each server's throughput as the client saw it and its CPU per MiB
// (from /proc). Last line: mux_server_vs_go, the Go server's CPU per MiB over ours (median of
// the rounds).
//
//   bench_servers_mux [--serve <port>]   (the child: our service alone)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/adapters/cpu_time.h"
#include "bench/rounds.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/transport/mux/protocol.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
namespace idl = zup::interop::dialer;
namespace ih = engine::listener::inboundhandler;

namespace {

constexpr int kStreams = 16;
constexpr int kMiB = 64;
constexpr size_t kTotal = size_t(kStreams) * (size_t(kMiB) << 20);

// The tunnel of the child: "source.example:N" gets N MiB of zeros, anything else is closed.
class ZeroTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr m) override {
    Spawn([](ConnPtr conn, constant::MetadataPtr m) -> awaitable<void> {
      if (m->Host == "source.example") {
        static const std::vector<uint8_t> zeros(64 << 10);
        size_t left = size_t(m->DstPort) << 20;
        while (left > 0) {
          const size_t n = std::min(left, zeros.size());
          auto w = co_await conn->Write(std::span<const uint8_t>(zeros.data(), n));
          if (!w) break;
          left -= n;
        }
      }
      (void)conn->Close();
    }(std::move(conn), std::move(m)));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
};

int Serve(uint16_t port) {
  int rc = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    ih::ListenerConfig config;
    config.Tunnel = std::make_shared<ZeroTunnel>();
    config.Type = constant::Type::TROJAN;
    auto handler = ih::NewListenerHandler(config);
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), port));
    if (!handler || !ln) {
      std::fprintf(stderr, "our service: %s\n", !handler ? handler.error().Message().c_str() : ln.error().Message().c_str());
      rc = 1;
      co_return;
    }
    std::shared_ptr<TCPListener> l(std::move(*ln));
    const ih::Socksaddr carrier = ih::Socksaddr::From(transport::mux::CarrierDestination());
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ih::UpstreamMetadata um{"", ih::Socksaddr::From((*c)->RemoteAddr()), carrier};
      Spawn([](ih::ListenerHandlerPtr h, ConnPtr c, ih::UpstreamMetadata um) -> awaitable<void> {
        auto r = co_await h->NewConnection(Context(), c, um);
        (void)r;
      }(*handler, ConnPtr(*c), um));
    }
  });
  return rc;
}

struct Run {
  double mbps = 0, cpu_ms_per_mib = 0;
};

// The peer's client prints "bytes N wall S cpu S open_median S"; the server's CPU is read
// around it.
std::optional<Run> Fetch(uint16_t port, pid_t server) {
  const std::string cmd = std::string(ZUP_MUX_PEER) + " -client 127.0.0.1:" + std::to_string(port) +
                          " -protocol smux -streams " + std::to_string(kStreams) + " -mib " + std::to_string(kMiB) + " 2>&1";
  const double cpu0 = zup::bench::ProcessCPU(server);
  const std::string out = idl::CommandOutput(cmd);
  const double cpu = zup::bench::ProcessCPU(server) - cpu0;
  std::istringstream in(out);
  std::string k1, k2, k3, k4;
  size_t bytes = 0;
  double wall = 0, ccpu = 0, open = 0;
  if (!(in >> k1 >> bytes >> k2 >> wall >> k3 >> ccpu >> k4 >> open) || bytes < kTotal || wall <= 0) {
    std::printf("client: %s\n", out.c_str());
    return std::nullopt;
  }
  return Run{double(bytes) / wall / 1e6, cpu * 1000 / double(bytes >> 20)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return Serve(uint16_t(std::stoi(argv[2])));
  if (access(ZUP_MUX_PEER, X_OK) != 0) {
    std::printf("the mux Go peer is not built (golang-go missing)\n");
    return 1;
  }
  idl::TempDir dir;
  std::string why;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  const uint16_t ours_port = idl::FreePort();
  auto ours = idl::Peer::Start({self, "--serve", std::to_string(ours_port)}, "127.0.0.1", ours_port,
                               dir.path() + "/ours.log", &why);
  if (!ours) {
    std::printf("our service: %s\n", why.c_str());
    return 1;
  }
  const uint16_t go_port = idl::FreePort();
  auto go = idl::Peer::Start({ZUP_MUX_PEER, "-listen", "127.0.0.1:" + std::to_string(go_port)}, "127.0.0.1", go_port,
                             dir.path() + "/muxpeer.log", &why);
  if (!go) {
    std::printf("mux peer: %s\n", why.c_str());
    return 1;
  }
  zup::bench::RatioRounds cpu("mux_server_vs_go");
  std::vector<double> throughput;
  const int rounds = zup::bench::RoundCount();
  for (int round = 0; round < rounds; ++round) {
    auto a = Fetch(ours_port, ours->pid());
    auto b = Fetch(go_port, go->pid());
    if (!a || !b) {
      std::printf("benchmark did not complete\n");
      return 1;
    }
    throughput.push_back(a->mbps / b->mbps);
    cpu.Add(b->cpu_ms_per_mib / a->cpu_ms_per_mib,
            "ours %.1f MB/s, %.3f ms CPU per MiB; Go server %.1f MB/s, %.3f ms CPU per MiB; throughput ours over Go %.2f",
            a->mbps, a->cpu_ms_per_mib, b->mbps, b->cpu_ms_per_mib, a->mbps / b->mbps);
  }
  std::printf("(%d streams of %d MiB over one smux carrier, the Go peer's client; %d rounds, medians)\n", kStreams, kMiB,
              rounds);
  std::printf("mux_server_throughput_ours_over_go: %.2f\n", zup::bench::Median(throughput));
  cpu.PrintMedian();
  return 0;
}

// The Sudoku adapter (this process) and our Sudoku server (a child process) over the HTTP
// tunnel in stream and poll mode, against the direct connection with the legacy mask, in the
// same rounds: 256 MiB fetched from nginx and 64 MiB sent to a sink in the child, packed
// downlink and chacha20-poly1305 throughout. Each line gives MB/s and the client's CPU per MiB;
// the last line is the median of httpmask_stream_vs_direct, the stream tunnel's download rate
// over the direct connection's.
//
//   bench_httpmask [--serve <legacy port> <tunnel port> <sink port>]   (the child)
//   ZUP_HTTPMASK_BENCH_MIB=32 for a quick look (the upload is a quarter of it).

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/echo_pump.h"
#include "bench/rounds.h"
#include "bench/server_figures.h"
#include "bench/servers_trojan/trojan_child.h"
#include "bench/trojan/trojan_fixture.h"
#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/listener/sudoku/sudoku.h"

using namespace engine;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace out = engine::adapter::outbound;

namespace {

const size_t kDown = zup::bench::EchoTotal("ZUP_HTTPMASK_BENCH_MIB");
const size_t kUp = kDown / 4;
constexpr const char* kKey = "httpmask bench key";

// The sink: an 8-byte big-endian count, that many bytes, then one byte back.
awaitable<void> Sink(ConnPtr c) {
  uint8_t head[8];
  if (!co_await ReadFull(*c, head)) co_return;
  uint64_t left = 0;
  for (uint8_t b : head) left = left << 8 | b;
  std::vector<uint8_t> buf(64 * 1024);
  while (left > 0) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    left -= std::min<uint64_t>(left, *n);
  }
  const uint8_t done[1] = {1};
  (void)co_await c->Write(done);
  (void)c->Close();
}

int Serve(uint16_t legacyPort, uint16_t tunnelPort, uint16_t sinkPort) {
  int rc = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    auto tunnel = std::make_shared<zup::bench::DirectTunnel>();
    std::vector<std::shared_ptr<listener::sudoku::Listener>> servers;
    for (const auto& [port, mode] : {std::pair<uint16_t, std::string>{legacyPort, "legacy"}, {tunnelPort, "auto"}}) {
      listener::sudoku::SudokuServer s;
      s.Enable = true;
      s.Listen = "127.0.0.1:" + std::to_string(port);
      s.Key = kKey;
      s.EnablePureDownlink = false;
      s.AEADMethod = "chacha20-poly1305";
      s.HTTPMaskMode = mode;
      auto l = listener::sudoku::New(listener::inbound::ListenConfig(), tunnel, {}, s);
      if (!l) {
        std::fprintf(stderr, "our server: %s\n", l.error().Message().c_str());
        rc = 1;
        co_return;
      }
      servers.push_back(*l);
    }
    auto sink = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), sinkPort));
    if (!sink) {
      std::fprintf(stderr, "sink: %s\n", sink.error().Message().c_str());
      rc = 1;
      co_return;
    }
    for (;;) {
      auto c = co_await (*sink)->Accept();
      if (!c) co_return;
      Spawn(Sink(*c));
    }
  });
  return rc;
}

// Sends bytes to the sink through the adapter and waits for its answer.
awaitable<std::optional<zup::bench::Figures>> Upload(std::shared_ptr<constant::ProxyAdapter> a, uint16_t sink,
                                                    size_t bytes) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = sink;
  const double cpu0 = zup::bench::SelfCPU();
  const auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext({}, m);
  if (!c) co_return std::nullopt;
  std::vector<uint8_t> chunk(32 * 1024, 0x5a);
  uint8_t head[8];
  for (int i = 0; i < 8; ++i) head[i] = uint8_t(uint64_t(bytes) >> (56 - 8 * i));
  bool ok = bool(co_await (*c)->Write(head));
  for (size_t sent = 0; ok && sent < bytes; sent += chunk.size()) ok = bool(co_await (*c)->Write(chunk));
  uint8_t done[1];
  ok = ok && co_await ReadFull(**c, done);
  (void)(*c)->Close();
  const double wall = zup::bench::Seconds(std::chrono::steady_clock::now() - t0);
  const double cpu = zup::bench::SelfCPU() - cpu0;
  if (!ok || wall <= 0) co_return std::nullopt;
  co_return zup::bench::FiguresOf(bytes, wall, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve")
    return Serve(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])));
  if (!zup::bench::HavePrograms({"nginx"})) return 1;
  idl::TempDir dir;
  uint16_t body = 0;
  auto nginx = zup::bench::StartBodyFront(dir.path(), "HTTP Mask Bench Body Root", kDown, &body);
  if (!nginx) return 1;
  const uint16_t legacyPort = idl::FreePort(), tunnelPort = idl::FreePort(), sinkPort = idl::FreePort();
  const std::string self = zup::bench::SelfPath();
  if (self.empty()) return 1;
  auto ours = zup::bench::StartPeer(
      {self, "--serve", std::to_string(legacyPort), std::to_string(tunnelPort), std::to_string(sinkPort)}, sinkPort,
      dir.path() + "/ours.log", "our server");
  if (!ours) return 1;

  struct Side {
    const char* name;
    std::shared_ptr<constant::ProxyAdapter> adapter;
  };
  std::vector<Side> sides;
  for (const auto& [name, mode] : {std::pair<const char*, std::string>{"direct", "legacy"}, {"stream", "stream"},
                                   {"poll", "poll"}}) {
    out::SudokuOption o;
    o.Name = std::string("bench-") + name;
    o.Server = "127.0.0.1";
    o.Port = mode == "legacy" ? legacyPort : tunnelPort;
    o.Key = kKey;
    o.EnablePureDownlink = false;
    o.AEADMethod = "chacha20-poly1305";
    o.HTTPMaskMode = mode;
    auto a = out::NewSudoku(o);
    if (!a) {
      std::printf("sudoku adapter: %s\n", a.error().Message().c_str());
      return 1;
    }
    sides.push_back({name, *a});
  }

  auto ratios = zup::bench::Ratios("httpmask_poll_vs_direct", "httpmask_stream_up_vs_direct",
                                    "httpmask_poll_up_vs_direct", "httpmask_stream_vs_direct");
  auto& [pollDown, streamUp, pollUp, streamDown] = ratios;
  return zup::bench::RunRounds(ratios, [&](int round) -> awaitable<bool> {
    std::vector<zup::bench::Figures> down(sides.size()), up(sides.size());
    // The side that goes first turns with the round, so a drift of the load weighs on all.
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t i = (k + size_t(round)) % sides.size();
      auto d = co_await zup::bench::AdapterFetch(sides[i].adapter, body, kDown);
      auto u = co_await Upload(sides[i].adapter, sinkPort, kUp);
      if (!d || !u) {
        std::printf("%s did not complete\n", sides[i].name);
        co_return false;
      }
      down[i] = *d;
      up[i] = *u;
      std::printf("%s down %.1f MB/s client %.2f ms/MiB; up %.1f MB/s client %.2f ms/MiB\n", sides[i].name, d->mbps,
                  d->cpu_ms_per_mib, u->mbps, u->cpu_ms_per_mib);
    }
    pollDown.Add(down[2].mbps / down[0].mbps, "poll down %.1f MB/s", down[2].mbps);
    streamUp.Add(up[1].mbps / up[0].mbps, "stream up %.1f MB/s", up[1].mbps);
    pollUp.Add(up[2].mbps / up[0].mbps, "poll up %.1f MB/s", up[2].mbps);
    streamDown.Add(down[1].mbps / down[0].mbps, "stream down %.1f MB/s over direct %.1f MB/s", down[1].mbps,
                   down[0].mbps);
    co_return true;
  });
}

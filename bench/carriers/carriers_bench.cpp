// WebSocket carrier throughput: 1 GiB written through our WebSocket client (buffer writes
// with front room, masked in place) into our server side over loopback TCP, against the same
// bytes over the same Conn path (a loopback TCP pair) unframed. Both on the engine loop, in
// alternating rounds of the same run (ZUP_BENCH_ROUNDS, five by default); each round prints
// both rates and their ratio, the median ratio comes last. Within a round the two sides take
// turns in slices of 64 MiB: loopback rates on a shared machine drift within a second, and a
// side measured in one stretch would take a slow stretch alone.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench/rounds.h"
#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/vmess/websocket.h"

using namespace engine;
namespace vmess = engine::transport::vmess;
using common::buf::Buffer;

namespace {

// A side moves this much a round: some half a second at loopback rates, so that one
// preemption by another program on a shared machine weighs little on a round.
constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kSlice = size_t{64} << 20;
constexpr size_t kChunk = 32 * 1024;

struct BenchPair {
  ConnPtr client, server;
};

awaitable<Result<BenchPair>> TCPPair() {
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!l) co_return l.error();
  auto port = (*l)->Addr().Port();
  auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!c) co_return c.error();
  auto s = co_await (*l)->Accept();
  if (!s) co_return s.error();
  co_return BenchPair{*c, *s};
}

awaitable<Result<BenchPair>> WSPair() {
  auto p = co_await TCPPair();
  if (!p) co_return p.error();
  vmess::WebsocketConfig cfg;
  cfg.Host = "bench.example";
  cfg.Port = "80";
  cfg.Path = "/ws";
  Result<ConnPtr> server = NewError("not accepted");
  bool done = false;
  WaitQueue wq;
  auto accept = [&]() -> awaitable<void> {
    auto ex = co_await vmess::Http1Exchange::Read(p->server);
    if (!ex) {
      server = ex.error();
    } else {
      server = co_await vmess::StreamUpgradedWebsocketConn(**ex, **ex);
    }
    done = true;
    wq.NotifyAll();
  };
  Spawn(accept());
  auto client = co_await vmess::StreamWebsocketConn({}, p->client, cfg);
  while (!done) (void)co_await wq.Wait();
  if (!client) co_return client.error();
  if (!server) co_return server.error();
  co_return BenchPair{*client, *server};
}

// Seconds to move `total` bytes from pair.client to pair.server.
awaitable<double> Move(const BenchPair& pair, size_t total) {
  auto writer = common::buf::ToExtended(pair.client);
  bool read_done = false;
  WaitQueue wq;
  auto reader = [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(kChunk * 2);
    size_t got = 0;
    while (got < total) {
      auto n = co_await pair.server->Read(buf);
      if (!n) {
        std::fprintf(stderr, "read: %s\n", n.error().Message().c_str());
        break;
      }
      got += *n;
    }
    read_done = true;
    wq.NotifyAll();
  };
  auto start = std::chrono::steady_clock::now();
  Spawn(reader());
  for (size_t sent = 0; sent < total; sent += kChunk) {
    // A chunk as the relay reads one: an array that is written over, not cleared first.
    Buffer b = common::buf::NewSizeForOverwrite(vmess::kWebsocketFrontHeadroom + kChunk);
    b.Resize(vmess::kWebsocketFrontHeadroom, vmess::kWebsocketFrontHeadroom + kChunk);
    std::memset(b.Bytes().data(), int(sent >> 15), 64);
    auto w = co_await writer->WriteBuffer(std::move(b));
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.error().Message().c_str());
      break;
    }
  }
  while (!read_done) (void)co_await wq.Wait();
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  // ZUP_CARRIERS_ONLY=tcp or =ws runs one side alone, for a profile of it.
  const char* only_env = std::getenv("ZUP_CARRIERS_ONLY");
  const std::string_view only = only_env ? only_env : "";
  constexpr double kMiB = double(kTotal >> 20);
  zup::bench::RatioRounds rounds("ws_carrier_vs_tcp");
  RunUntilComplete([&]() -> awaitable<void> {
    const int n = zup::bench::RoundCount();
    for (int round = 0; round < n; round++) {
      auto tp = co_await TCPPair();
      auto wp = co_await WSPair();
      if (!tp || !wp) {
        std::fprintf(stderr, "set-up failed: %s\n", (!tp ? tp.error() : wp.error()).Message().c_str());
        co_return;
      }
      double t = 0, w = 0;
      // The side that goes first alternates slice by slice, so a drift of the machine's load
      // weighs on both.
      for (size_t slice = 0; slice < kTotal / kSlice; slice++) {
        if ((round + slice) % 2 == 0) {
          if (only != "ws") t += co_await Move(*tp, kSlice);
          if (only != "tcp") w += co_await Move(*wp, kSlice);
        } else {
          if (only != "tcp") w += co_await Move(*wp, kSlice);
          if (only != "ws") t += co_await Move(*tp, kSlice);
        }
      }
      for (const BenchPair* p : {&*tp, &*wp}) {
        (void)p->client->Close();
        (void)p->server->Close();
      }
      // With one side alone (a profile) there is no ratio.
      rounds.Add(only.empty() ? t / w : 0.0, "tcp %.1f MiB/s, websocket %.1f MiB/s", kMiB / t, kMiB / w);
    }
  });
  rounds.PrintMedian();
  return 0;
}

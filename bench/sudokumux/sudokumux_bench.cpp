// Our Sudoku adapter with multiplex "on" and "off" against our Sudoku server, which runs in a
// child process beside a TCP echo. Each round measures, for both modes in turn:
//   - 200 sequential dials, each timed from the dial to the first echoed byte (median);
//   - 256 MiB echoed in all by eight streams at once: eight streams of the one session, or
//     eight connections of their own;
//   - the same 256 MiB over eight connections of the WebSocket tunnel mode, against the eight
//     direct connections.
// The last line is sudokumux_setup_speedup, the median time to the first byte without
// multiplexing over the one with it.
//
//   bench_sudokumux [--serve <sudoku port> <echo port> <ws port>]   (the child: servers and echo)
//   ZUP_SUDOKUMUX_BENCH_MIB=32 for a quick look.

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
#include "tests/interop/dialer/pki.h"
#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/listener/sudoku/sudoku.h"

using namespace engine;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace out = engine::adapter::outbound;

namespace {

const size_t kTotal = zup::bench::EchoTotal("ZUP_SUDOKUMUX_BENCH_MIB");
constexpr int kDials = 200;
constexpr int kStreams = 8;
constexpr const char* kKey = "sudoku multiplex bench key";

int Serve(uint16_t sudokuPort, uint16_t echoPort, uint16_t wsPort) {
  int rc = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    auto echo = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), echoPort));
    if (!echo) {
      std::fprintf(stderr, "echo: %s\n", echo.error().Message().c_str());
      rc = 1;
      co_return;
    }
    std::shared_ptr<TCPListener> el = std::move(*echo);
    Spawn([](std::shared_ptr<TCPListener> l) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        (void)(*c)->SetNoDelay(true);
        Spawn(zup::bench::Echo(*c));
      }
    }(el));
    auto tunnel = std::make_shared<zup::bench::DirectTunnel>();
    // The WebSocket tunnel server first: the parent waits for the direct one's port.
    listener::sudoku::SudokuServer w;
    w.Enable = true;
    w.Listen = "127.0.0.1:" + std::to_string(wsPort);
    w.Key = kKey;
    w.HTTPMaskMode = "ws";
    auto wl = listener::sudoku::New(listener::inbound::ListenConfig(), tunnel, {}, w);
    if (!wl) {
      std::fprintf(stderr, "our ws server: %s\n", wl.error().Message().c_str());
      rc = 1;
      co_return;
    }
    listener::sudoku::SudokuServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:" + std::to_string(sudokuPort);
    s.Key = kKey;
    auto l = listener::sudoku::New(listener::inbound::ListenConfig(), tunnel, {}, s);
    if (!l) {
      std::fprintf(stderr, "our server: %s\n", l.error().Message().c_str());
      rc = 1;
      co_return;
    }
    for (;;) co_await SleepFor(1h);
  });
  return rc;
}

constant::MetadataPtr EchoTarget(uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  return m;
}

// The median seconds from a dial to its first echoed byte; nullopt on a failure.
awaitable<std::optional<double>> SetupMedian(std::shared_ptr<constant::ProxyAdapter> a, uint16_t echo) {
  std::vector<double> times;
  for (int i = 0; i < kDials; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto c = co_await a->DialContext({}, EchoTarget(echo));
    if (!c) {
      std::printf("dial: %s\n", c.error().Message().c_str());
      co_return std::nullopt;
    }
    const double t = co_await zup::bench::FirstByte(*c, start);
    (void)(*c)->Close();
    if (t < 0) co_return std::nullopt;
    times.push_back(t);
  }
  co_return zup::bench::Median(times);
}

// MB/s of kTotal echoed by kStreams connections at once; nullopt on a failure.
awaitable<std::optional<double>> Bulk(std::shared_ptr<constant::ProxyAdapter> a, uint16_t echo) {
  std::vector<ConnPtr> conns;
  for (int i = 0; i < kStreams; ++i) {
    auto c = co_await a->DialContext({}, EchoTarget(echo));
    if (!c) co_return std::nullopt;
    conns.push_back(*c);
  }
  const auto start = std::chrono::steady_clock::now();
  int left = kStreams;
  bool failed = false;
  WaitQueue done;
  for (auto& c : conns) {
    Spawn([](ConnPtr c, size_t each, int* left, bool* failed, WaitQueue* done) -> awaitable<void> {
      const double s = co_await zup::bench::Pump(c, each);
      if (s < 0) *failed = true;
      --*left;
      done->NotifyAll();
    }(c, kTotal / kStreams, &left, &failed, &done));
  }
  while (left > 0) (void)co_await done.Wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& c : conns) (void)c->Close();
  if (failed) co_return std::nullopt;
  co_return double(kTotal) / 1e6 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve")
    return Serve(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])));
  idl::TempDir dir;
  const uint16_t sudokuPort = idl::FreePort(), echoPort = idl::FreePort(), wsPort = idl::FreePort();
  const std::string self = zup::bench::SelfPath();
  if (self.empty()) return 1;
  auto ours = zup::bench::StartPeer({self, "--serve", std::to_string(sudokuPort), std::to_string(echoPort), std::to_string(wsPort)},
                                    sudokuPort,
                                    dir.path() + "/ours.log", "our server");
  if (!ours) return 1;

  std::shared_ptr<constant::ProxyAdapter> on, off, ws;
  {
    out::SudokuOption o;
    o.Name = "bench-ws";
    o.Server = "127.0.0.1";
    o.Port = wsPort;
    o.Key = kKey;
    o.Multiplex = "off";
    o.HTTPMaskMode = "ws";
    auto a = out::NewSudoku(o);
    if (!a) {
      std::printf("sudoku ws adapter: %s\n", a.error().Message().c_str());
      return 1;
    }
    ws = *a;
  }
  for (bool mux : {true, false}) {
    out::SudokuOption o;
    o.Name = mux ? "bench-mux" : "bench-plain";
    o.Server = "127.0.0.1";
    o.Port = sudokuPort;
    o.Key = kKey;
    o.Multiplex = mux ? "on" : "off";
    auto a = out::NewSudoku(o);
    if (!a) {
      std::printf("sudoku adapter: %s\n", a.error().Message().c_str());
      return 1;
    }
    (mux ? on : off) = *a;
  }
  auto ratios = zup::bench::Ratios("sudokumux_bulk_vs_connections", "sudokumux_ws_vs_direct", "sudokumux_setup_speedup");
  auto& [bulk, wsVsDirect, setup] = ratios;
  const int code = zup::bench::RunRounds(ratios, [&](int i) -> awaitable<bool> {
    // The session exists before the first timed dial, as it would in use.
    if (i == 0) {
      auto warm = co_await SetupMedian(on, echoPort);
      if (!warm) co_return false;
    }
    std::optional<double> onSetup, offSetup, onBulk, offBulk, wsBulk;
    if (i % 2 == 0) {
      onSetup = co_await SetupMedian(on, echoPort);
      offSetup = co_await SetupMedian(off, echoPort);
      onBulk = co_await Bulk(on, echoPort);
      offBulk = co_await Bulk(off, echoPort);
      wsBulk = co_await Bulk(ws, echoPort);
    } else {
      wsBulk = co_await Bulk(ws, echoPort);
      offSetup = co_await SetupMedian(off, echoPort);
      onSetup = co_await SetupMedian(on, echoPort);
      offBulk = co_await Bulk(off, echoPort);
      onBulk = co_await Bulk(on, echoPort);
    }
    if (!onSetup || !offSetup || !onBulk || !offBulk || !wsBulk) co_return false;
    bulk.Add(*onBulk / *offBulk, "%d streams of one session %.1f MB/s, %d connections %.1f MB/s", kStreams, *onBulk,
             kStreams, *offBulk);
    wsVsDirect.Add(*wsBulk / *offBulk, "%d connections over the WebSocket tunnel %.1f MB/s, direct %.1f MB/s", kStreams,
                   *wsBulk, *offBulk);
    setup.Add(*offSetup / *onSetup, "first echoed byte over %d dials: multiplex off %.3f ms, on %.3f ms", kDials,
              *offSetup * 1e3, *onSetup * 1e3);
    co_return true;
  });
  (void)on->Close();
  (void)off->Close();
  (void)ws->Close();
  return code;
}

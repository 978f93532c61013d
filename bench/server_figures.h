#pragma once
// What the server benchmarks (bench/servers_trojan, bench/servers_vmess, bench/servers_ss)
// share around their rounds: starting a peer program and a SOCKS5 client before a server,
// finding this program for the child that runs our server, and the figures of one download,
// throughput and CPU per MiB of the process measured: curl through a client's SOCKS5 port
// (the CPU of a server or client process) and one of our adapters in this process (its own
// CPU); and the rounds themselves, with their ratios printed at the end.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "bench/adapters/cpu_time.h"
#include "bench/rounds.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/constant/metadata.h"
#include "tests/interop/dialer/peer.h"

namespace zup::bench {

struct Figures {
  double mbps = 0;
  double cpu_ms_per_mib = 0;  // of the process measured
};

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline Figures FiguresOf(size_t bytes, double wall, double cpu) {
  return Figures{double(bytes) / wall / 1e6, cpu * 1000 / (double(bytes) / double(1 << 20))};
}

// Starts argv and waits until it listens on port; null, with the reason printed, when not.
inline std::unique_ptr<interop::dialer::Peer> StartPeer(const std::vector<std::string>& argv, uint16_t port,
                                                        const std::string& log, const char* what) {
  std::string why;
  auto p = interop::dialer::Peer::Start(argv, "127.0.0.1", port, log, &why);
  if (!p) std::printf("%s: %s\n", what, why.c_str());
  return p;
}

// A client program with its SOCKS5 port.
struct SocksClient {
  uint16_t socks = 0;
  std::unique_ptr<interop::dialer::Peer> peer;
};

// This very program, for the child that runs our servers.
inline std::string SelfPath() {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  return self;
}

// curl fetching `bytes` from the body server on 127.0.0.1 through the SOCKS5 port; the CPU is
// the process pid's.
inline engine::awaitable<std::optional<Figures>> Curl(uint16_t socks, uint16_t body, pid_t pid, size_t bytes) {
  std::string cmd = "curl -s -f -o /dev/null --socks5 127.0.0.1:" + std::to_string(socks) + " http://127.0.0.1:" +
                    std::to_string(body) + "/";
  const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
  const double cpu0 = ProcessCPU(pid);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = co_await engine::RunBlocking([line] { return std::system(line); });
  const double wall = Seconds(std::chrono::steady_clock::now() - t0);
  const double cpu = ProcessCPU(pid) - cpu0;
  if (rc != 0 || wall <= 0) co_return std::nullopt;
  co_return FiguresOf(bytes, wall, cpu);
}

// One of our adapters in this process fetching at least `bytes` from the body server; the CPU
// is this process's.
inline engine::awaitable<std::optional<Figures>> AdapterFetch(std::shared_ptr<engine::constant::ProxyAdapter> a,
                                                               uint16_t body, size_t bytes) {
  auto m = std::make_shared<engine::constant::Metadata>();
  m->DstIP = engine::IP::V4(127, 0, 0, 1);
  m->DstPort = body;
  const double cpu0 = SelfCPU();
  const auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext({}, m);
  const size_t got = c ? co_await FetchHttpBody(*c) : 0;
  const double wall = Seconds(std::chrono::steady_clock::now() - t0);
  const double cpu = SelfCPU() - cpu0;
  if (got < bytes || wall <= 0) co_return std::nullopt;
  co_return FiguresOf(bytes, wall, cpu);
}

// The ratios one benchmark measures in the same rounds, in the order they are printed.
template <class... Key>
std::array<RatioRounds, sizeof...(Key)> Ratios(Key... keys) {
  return {RatioRounds(keys)...};
}

// Runs round(i) for each of the rounds (one that returns false ends the run), then prints the
// medians of ratios in their order. 1, after "benchmark did not complete", when a round did
// not complete.
template <size_t N>
int RunRounds(const std::array<RatioRounds, N>& ratios, std::function<engine::awaitable<bool>(int)> round) {
  bool complete = true;
  const bool ok = engine::RunFor(std::chrono::hours(1), [&]() -> engine::awaitable<void> {
    for (int i = 0; i < RoundCount(); ++i) {
      if (!co_await round(i)) {
        std::printf("round %d did not complete\n", i + 1);
        complete = false;
        co_return;
      }
    }
  });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  for (const auto& r : ratios) r.PrintMedian();
  return 0;
}

}  // namespace zup::bench

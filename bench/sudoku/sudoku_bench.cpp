// The Sudoku adapter (this process) and our Sudoku server (a child process, so its CPU is
// counted apart) fetching one nginx body, for the packed and the pure downlink with
// chacha20-poly1305 and aes-128-gcm, against our Shadowsocks adapter through ss-server
// (chacha20-ietf-poly1305) and the body fetched over plain TCP, in the same rounds. Each line
// gives MB/s and the CPU per MiB of the client and of the server; the last line is the median
// of sudoku_packed_vs_shadowsocks, packed chacha20 MB/s over Shadowsocks' MB/s.
//
//   bench_sudoku [--serve <port> <pure 0|1> <cipher> ...]   (the child: our servers alone)
//   ZUP_SUDOKU_BENCH_MIB=32 for a quick look.

#include <sys/types.h>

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
#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/listener/sudoku/sudoku.h"

using namespace engine;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace out = engine::adapter::outbound;

namespace {

const size_t kBody = zup::bench::EchoTotal("ZUP_SUDOKU_BENCH_MIB");
constexpr const char* kKey = "sudoku bench key";
constexpr const char* kPassword = "bench";

struct Variant {
  const char* name;
  bool pure;
  const char* cipher;
};
constexpr Variant kVariants[] = {
    {"packed chacha20", false, "chacha20-poly1305"},
    {"pure chacha20", true, "chacha20-poly1305"},
    {"packed aes-128-gcm", false, "aes-128-gcm"},
    {"pure aes-128-gcm", true, "aes-128-gcm"},
};

// The child: one Sudoku server per (port, downlink, cipher), every stream to its destination.
int Serve(int argc, char** argv) {
  int rc = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    auto tunnel = std::make_shared<zup::bench::DirectTunnel>();
    std::vector<std::shared_ptr<listener::sudoku::Listener>> servers;
    for (int i = 2; i + 2 < argc; i += 3) {
      listener::sudoku::SudokuServer s;
      s.Enable = true;
      s.Listen = std::string("127.0.0.1:") + argv[i];
      s.Key = kKey;
      s.EnablePureDownlink = std::string(argv[i + 1]) == "1";
      s.AEADMethod = argv[i + 2];
      auto l = listener::sudoku::New(listener::inbound::ListenConfig(), tunnel, {}, s);
      if (!l) {
        std::fprintf(stderr, "our server: %s\n", l.error().Message().c_str());
        rc = 1;
        co_return;
      }
      servers.push_back(*l);
    }
    for (;;) co_await SleepFor(1h);
  });
  return rc;
}

struct BothHalves {
  zup::bench::Figures client;
  double server_ms_per_mib = 0;
};

awaitable<std::optional<BothHalves>> FetchBoth(std::shared_ptr<constant::ProxyAdapter> a, uint16_t body, pid_t server) {
  const double cpu0 = server ? zup::bench::ProcessCPU(server) : 0;
  auto f = co_await zup::bench::AdapterFetch(std::move(a), body, kBody);
  const double cpu = server ? zup::bench::ProcessCPU(server) - cpu0 : 0;
  if (!f) co_return std::nullopt;
  co_return BothHalves{*f, cpu * 1000 / double(kBody >> 20)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--serve") return Serve(argc, argv);
  if (!zup::bench::HavePrograms({"ss-server", "nginx"})) return 1;
  idl::TempDir dir;
  uint16_t body = 0;
  auto nginx = zup::bench::StartBodyFront(dir.path(), "Sudoku Bench Body Root", kBody, &body);
  if (!nginx) return 1;

  // Our servers, in a child process: this very program with --serve.
  std::vector<uint16_t> ports;
  std::vector<std::string> childArgs = {zup::bench::SelfPath(), "--serve"};
  if (childArgs[0].empty()) return 1;
  for (const auto& v : kVariants) {
    ports.push_back(idl::FreePort());
    childArgs.push_back(std::to_string(ports.back()));
    childArgs.push_back(v.pure ? "1" : "0");
    childArgs.push_back(v.cipher);
  }
  auto ours = zup::bench::StartPeer(childArgs, ports.back(), dir.path() + "/ours.log", "our server");
  const uint16_t ss_port = idl::FreePort();
  auto ss = zup::bench::StartPeer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-m",
                                   "chacha20-ietf-poly1305", "-k", kPassword},
                                  ss_port, dir.path() + "/ss-server.log", "ss-server");
  if (!ours || !ss) return 1;

  std::vector<std::shared_ptr<constant::ProxyAdapter>> sudokus;
  for (size_t i = 0; i < std::size(kVariants); ++i) {
    out::SudokuOption o;
    o.Name = std::string("bench-") + kVariants[i].name;
    o.Server = "127.0.0.1";
    o.Port = ports[i];
    o.Key = kKey;
    o.EnablePureDownlink = kVariants[i].pure;
    o.AEADMethod = kVariants[i].cipher;
    auto a = out::NewSudoku(o);
    if (!a) {
      std::printf("sudoku adapter: %s\n", a.error().Message().c_str());
      return 1;
    }
    sudokus.push_back(*a);
  }
  out::ShadowSocksOption so;
  so.Name = "bench-ss";
  so.Server = "127.0.0.1";
  so.Port = ss_port;
  so.Cipher = "chacha20-ietf-poly1305";
  so.Password = kPassword;
  auto ssAdapter = out::NewShadowSocks(so);
  std::shared_ptr<constant::ProxyAdapter> direct = out::NewDirect();
  if (!ssAdapter) {
    std::printf("shadowsocks adapter: %s\n", ssAdapter.error().Message().c_str());
    return 1;
  }

  auto ratios = zup::bench::Ratios("sudoku_pure_vs_shadowsocks", "sudoku_packed_aes_vs_shadowsocks",
                                    "sudoku_pure_aes_vs_shadowsocks", "sudoku_packed_vs_plain",
                                    "sudoku_packed_vs_shadowsocks");
  auto& [pureChacha, packedAes, pureAes, vsPlain, packedChacha] = ratios;
  zup::bench::RatioRounds* byVariant[] = {&packedChacha, &pureChacha, &packedAes, &pureAes};
  const pid_t ours_pid = ours->pid();
  return zup::bench::RunRounds(ratios, [&](int) -> awaitable<bool> {
    auto plain = co_await FetchBoth(direct, body, 0);
    auto shadow = co_await FetchBoth(*ssAdapter, body, ss->pid());
    if (!plain || !shadow) co_return false;
    std::printf("plain TCP %.1f MB/s client %.2f ms/MiB; shadowsocks %.1f MB/s client %.2f ms/MiB server %.2f ms/MiB\n",
                plain->client.mbps, plain->client.cpu_ms_per_mib, shadow->client.mbps, shadow->client.cpu_ms_per_mib,
                shadow->server_ms_per_mib);
    for (size_t i = 0; i < std::size(kVariants); ++i) {
      auto f = co_await FetchBoth(sudokus[i], body, ours_pid);
      if (!f) co_return false;
      byVariant[i]->Add(f->client.mbps / shadow->client.mbps,
                        "%s %.1f MB/s client %.2f ms/MiB server %.2f ms/MiB", kVariants[i].name, f->client.mbps,
                        f->client.cpu_ms_per_mib, f->server_ms_per_mib);
      if (i == 0) vsPlain.Add(f->client.mbps / plain->client.mbps, "packed chacha20 over plain TCP");
    }
    co_return true;
  });
}

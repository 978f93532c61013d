// Our Snell server runs in a child process of its own (so its CPU is counted apart) with our
// adapter in this process; shadowsocks-libev's pair is ss-local (driven by curl over SOCKS5)
// and ss-server. Version 4 is set against aes-128-gcm and version 1 against
// chacha20-ietf-poly1305, each pair fetching 256 MiB from one nginx body (sendfile); the CPU of
// a pair is that of both its halves. The set-up of a request is the time from the dial to the
// first byte echoed by a target in this process, over a fresh stream and over a reused one.
// Rounds alternate the order of the sides (bench/rounds.h); the last line is
// snell_v4_vs_ss_pair, our version-4 pair's throughput over the aes-128-gcm pair's.
//
//   bench_snell [--serve <v4 port> <v1 port> <v4 reuse port>]   (the child alone)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "bench/server_figures.h"
#include "bench/servers_trojan/trojan_child.h"
#include "bench/trojan/trojan_fixture.h"
#include "core/engine/adapter/outbound/snell.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/snell/snell.h"

using namespace engine;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
using zup::bench::Figures;
using zup::bench::StartPeer;

namespace {

constexpr size_t kBody = 256u << 20;
constexpr const char* kPsk = "bench-psk";
constexpr const char* kAES = "aes-128-gcm";
constexpr const char* kChacha = "chacha20-ietf-poly1305";
constexpr int kSetups = 200;

int Serve(uint16_t v4, uint16_t v1, uint16_t reuse) {
  int rc = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    auto tunnel = std::make_shared<zup::bench::DirectTunnel>();
    std::vector<std::shared_ptr<listener::config::MultiAddrListener>> servers;
    for (auto [port, version] : {std::pair{v4, 4}, std::pair{v1, 1}, std::pair{reuse, 4}}) {
      listener::config::SnellServer r;
      r.Listen = "127.0.0.1:" + std::to_string(port);
      r.Psk = kPsk;
      r.Version = version;
      auto l = listener::snell::New({}, tunnel, {}, r);
      if (!l) {
        std::fprintf(stderr, "our snell server: %s\n", l.error().Message().c_str());
        rc = 1;
        co_return;
      }
      servers.push_back(*l);
    }
    for (;;) co_await SleepFor(std::chrono::hours(1));
  });
  return rc;
}

std::shared_ptr<adapter::outbound::Snell> Adapter(uint16_t port, int version, bool reuse) {
  adapter::outbound::SnellOption o;
  o.Name = "bench-snell-v" + std::to_string(version);
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = kPsk;
  o.Version = version;
  o.Reuse = reuse;
  auto a = adapter::outbound::NewSnell(o);
  if (!a) {
    std::printf("snell adapter: %s\n", a.error().Message().c_str());
    return nullptr;
  }
  return *a;
}

// A pair's throughput and the CPU per MiB of both its halves.
struct Pair {
  double mbps = 0, cpu = 0;
};

awaitable<std::optional<Pair>> Ours(std::shared_ptr<adapter::outbound::Snell> a, uint16_t body, pid_t server) {
  const double cpu0 = zup::bench::ProcessCPU(server);
  auto f = co_await zup::bench::AdapterFetch(std::move(a), body, kBody);
  const double cpu = zup::bench::ProcessCPU(server) - cpu0;
  if (!f) co_return std::nullopt;
  co_return Pair{f->mbps, f->cpu_ms_per_mib + cpu * 1000 / double(kBody >> 20)};
}

awaitable<std::optional<Pair>> Theirs(uint16_t socks, pid_t local, pid_t server, uint16_t body) {
  const double cpu0 = zup::bench::ProcessCPU(server);
  auto f = co_await zup::bench::Curl(socks, body, local, kBody);
  const double cpu = zup::bench::ProcessCPU(server) - cpu0;
  if (!f) co_return std::nullopt;
  co_return Pair{f->mbps, f->cpu_ms_per_mib + cpu * 1000 / double(kBody >> 20)};
}

// A target echoing what it reads, in this process.
awaitable<void> Echo(std::shared_ptr<TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn([](ConnPtr c) -> awaitable<void> {
      uint8_t b[512];
      for (;;) {
        auto n = co_await c->Read(b);
        if (!n || !co_await c->Write(std::span(b, *n))) break;
      }
      (void)c->Close();
    }(*c));
  }
}

// Median milliseconds from the dial to the first echoed byte over kSetups requests; each
// request then ends both ways, so a reusing adapter has its stream back before the next one.
awaitable<double> SetupMs(adapter::outbound::Snell& a, uint16_t echo) {
  std::vector<double> ms;
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = echo;
  for (int i = 0; i < kSetups; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = co_await a.DialContext({}, m);
    if (!c) co_return 0;
    uint8_t b[1] = {'e'};
    if (!co_await (*c)->Write(b) || !co_await ReadFull(**c, b)) co_return 0;
    ms.push_back(zup::bench::Seconds(std::chrono::steady_clock::now() - t0) * 1000);
    (void)(*c)->CloseWrite();
    while (co_await (*c)->Read(b)) {
    }
    (void)(*c)->Close();
  }
  std::sort(ms.begin(), ms.end());
  co_return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve") {
    return Serve(uint16_t(std::stoi(argv[2])), uint16_t(std::stoi(argv[3])), uint16_t(std::stoi(argv[4])));
  }
  if (!zup::bench::HavePrograms({"ss-server", "ss-local", "nginx", "curl"})) return 1;
  idl::TempDir dir;
  uint16_t body = 0;
  auto nginx = zup::bench::StartBodyFront(dir.path(), "Snell Bench Body Root", kBody, &body);
  if (!nginx) return 1;

  const std::string self = zup::bench::SelfPath();
  if (self.empty()) return 1;
  const uint16_t oursV4 = idl::FreePort(), oursV1 = idl::FreePort(), oursReuse = idl::FreePort();
  auto ours = StartPeer({self, "--serve", std::to_string(oursV4), std::to_string(oursV1), std::to_string(oursReuse)},
                        oursReuse, dir.path() + "/ours.log", "our snell servers");
  const std::string password = kPsk;
  auto ssServer = [&](const char* method, uint16_t port) {
    return StartPeer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", method}, port,
                     dir.path() + "/ss-server-" + method + ".log", "ss-server");
  };
  const uint16_t theirsAES = idl::FreePort(), theirsChacha = idl::FreePort();
  auto ssAES = ssServer(kAES, theirsAES), ssChacha = ssServer(kChacha, theirsChacha);
  if (!ours || !ssAES || !ssChacha) return 1;
  auto client = [&](const char* method, uint16_t server, const std::string& name) {
    const uint16_t socks = idl::FreePort();
    return zup::bench::SocksClient{
        socks, StartPeer({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server), "-b", "127.0.0.1", "-l",
                          std::to_string(socks), "-k", password, "-m", method},
                         socks, dir.path() + "/" + name + ".log", name.c_str())};
  };
  auto localAES = client(kAES, theirsAES, "ss-local-aes");
  auto localChacha = client(kChacha, theirsChacha, "ss-local-chacha");
  if (!localAES.peer || !localChacha.peer) return 1;

  auto v4 = Adapter(oursV4, 4, false), v1 = Adapter(oursV1, 1, false);
  auto fresh = Adapter(oursReuse, 4, false), reused = Adapter(oursReuse, 4, true);
  if (!v4 || !v1 || !fresh || !reused) return 1;
  auto echoListener = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!echoListener) return 1;
  std::shared_ptr<TCPListener> echo = std::move(*echoListener);
  const uint16_t echoPort = echo->Addr().Port();

  auto ratios = zup::bench::Ratios("snell_v4_cpu_ss_pair_over_ours", "snell_v1_vs_ss_pair_chacha20poly1305",
                                   "snell_v1_cpu_ss_pair_over_ours", "snell_setup_fresh_over_reused",
                                   "snell_v4_vs_ss_pair");
  auto& [cpuV4, rateV1, cpuV1, setup, rateV4] = ratios;
  const pid_t oursPid = ours->pid();
  Spawn(Echo(echo));
  return zup::bench::RunRounds(ratios, [&](int round) -> awaitable<bool> {
    std::optional<Pair> o4, t4, o1, t1;
    if (round % 2 == 0) {
      o4 = co_await Ours(v4, body, oursPid);
      t4 = co_await Theirs(localAES.socks, localAES.peer->pid(), ssAES->pid(), body);
      o1 = co_await Ours(v1, body, oursPid);
      t1 = co_await Theirs(localChacha.socks, localChacha.peer->pid(), ssChacha->pid(), body);
    } else {
      t4 = co_await Theirs(localAES.socks, localAES.peer->pid(), ssAES->pid(), body);
      o4 = co_await Ours(v4, body, oursPid);
      t1 = co_await Theirs(localChacha.socks, localChacha.peer->pid(), ssChacha->pid(), body);
      o1 = co_await Ours(v1, body, oursPid);
    }
    const double freshMs = co_await SetupMs(*fresh, echoPort);
    const double reusedMs = co_await SetupMs(*reused, echoPort);
    if (!o4 || !t4 || !o1 || !t1 || freshMs <= 0 || reusedMs <= 0) co_return false;
    cpuV4.Add(t4->cpu / o4->cpu, "version 4: %.2f ms CPU per MiB (adapter and server), aes-128-gcm pair %.2f", o4->cpu,
              t4->cpu);
    rateV1.Add(o1->mbps / t1->mbps, "version 1: %.1f MB/s, chacha20-ietf-poly1305 pair %.1f MB/s", o1->mbps, t1->mbps);
    cpuV1.Add(t1->cpu / o1->cpu, "version 1: %.2f ms CPU per MiB, chacha20-ietf-poly1305 pair %.2f", o1->cpu,
              t1->cpu);
    setup.Add(freshMs / reusedMs, "median set-up of %d requests: fresh stream %.3f ms, reused %.3f ms", kSetups,
              freshMs, reusedMs);
    rateV4.Add(o4->mbps / t4->mbps, "version 4: %.1f MB/s, aes-128-gcm pair %.1f MB/s", o4->mbps, t4->mbps);
    co_return true;
  });
}

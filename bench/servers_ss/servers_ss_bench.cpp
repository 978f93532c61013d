// The Shadowsocks server in a child process of its own (so its CPU is counted apart), against
// shadowsocks-libev's ss-server, each behind its own ss-local: aes-128-gcm and
// chacha20-ietf-poly1305, 256 MiB from one nginx body (sendfile) fetched by curl over
// ss-local's SOCKS5 port. On our server, our Shadowsocks adapter (this process) against
// ss-local (each client's CPU), and 2022-blake3-aes-128-gcm against aes-128-gcm with our
// adapter on our server (the CPU of both halves). Rounds alternate the order of the sides
// (bench/rounds.h); the last line is ss_server_vs_ss_server, ss-server's CPU per MiB over
// ours for aes-128-gcm.
//
//   bench_servers_ss [--serve <aes-128-gcm port> <chacha20 port> <2022 port>]   (the child alone)

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "bench/server_figures.h"
#include "bench/servers_ss/ss_child.h"
#include "bench/trojan/trojan_fixture.h"
#include "core/engine/adapter/outbound/shadowsocks.h"

using namespace engine;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
using zup::bench::Figures;
using zup::bench::StartPeer;

namespace {

// 256u << 20 is 268435456 bytes. The one constant sizes the nginx body, is handed to each fetch
// and divides the CPU time in FetchBoth, so the figures stay per MiB when it changes.
constexpr size_t kBody = 256u << 20;
constexpr const char* kPassword = "bench-password";
// The 2022 method takes a base64 key of the cipher's exact key length where the older AEAD methods
// derive theirs from a passphrase, so kPassword cannot stand in for it.
constexpr const char* k2022Key = "AAECAwQFBgcICQoLDA0ODw==";  // 16 bytes
// The method strings go unchanged to our server, to our adapter and to the -m flag of ss-server
// and ss-local, so a spelling must suit each of them.
constexpr const char* kAES = "aes-128-gcm";
constexpr const char* kChacha = "chacha20-ietf-poly1305";
constexpr const char* k2022 = "2022-blake3-aes-128-gcm";

// Prints the reason and returns null on failure, so main can build the three adapters and test
// them together. For the 2022 method the password argument carries the base64 key.
std::shared_ptr<constant::ProxyAdapter> Adapter(const char* cipher, const char* password, uint16_t port) {
  adapter::outbound::ShadowSocksOption o;
  o.Name = std::string("bench-") + cipher;
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = cipher;
  o.Password = password;
  auto a = adapter::outbound::NewShadowSocks(o);
  if (!a) {
    std::printf("adapter %s: %s\n", cipher, a.error().Message().c_str());
    return nullptr;
  }
  return *a;
}

// The adapter's download with the CPU of our server's child around it.
struct BothHalves {
  // Measured in this process, where the adapter runs.
  Figures client;
  // CPU milliseconds the child spent per MiB of the same download.
  double server_ms_per_mib = 0;
  // Both terms are milliseconds per MiB over the same transfer, so they can be added directly.
  double Total() const { return client.cpu_ms_per_mib + server_ms_per_mib; }
};

// The difference counts whatever the child does between the two readings, for any of its ports, so
// nothing else may be using that server meanwhile. The rounds ensure this by awaiting one fetch at
// a time. The adapter is taken by value so that the coroutine holds its own reference while
// suspended.
awaitable<std::optional<BothHalves>> FetchBoth(std::shared_ptr<constant::ProxyAdapter> a, uint16_t body, pid_t server) {
  const double cpu0 = zup::bench::ProcessCPU(server);
  auto f = co_await zup::bench::AdapterFetch(std::move(a), body, kBody);
  // Read before the result is tested, so that the interval closes as soon as the fetch returns.
  const double cpu = zup::bench::ProcessCPU(server) - cpu0;
  if (!f) co_return std::nullopt;
  // ProcessCPU counts in seconds, hence the factor 1000: 0.512 s of CPU over 256 MiB gives 512 /
  // 256 = 2 ms/MiB.
  co_return BothHalves{*f, cpu * 1000 / double(kBody >> 20)};
}

}  // namespace

int main(int argc, char** argv) {
  // Five arguments are the program, --serve and three ports. This comes before all the setup, so
  // the child starts no peers of its own.
  if (argc == 5 && std::string(argv[1]) == "--serve") {
    // The order matters: listeners open in list order and the parent waits for the 2022 port, so
    // that entry has to stay last. The call comes back with 1 when a listener cannot open;
    // otherwise it sleeps on until the process is stopped.
    return zup::bench::ServeShadowsocks({{uint16_t(std::stoi(argv[2])), kAES, kPassword, false},
                                         {uint16_t(std::stoi(argv[3])), kChacha, kPassword, false},
                                         {uint16_t(std::stoi(argv[4])), k2022, k2022Key, false}});
  }
  if (!zup::bench::HavePrograms({"ss-server", "ss-local", "nginx", "curl"})) return 1;
  // Locals are destroyed in reverse order, so declaring the directory first lets it outlive nginx
  // and the peers that log into it.
  idl::TempDir dir;
  uint16_t body = 0;
  // Fills in body with the port that the fetches below ask for.
  auto nginx = zup::bench::StartBodyFront(dir.path(), "Shadowsocks Server Bench Body Root", kBody, &body);
  if (!nginx) return 1;

  // Our servers in a child process (this very program with --serve), ss-server per method.
  const std::string self = zup::bench::SelfPath();
  if (self.empty()) return 1;
  // Picked before anything starts, because each number is needed twice: by the server that listens
  // and by the client that dials it.
  const uint16_t oursAES = idl::FreePort(), oursChacha = idl::FreePort(), ours2022 = idl::FreePort();
  auto ours = StartPeer({self, "--serve", std::to_string(oursAES), std::to_string(oursChacha), std::to_string(ours2022)},
                        ours2022, dir.path() + "/ours.log", "our servers");
  // The method is part of the log's name, so the two ss-server processes write separate logs.
  auto ssServer = [&](const char* method, uint16_t port) {
    return StartPeer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", method, "-u"},
                     port, dir.path() + "/ss-server-" + method + ".log", "ss-server");
  };
  const uint16_t theirsAES = idl::FreePort(), theirsChacha = idl::FreePort();
  // Each ss-server runs one method and so has its own pid, whereas our single child serves its
  // three methods under one pid.
  auto ssAES = ssServer(kAES, theirsAES), ssChacha = ssServer(kChacha, theirsChacha);
  if (!ours || !ssAES || !ssChacha) return 1;

  // The same ss-local before each server.
  auto client = [&](const char* method, uint16_t server, const std::string& name) {
    const uint16_t socks = idl::FreePort();
    return zup::bench::SocksClient{
        socks, StartPeer({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server), "-b", "127.0.0.1", "-l",
                          std::to_string(socks), "-k", kPassword, "-m", method},
                         socks, dir.path() + "/" + name + ".log", name.c_str())};
  };
  auto localOursAES = client(kAES, oursAES, "ss-local-ours-aes");
  auto localTheirsAES = client(kAES, theirsAES, "ss-local-theirs-aes");
  auto localOursChacha = client(kChacha, oursChacha, "ss-local-ours-chacha");
  auto localTheirsChacha = client(kChacha, theirsChacha, "ss-local-theirs-chacha");
  if (!localOursAES.peer || !localTheirsAES.peer || !localOursChacha.peer || !localTheirsChacha.peer) return 1;

  // The adapters dial our server's ports directly, with no ss-local between. The 2022 method is
  // exercised only this way.
  auto adapterAES = Adapter(kAES, kPassword, oursAES);
  auto adapterChacha = Adapter(kChacha, kPassword, oursChacha);
  auto adapter2022 = Adapter(k2022, k2022Key, ours2022);
  if (!adapterAES || !adapterChacha || !adapter2022) return 1;

  // The names must stand in the same order as the bindings below, or figures would be reported
  // under the wrong name.
  auto ratios = zup::bench::Ratios(
      "ss_server_throughput_vs_ss_server_aes128gcm", "ss_server_throughput_vs_ss_server_chacha20poly1305",
      "ss_adapter_client_cpu_vs_ss_local_aes128gcm", "ss_adapter_client_cpu_vs_ss_local_chacha20poly1305",
      "ss2022_vs_aead_on_our_server", "ss_server_vs_ss_server_chacha20poly1305", "ss_server_vs_ss_server");
  // Bound by reference, so that each Add reaches the object RunRounds was given.
  auto& [throughputAES, throughputChacha, clientAES, clientChacha, ss2022, serverChacha, serverAES] = ratios;
  const pid_t oursPid = ours->pid();
  return zup::bench::RunRounds(ratios, [&](int round) -> awaitable<bool> {
    // Rounds 0, 2, 4 run our side first and rounds 1, 3, 5 the other side. The two halves of a
    // comparison stay next to each other either way, so slow drift of the machine touches both
    // about equally.
    const bool oursFirst = round % 2 == 0;
    std::optional<Figures> oA, tA, oC, tC;
    std::optional<BothHalves> aead, aead2022;
    if (oursFirst) {
      // The pid argument selects whose CPU is charged to the fetch: here the server's, not that of
      // ss-local or curl.
      oA = co_await zup::bench::Curl(localOursAES.socks, body, oursPid, kBody);
      tA = co_await zup::bench::Curl(localTheirsAES.socks, body, ssAES->pid(), kBody);
      oC = co_await zup::bench::Curl(localOursChacha.socks, body, oursPid, kBody);
      tC = co_await zup::bench::Curl(localTheirsChacha.socks, body, ssChacha->pid(), kBody);
      aead = co_await FetchBoth(adapterAES, body, oursPid);
      aead2022 = co_await FetchBoth(adapter2022, body, oursPid);
    } else {
      tA = co_await zup::bench::Curl(localTheirsAES.socks, body, ssAES->pid(), kBody);
      oA = co_await zup::bench::Curl(localOursAES.socks, body, oursPid, kBody);
      tC = co_await zup::bench::Curl(localTheirsChacha.socks, body, ssChacha->pid(), kBody);
      oC = co_await zup::bench::Curl(localOursChacha.socks, body, oursPid, kBody);
      aead2022 = co_await FetchBoth(adapter2022, body, oursPid);
      aead = co_await FetchBoth(adapterAES, body, oursPid);
    }
    // The clients on our server: ss-local's own CPU, and our adapter's (this process).
    auto localA = co_await zup::bench::Curl(localOursAES.socks, body, localOursAES.peer->pid(), kBody);
    auto localC = co_await zup::bench::Curl(localOursChacha.socks, body, localOursChacha.peer->pid(), kBody);
    // Only chacha20 needs a separate adapter run; the aes-128-gcm client figures come from
    // aead->client.
    auto adapterC = co_await zup::bench::AdapterFetch(adapterChacha, body, kBody);
    // Tested before the first Add, so a failed fetch leaves no ratio with a sample from half a
    // round.
    if (!oA || !tA || !oC || !tC || !aead || !aead2022 || !localA || !localC || !adapterC) co_return false;
    // Throughput is ours over theirs, so above 1 means ours is faster: 900 against 600 MB/s gives
    // 1.5.
    throughputAES.Add(oA->mbps / tA->mbps, "aes-128-gcm: ours %.1f MB/s, ss-server %.1f MB/s", oA->mbps, tA->mbps);
    throughputChacha.Add(oC->mbps / tC->mbps, "chacha20-ietf-poly1305: ours %.1f MB/s, ss-server %.1f MB/s",
                         oC->mbps, tC->mbps);
    // CPU is theirs over ours, the other way up, so above 1 still favours ours: 3 ms/MiB for
    // ss-server against our 2 gives 1.5.
    serverChacha.Add(tC->cpu_ms_per_mib / oC->cpu_ms_per_mib,
                     "chacha20-ietf-poly1305 server CPU: ours %.2f ms/MiB, ss-server %.2f ms/MiB",
                     oC->cpu_ms_per_mib, tC->cpu_ms_per_mib);
    clientAES.Add(localA->cpu_ms_per_mib / aead->client.cpu_ms_per_mib,
                  "aes-128-gcm client CPU: adapter %.1f MB/s %.2f ms/MiB, ss-local %.1f MB/s %.2f ms/MiB",
                  aead->client.mbps, aead->client.cpu_ms_per_mib, localA->mbps, localA->cpu_ms_per_mib);
    clientChacha.Add(localC->cpu_ms_per_mib / adapterC->cpu_ms_per_mib,
                     "chacha20-ietf-poly1305 client CPU: adapter %.1f MB/s %.2f ms/MiB, ss-local %.1f MB/s %.2f ms/MiB",
                     adapterC->mbps, adapterC->cpu_ms_per_mib, localC->mbps, localC->cpu_ms_per_mib);
    // Here both sides are ours. With 1.5 + 1.0 ms/MiB for aes-128-gcm and 1.0 + 1.0 for the 2022
    // method the ratio is 1.25, so above 1 means the 2022 method costs less CPU.
    ss2022.Add(aead->Total() / aead2022->Total(),
               "our server and adapter: aes-128-gcm %.2f + %.2f ms/MiB %.1f MB/s, 2022-blake3-aes-128-gcm %.2f + "
               "%.2f ms/MiB %.1f MB/s (server + client)",
               aead->server_ms_per_mib, aead->client.cpu_ms_per_mib, aead->client.mbps, aead2022->server_ms_per_mib,
               aead2022->client.cpu_ms_per_mib, aead2022->client.mbps);
    serverAES.Add(tA->cpu_ms_per_mib / oA->cpu_ms_per_mib,
                  "aes-128-gcm server CPU: ours %.2f ms/MiB, ss-server %.2f ms/MiB", oA->cpu_ms_per_mib,
                  tA->cpu_ms_per_mib);
    co_return true;
  });
}

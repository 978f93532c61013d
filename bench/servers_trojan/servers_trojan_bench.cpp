// The Trojan server in a child process of its own (so its CPU is counted apart), against
// trojan 1.16's server behind trojan 1.16's client and v2ray 4.34's Trojan server behind
// v2ray's client: 256 MiB from one nginx body (sendfile) fetched by curl over each client's
// SOCKS5 port. On our server, our Trojan adapter (this process) against both clients. Rounds
// alternate the order of the sides (bench/rounds.h); the last line is the median of
// trojan_server_vs_trojan, trojan 1.16's server CPU per MiB over ours.
//
//   bench_servers_trojan [--serve <port> <cert> <key>]   (the child: our server alone)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "bench/server_figures.h"
#include "bench/servers_trojan/trojan_child.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"
#include "bench/trojan/trojan_fixture.h"

using namespace engine;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
using zup::bench::Curl;
using zup::bench::StartPeer;

namespace {

// Sizes the nginx body and is passed to every fetch, so that the figures of all sides rest on the
// same 268435456 bytes.
constexpr size_t kBody = 256u << 20;
// Shared by the child, both other servers, their clients and the adapter. The child is this same
// program, so the password need not travel on its command line.
constexpr const char* kPassword = "bench";

// The client checks the server's certificate against the root in ca and expects the name
// localhost, so the certificate must be valid for that name. Values are pasted in without JSON
// escaping, so the path must hold no quote or backslash.
std::string TrojanClientConf(uint16_t socks, uint16_t server, const std::string& ca) {
  return "{\"run_type\": \"client\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(socks) +
         ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(server) + ", \"password\": [\"" +
         kPassword + "\"], \"log_level\": 2, \"ssl\": {\"verify\": true, \"verify_hostname\": true, \"cert\": \"" + ca +
         "\", \"sni\": \"localhost\"}}";
}

// With allowInsecure v2ray accepts the certificate without checking it against a root, so no CA
// path is passed here, unlike in TrojanClientConf.
std::string V2rayClientConf(uint16_t socks, uint16_t server) {
  return "{\"log\": {\"loglevel\": \"error\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
         std::to_string(socks) +
         ", \"protocol\": \"socks\", \"settings\": {\"udp\": false}}], \"outbounds\": [{\"protocol\": \"trojan\", "
         "\"settings\": {\"servers\": [{\"address\": \"127.0.0.1\", \"port\": " +
         std::to_string(server) + ", \"password\": \"" + kPassword +
         "\"}]}, \"streamSettings\": {\"network\": \"tcp\", \"security\": \"tls\", "
         "\"tlsSettings\": {\"serverName\": \"localhost\", \"allowInsecure\": true}}}]}";
}

}  // namespace

int main(int argc, char** argv) {
  // Five arguments are the program, --serve, the port and the paths of certificate and key. The
  // empty string beside the port selects plain TLS without a WebSocket path. The call comes back
  // only when the listener cannot open.
  if (argc == 5 && std::string(argv[1]) == "--serve") return zup::bench::ServeTrojan({{uint16_t(std::stoi(argv[2])), ""}}, argv[3], argv[4], kPassword);
  if (!zup::bench::HavePrograms({"trojan", "v2ray", "nginx", "curl"})) return 1;
  // Owns the directory with the certificate files. The names below are references into it, and it
  // is declared before the peers so that it outlives them.
  zup::bench::TrojanPKI pki("Trojan Server Bench Root", "trojan");
  idl::TempDir& dir = pki.dir;
  const idl::TestCert& root = pki.root;
  const std::string &cert = pki.cert, &key = pki.key, &ca = pki.ca;
  uint16_t body = 0;
  // Fills in body with the nginx port, which is both the target of the fetches and the remote_port
  // in trojan's server configuration.
  auto nginx = zup::bench::StartBodyFront(dir.path(), "Trojan Server Bench Body Root", kBody, &body);
  if (!nginx) return 1;

  // Our server, in a child process: this very program with --serve.
  const uint16_t ours_port = idl::FreePort();
  const std::string self = zup::bench::SelfPath();
  if (self.empty()) return 1;
  // The certificate and key are passed as paths, and the child reads the files itself.
  auto ours = StartPeer({self, "--serve", std::to_string(ours_port), cert, key}, ours_port,
                        dir.path() + "/ours.log", "our server");
  // trojan 1.16's server and v2ray's Trojan server, to the same body.
  const uint16_t tj_port = idl::FreePort();
  // In trojan's server mode remote_addr and remote_port are where connections that do not speak
  // the Trojan protocol go. A request with the right password is sent to the destination it names,
  // which here is the same nginx port.
  const std::string tj_conf = "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": " +
                              std::to_string(tj_port) + ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " +
                              std::to_string(body) + ", \"password\": [\"" + kPassword + "\"], \"log_level\": 2, " +
                              "\"ssl\": {\"cert\": \"" + cert + "\", \"key\": \"" + key + "\"}}";
  // dir.Write yields the path of the file it wrote, which goes straight onto the command line.
  auto tj_server = StartPeer({"trojan", "-c", dir.Write("tj-server.json", tj_conf)}, tj_port,
                             dir.path() + "/tj-server.log", "trojan server");
  const uint16_t v2_port = idl::FreePort();
  // The freedom outbound connects straight to the requested destination, the same job DirectTunnel
  // does in our child.
  const std::string v2_conf =
      "{\"log\": {\"loglevel\": \"error\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
      std::to_string(v2_port) + ", \"protocol\": \"trojan\", \"settings\": {\"clients\": [{\"password\": \"" +
      kPassword +
      "\"}]}, \"streamSettings\": {\"network\": \"tcp\", \"security\": \"tls\", \"tlsSettings\": {\"certificates\": "
      "[{\"certificateFile\": \"" +
      cert + "\", \"keyFile\": \"" + key + "\"}]}}}], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
  auto v2_server = StartPeer({"v2ray", "-config", dir.Write("v2-server.json", v2_conf)}, v2_port,
                             dir.path() + "/v2-server.log", "v2ray server");
  if (!ours || !tj_server || !v2_server) return 1;

  // The clients: trojan's and v2ray's before each server.
  using Client = zup::bench::SocksClient;
  // The name gives both the configuration and the log their file names, so it must differ for each
  // client sharing the directory.
  auto trojanClient = [&](uint16_t server, const char* name) {
    uint16_t socks = idl::FreePort();
    return Client{socks, StartPeer({"trojan", "-c", dir.Write(std::string(name) + ".json", TrojanClientConf(socks, server, ca))},
                                   socks, dir.path() + "/" + name + ".log", name)};
  };
  auto v2rayClient = [&](uint16_t server, const char* name) {
    uint16_t socks = idl::FreePort();
    return Client{socks, StartPeer({"v2ray", "-config", dir.Write(std::string(name) + ".json", V2rayClientConf(socks, server))},
                                   socks, dir.path() + "/" + name + ".log", name)};
  };
  // Each client is paired with our server and with its own project's server. That keeps the client
  // the same on both sides of a server comparison, so the difference comes from the servers.
  Client tj_to_ours = trojanClient(ours_port, "tj-client-ours");
  Client tj_to_tj = trojanClient(tj_port, "tj-client-tj");
  Client v2_to_ours = v2rayClient(ours_port, "v2-client-ours");
  Client v2_to_v2 = v2rayClient(v2_port, "v2-client-v2");
  // A client that failed to start is a null peer, and the rounds dereference these pointers for
  // their pids.
  if (!tj_to_ours.peer || !tj_to_tj.peer || !v2_to_ours.peer || !v2_to_v2.peer) return 1;

  // The adapter runs in this process, so the test root has to be among the process's trusted
  // certificates before its first TLS handshake; its options below do not turn verification off.
  if (!component::ca::AddCertificate(root.cert_pem)) return 1;
  auto v = common::structure::LoadYAML("{name: bench, server: 127.0.0.1, port: " + std::to_string(ours_port) +
                                       ", password: " + kPassword + ", sni: localhost}");
  using adapter::outbound::TrojanOption;
  // An error is handed on from step to step, so a failed YAML load or decode ends up in adapter
  // and the single test below reports whichever came first.
  auto o = v ? adapter::outbound::option::DecodeProxyOption<TrojanOption>(*v) : Result<TrojanOption>(v.error());
  auto adapter = o ? adapter::outbound::NewTrojan(*o) : Result<std::shared_ptr<adapter::outbound::Trojan>>(o.error());
  if (!adapter) {
    std::printf("adapter: %s\n", adapter.error().Message().c_str());
    return 1;
  }

  // The order must match the bindings below. trojan_server_vs_trojan stays at the end because the
  // last line printed is the benchmark's main result.
  auto ratios = zup::bench::Ratios("trojan_server_throughput_vs_trojan", "trojan_server_throughput_vs_v2ray",
                                    "trojan_server_vs_v2ray", "adapter_throughput_vs_trojan",
                                    "adapter_throughput_vs_v2ray", "adapter_client_cpu_vs_trojan",
                                    "adapter_client_cpu_vs_v2ray", "trojan_server_vs_trojan");
  // References, so that the Add calls fill the same object RunRounds reports from.
  auto& [throughputTj, throughputV2, vsV2ray, adapterThroughputTj, adapterThroughputV2, adapterTj, adapterV2,
         vsTrojan] = ratios;
  const pid_t ours_pid = ours->pid();
  return zup::bench::RunRounds(ratios, [&](int) -> awaitable<bool> {
    // Our server behind each client (server CPU: the child), the others behind theirs.
    auto ours_tj = co_await Curl(tj_to_ours.socks, body, ours_pid, kBody);
    auto theirs_tj = co_await Curl(tj_to_tj.socks, body, tj_server->pid(), kBody);
    auto theirs_v2 = co_await Curl(v2_to_v2.socks, body, v2_server->pid(), kBody);
    auto ours_v2 = co_await Curl(v2_to_ours.socks, body, ours_pid, kBody);
    // The clients on our server: each client's own CPU, and our adapter's (this process).
    auto tj_client = co_await Curl(tj_to_ours.socks, body, tj_to_ours.peer->pid(), kBody);
    auto v2_client = co_await Curl(v2_to_ours.socks, body, v2_to_ours.peer->pid(), kBody);
    // One adapter run per round is set against both clients, so the four adapter ratios of a round
    // share its figures.
    auto adapterRun = co_await zup::bench::AdapterFetch(*adapter, body, kBody);
    // Any missing result ends the round before the first Add, so the ratios never take samples
    // from an incomplete round.
    if (!ours_tj || !theirs_tj || !theirs_v2 || !ours_v2 || !tj_client || !v2_client || !adapterRun) co_return false;
    const zup::bench::Figures adapterF = *adapterRun;
    // Theirs over ours, so above 1 means our server spends less CPU: 4.0 ms/MiB for trojan against
    // our 2.5 gives 1.6.
    vsTrojan.Add(theirs_tj->cpu_ms_per_mib / ours_tj->cpu_ms_per_mib,
                 "ours %.1f MB/s %.2f ms/MiB, trojan 1.16 %.1f MB/s %.2f ms/MiB (server CPU)", ours_tj->mbps,
                 ours_tj->cpu_ms_per_mib, theirs_tj->mbps, theirs_tj->cpu_ms_per_mib);
    vsV2ray.Add(theirs_v2->cpu_ms_per_mib / ours_v2->cpu_ms_per_mib,
                "ours %.1f MB/s %.2f ms/MiB, v2ray %.1f MB/s %.2f ms/MiB (server CPU)", ours_v2->mbps,
                ours_v2->cpu_ms_per_mib, theirs_v2->mbps, theirs_v2->cpu_ms_per_mib);
    // Throughput is divided the other way, ours over theirs, so that above 1 is again in our
    // favour: 800 against 500 MB/s gives 1.6.
    throughputTj.Add(ours_tj->mbps / theirs_tj->mbps, "behind trojan's client");
    throughputV2.Add(ours_v2->mbps / theirs_v2->mbps, "behind v2ray's client");
    // Client CPU only: the server is ours on both sides, and its share is left out of both
    // figures.
    adapterTj.Add(tj_client->cpu_ms_per_mib / adapterF.cpu_ms_per_mib,
                  "adapter %.1f MB/s %.2f ms/MiB, trojan client %.1f MB/s %.2f ms/MiB", adapterF.mbps,
                  adapterF.cpu_ms_per_mib, tj_client->mbps, tj_client->cpu_ms_per_mib);
    adapterV2.Add(v2_client->cpu_ms_per_mib / adapterF.cpu_ms_per_mib,
                  "adapter %.1f MB/s %.2f ms/MiB, v2ray client %.1f MB/s %.2f ms/MiB", adapterF.mbps,
                  adapterF.cpu_ms_per_mib, v2_client->mbps, v2_client->cpu_ms_per_mib);
    // The client's figure comes from curl going through its SOCKS5 port, while the adapter dials
    // our server from this process, so the two paths differ by that local hop as well.
    adapterThroughputTj.Add(adapterF.mbps / tj_client->mbps, "our adapter on our server");
    adapterThroughputV2.Add(adapterF.mbps / v2_client->mbps, "our adapter on our server");
    co_return true;
  });
}

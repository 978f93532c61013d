// The VMess and VLESS servers in a child process of their own (so their CPU is counted apart),
// against v2ray 4.34's servers, each behind the same v2ray client: VMess aes-128-gcm over TCP
// and VLESS over TLS, 256 MiB from one nginx body (sendfile) fetched by curl over the client's
// SOCKS5 port. On our servers, our VMess and VLESS adapters (this process) against v2ray's
// client. Rounds alternate the order of the sides (bench/rounds.h); the last line is
// vless_vmess_server_vs_v2ray, the smaller of the two server CPU ratios (v2ray's over ours).
//
//   bench_servers_vmess [--serve <vmess port> <vless port> <cert> <key>]   (the child alone)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "bench/server_figures.h"
#include "bench/trojan/trojan_fixture.h"
#include "bench/servers_vmess/vmess_child.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"

using namespace engine;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
using zup::bench::StartPeer;

namespace {

// 256u << 20 is 268435456 bytes. The nginx front and each fetch receive this same constant, so the
// body that is served and the size the figures are computed from cannot drift apart.
constexpr size_t kBody = 256u << 20;
constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The JSON is put together by plain concatenation, so each fragment has to keep its own braces and
// quotes balanced. The user id is kId on both sides, and alterId 0 here has to agree with the
// VMess inbound in V2rayServerConf. For VLESS, allowInsecure makes v2ray's client accept the
// benchmark's certificate without checking it against a root.
std::string Outbound(bool vless, uint16_t server) {
  const std::string user = vless ? std::string("{\"id\": \"") + kId + "\", \"encryption\": \"none\"}"
                                 : std::string("{\"id\": \"") + kId + "\", \"alterId\": 0, \"security\": \"aes-128-gcm\"}";
  const std::string stream =
      vless ? "{\"network\": \"tcp\", \"security\": \"tls\", \"tlsSettings\": {\"serverName\": \"localhost\", "
              "\"allowInsecure\": true}}"
            : "{\"network\": \"tcp\"}";
  return std::string("{\"protocol\": \"") + (vless ? "vless" : "vmess") +
         "\", \"settings\": {\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " + std::to_string(server) +
         ", \"users\": [" + user + "]}]}, \"streamSettings\": " + stream + "}";
}

std::string V2rayClientConf(uint16_t socks, bool vless, uint16_t server) {
  return "{\"log\": {\"loglevel\": \"error\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
         std::to_string(socks) + ", \"protocol\": \"socks\", \"settings\": {\"udp\": false}}], \"outbounds\": [" +
         Outbound(vless, server) + "]}";
}

// One v2ray process serves both protocols on two inbounds and sends the traffic out directly
// through "freedom". cert and key are file paths that go into the JSON unescaped, so they must not
// contain quotes or backslashes.
std::string V2rayServerConf(uint16_t vmess, uint16_t vless, const std::string& cert, const std::string& key) {
  return "{\"log\": {\"loglevel\": \"error\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
         std::to_string(vmess) + ", \"protocol\": \"vmess\", \"settings\": {\"clients\": [{\"id\": \"" + kId +
         "\", \"alterId\": 0}]}}, {\"listen\": \"127.0.0.1\", \"port\": " + std::to_string(vless) +
         ", \"protocol\": \"vless\", \"settings\": {\"clients\": [{\"id\": \"" + kId +
         "\"}], \"decryption\": \"none\"}, \"streamSettings\": {\"network\": \"tcp\", \"security\": \"tls\", "
         "\"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"" +
         cert + "\", \"keyFile\": \"" + key + "\"}]}}}], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
}

// The return type is whatever make returns for an Option, and the YAML and decoding errors are
// converted to that same result type. A failure in any of the three steps therefore reaches the
// caller through one check.
template <class Option, class Make>
auto AdapterOf(const std::string& yaml, Make make) -> decltype(make(Option{})) {
  auto v = common::structure::LoadYAML(yaml);
  if (!v) return v.error();
  auto o = adapter::outbound::option::DecodeProxyOption<Option>(*v);
  if (!o) return o.error();
  return make(*o);
}

}  // namespace

int main(int argc, char** argv) {
  // Six arguments are the program name, --serve, two ports, the certificate path and the key path.
  // This branch comes before everything else so that the child neither looks for the peer programs
  // nor starts an nginx of its own. The WebSocket and REALITY ports keep their default 0, which
  // leaves those servers off.
  if (argc == 6 && std::string(argv[1]) == "--serve") {
    zup::bench::VmessChildPorts p;
    p.vmess = uint16_t(std::stoi(argv[2]));
    p.vlessTLS = uint16_t(std::stoi(argv[3]));
    return zup::bench::ServeVmessVless(p, argv[4], argv[5], kId);
  }
  if (!zup::bench::HavePrograms({"v2ray", "nginx", "curl"})) return 1;
  // dir, root, cert and key below are references into pki, so it has to outlive them. It is also
  // declared before the peers and is therefore destroyed after them.
  zup::bench::TrojanPKI pki("VMess Server Bench Root", "vless");
  const idl::TempDir& dir = pki.dir;
  const idl::TestCert& root = pki.root;
  const std::string &cert = pki.cert, &key = pki.key;
  uint16_t body = 0;
  // body is filled in with the port nginx listens on, not with content; each later fetch uses it
  // as the destination.
  auto nginx = zup::bench::StartBodyFront(dir.path(), "VMess Server Bench Body Root", kBody, &body);
  if (!nginx) return 1;

  // Our servers in a child process (this very program with --serve), v2ray's in one of its own.
  const uint16_t ours_vmess = idl::FreePort(), ours_vless = idl::FreePort();
  const std::string self = zup::bench::SelfPath();
  if (self.empty()) return 1;
  // The port handed to StartPeer is the VLESS one because ServeVmessVless opens VMess first and
  // leaves if that fails. Once the VLESS port listens, the VMess port is open too. Reversing the
  // order in the child would break this reasoning.
  auto ours = StartPeer({self, "--serve", std::to_string(ours_vmess), std::to_string(ours_vless), cert, key},
                        ours_vless, dir.path() + "/ours.log", "our servers");
  const uint16_t v2_vmess = idl::FreePort(), v2_vless = idl::FreePort();
  auto v2_server = StartPeer({"v2ray", "-config", dir.Write("v2-server.json", V2rayServerConf(v2_vmess, v2_vless, cert, key))},
                             v2_vless, dir.path() + "/v2-server.log", "v2ray server");
  if (!ours || !v2_server) return 1;

  using Client = zup::bench::SocksClient;
  // The name becomes the config file, the log file and the label of the peer, so two clients must
  // not share one. The result pairs the SOCKS port with the process, whose pid is needed later to
  // read its CPU.
  auto client = [&](bool vless, uint16_t server, const char* name) {
    uint16_t socks = idl::FreePort();
    return Client{socks, StartPeer({"v2ray", "-config", dir.Write(std::string(name) + ".json",
                                                                  V2rayClientConf(socks, vless, server))},
                                   socks, dir.path() + "/" + name + ".log", name)};
  };
  // Each pairing of protocol and server gets its own v2ray client process, so a client's CPU time
  // covers one path only.
  Client vm_ours = client(false, ours_vmess, "vmess-client-ours");
  Client vm_v2 = client(false, v2_vmess, "vmess-client-v2");
  Client vl_ours = client(true, ours_vless, "vless-client-ours");
  Client vl_v2 = client(true, v2_vless, "vless-client-v2");
  if (!vm_ours.peer || !vm_v2.peer || !vl_ours.peer || !vl_v2.peer) return 1;

  // The VLESS adapter's YAML asks for TLS without turning certificate checks off, unlike the v2ray
  // client config. The root therefore has to be added to this process before the adapter dials.
  if (!component::ca::AddCertificate(root.cert_pem)) return 1;
  using adapter::outbound::VlessOption;
  using adapter::outbound::VmessOption;
  auto vmessAdapter = AdapterOf<VmessOption>("{name: vm, type: vmess, server: 127.0.0.1, port: " +
                                                 std::to_string(ours_vmess) + ", uuid: " + kId +
                                                 ", alterId: 0, cipher: aes-128-gcm}",
                                             [](VmessOption o) { return adapter::outbound::NewVmess(std::move(o)); });
  auto vlessAdapter = AdapterOf<VlessOption>("{name: vl, type: vless, server: 127.0.0.1, port: " +
                                                 std::to_string(ours_vless) + ", uuid: " + kId +
                                                 ", tls: true, servername: localhost}",
                                             [](VlessOption o) { return adapter::outbound::NewVless(std::move(o)); });
  if (!vmessAdapter || !vlessAdapter) {
    std::printf("adapter: %s\n", (!vmessAdapter ? vmessAdapter.error() : vlessAdapter.error()).Message().c_str());
    return 1;
  }

  // The names are matched to the variables of the structured binding below by position alone.
  // Adding or moving one here needs the same change there, or figures would be reported under the
  // wrong name.
  auto ratios = zup::bench::Ratios("vmess_server_throughput_vs_v2ray", "vless_server_throughput_vs_v2ray",
                                    "vmess_adapter_throughput_vs_v2ray_on_our_server",
                                    "vless_adapter_throughput_vs_v2ray_on_our_server",
                                    "vmess_client_vs_v2ray_on_our_server", "vless_client_vs_v2ray_on_our_server",
                                    "vmess_server_cpu_vs_v2ray", "vless_server_cpu_vs_v2ray");
  auto& [vmThroughput, vlThroughput, vmAdapterThroughput, vlAdapterThroughput, vmClientCPU, vlClientCPU, vmServerCPU,
         vlServerCPU] = ratios;
  const pid_t ours_pid = ours->pid();
  using zup::bench::Figures;
  auto fetch = [&](std::shared_ptr<constant::ProxyAdapter> a) { return zup::bench::AdapterFetch(std::move(a), body, kBody); };
  const int rc = zup::bench::RunRounds(ratios, [&](int round) -> awaitable<bool> {
    // Even rounds, starting with round 0, measure our server first and odd rounds v2ray's, so that
    // a drift in machine load does not always favour the same side.
    const bool oursFirst = round % 2 == 0;
    std::optional<Figures> vmO, vmV, vlO, vlV;
    if (oursFirst) {
      // The pid selects whose CPU time is counted. Here it is the server's process, while the
      // client in front of it is left out.
      vmO = co_await zup::bench::Curl(vm_ours.socks, body, ours_pid, kBody);
      vmV = co_await zup::bench::Curl(vm_v2.socks, body, v2_server->pid(), kBody);
      vlO = co_await zup::bench::Curl(vl_ours.socks, body, ours_pid, kBody);
      vlV = co_await zup::bench::Curl(vl_v2.socks, body, v2_server->pid(), kBody);
    } else {
      vmV = co_await zup::bench::Curl(vm_v2.socks, body, v2_server->pid(), kBody);
      vmO = co_await zup::bench::Curl(vm_ours.socks, body, ours_pid, kBody);
      vlV = co_await zup::bench::Curl(vl_v2.socks, body, v2_server->pid(), kBody);
      vlO = co_await zup::bench::Curl(vl_ours.socks, body, ours_pid, kBody);
    }
    // On our servers: v2ray's client (its own CPU) and our adapter (this process).
    auto vmC = co_await zup::bench::Curl(vm_ours.socks, body, vm_ours.peer->pid(), kBody);
    auto vlC = co_await zup::bench::Curl(vl_ours.socks, body, vl_ours.peer->pid(), kBody);
    auto vmA = co_await fetch(*vmessAdapter);
    auto vlA = co_await fetch(*vlessAdapter);
    // One missing figure ends the round before anything is added, so the eight ratios hold the
    // same number of rounds.
    if (!vmO || !vmV || !vlO || !vlV || !vmC || !vlC || !vmA || !vlA) co_return false;
    // Throughput ratios put ours on top: 1200 MB/s against 1000 MB/s gives 1.20.
    vmThroughput.Add(vmO->mbps / vmV->mbps, "vmess: ours %.1f MB/s, v2ray %.1f MB/s", vmO->mbps, vmV->mbps);
    vlThroughput.Add(vlO->mbps / vlV->mbps, "vless: ours %.1f MB/s, v2ray %.1f MB/s", vlO->mbps, vlV->mbps);
    // CPU ratios are turned round, v2ray's cost over ours, so that above 1 is again in our favour:
    // 2.0 ms/MiB for ours and 3.0 for v2ray gives 1.50. The text still prints ours first, so its
    // arguments are in the opposite order to the division.
    vmServerCPU.Add(vmV->cpu_ms_per_mib / vmO->cpu_ms_per_mib, "vmess server CPU: ours %.2f ms/MiB, v2ray %.2f ms/MiB",
                    vmO->cpu_ms_per_mib, vmV->cpu_ms_per_mib);
    vlServerCPU.Add(vlV->cpu_ms_per_mib / vlO->cpu_ms_per_mib, "vless server CPU: ours %.2f ms/MiB, v2ray %.2f ms/MiB",
                    vlO->cpu_ms_per_mib, vlV->cpu_ms_per_mib);
    vmAdapterThroughput.Add(vmA->mbps / vmC->mbps, "vmess: adapter %.1f MB/s, v2ray client %.1f MB/s", vmA->mbps,
                            vmC->mbps);
    vlAdapterThroughput.Add(vlA->mbps / vlC->mbps, "vless: adapter %.1f MB/s, v2ray client %.1f MB/s", vlA->mbps,
                            vlC->mbps);
    // The same inversion as for the server CPU: v2ray's client cost is divided by the adapter's.
    vmClientCPU.Add(vmC->cpu_ms_per_mib / vmA->cpu_ms_per_mib,
                    "vmess client CPU: adapter %.2f ms/MiB, v2ray %.2f ms/MiB", vmA->cpu_ms_per_mib,
                    vmC->cpu_ms_per_mib);
    vlClientCPU.Add(vlC->cpu_ms_per_mib / vlA->cpu_ms_per_mib,
                    "vless client CPU: adapter %.2f ms/MiB, v2ray %.2f ms/MiB", vlA->cpu_ms_per_mib,
                    vlC->cpu_ms_per_mib);
    co_return true;
  });
  if (rc == 0) {
    // Taking the minimum lets the weaker protocol decide: medians of 1.80 and 1.40 print 1.40. The
    // line appears only when the rounds succeeded, so a failed run leaves no summary figure
    // behind.
    std::printf("vless_vmess_server_vs_v2ray: %.2f\n", std::min(vmServerCPU.Median(), vlServerCPU.Median()));
  }
  return rc;
}

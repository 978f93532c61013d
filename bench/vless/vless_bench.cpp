// Through one v2ray 4.34 VLESS server over TLS: 256 MiB from nginx (a file, sent with
// sendfile) fetched by our VLESS adapter and by a v2ray 4.34 client (its SOCKS inbound, driven
// by curl --socks5-hostname); throughput and the client's CPU per MiB (our whole process; the
// v2ray client's utime + stime, curl not counted). The server's CPU per MiB for each client is
// printed beside them: the throughput is the server's, which the client only paces.
//
// Then the same body over HTTPS (nginx, TLS 1.3) through VLESS with Vision and through VLESS
// over TLS without a flow, both our adapter, against our own server half (outer TLS, the VLESS
// header, Vision when asked, the engine's relay) running in a child process of this program,
// so our process's CPU is the client's alone. Vision goes direct after the inner handshake:
// the outer layer stops encrypting a second time and the server relays by splice(2).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "bench/adapters/cpu_time.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/transport/vless/vision/vision.h"
#include "core/engine/transport/vless/vless.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"

using namespace engine;
using namespace engine::adapter::outbound;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace stdtls = engine::component::tls::stdtls;

namespace {

constexpr size_t kBody = 256u << 20;
constexpr int kRounds = 3;
constexpr const char* kUser = "6a1d0c3e-8f2b-4e7a-9c5d-2b3a4f5e6d70";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Side {
  double mbps = 0;                  // best of the rounds
  double cpu_ms_per_mib = 1e99;     // least of the rounds
  double server_ms_per_mib = 1e99;  // the server's, least of the rounds
  int direct_rounds = 0;            // Vision: rounds whose stream went direct both ways
  void Add(size_t bytes, double wall, double cpu, double server_cpu) {
    if (bytes < kBody || wall <= 0) return;
    mbps = std::max(mbps, double(bytes) / wall / 1e6);
    cpu_ms_per_mib = std::min(cpu_ms_per_mib, cpu * 1000 / double(bytes >> 20));
    server_ms_per_mib = std::min(server_ms_per_mib, server_cpu * 1000 / double(bytes >> 20));
  }
  bool Ok() const { return mbps > 0; }
};

// --- the server half (child process) ---------------------------------------------------

awaitable<Result<std::pair<bool, NetAddr>>> ReadVlessRequest(Conn& c) {
  uint8_t head[18];
  if (auto x = co_await ReadFull(c, head); !x) co_return x.error();
  std::vector<uint8_t> addons(head[17]);
  if (!addons.empty()) {
    if (auto x = co_await ReadFull(c, addons); !x) co_return x.error();
  }
  uint8_t rest[4];  // command, port, address type
  if (auto x = co_await ReadFull(c, rest); !x) co_return x.error();
  if (rest[0] != transport::vless::kCommandTCP || rest[3] != transport::vless::kAtypIPv4)
    co_return NewError("bench server: TCP to an IPv4 address only");
  uint8_t ip[4];
  if (auto x = co_await ReadFull(c, ip); !x) co_return x.error();
  const uint8_t answer[2] = {0, 0};
  if (auto w = co_await c.Write(answer); !w) co_return w.error();
  NetAddr to("tcp", AddrPort(IP::V4(ip[0], ip[1], ip[2], ip[3]), uint16_t(rest[1] << 8 | rest[2])));
  co_return std::make_pair(!addons.empty(), to);
}

awaitable<void> ServeVless(TCPConnPtr raw, std::shared_ptr<const stdtls::Config> cfg) {
  auto t = co_await stdtls::ServerTLS({}, raw, cfg);
  if (!t) co_return;
  ConnPtr tls = *t;
  auto req = co_await ReadVlessRequest(*tls);
  if (!req) {
    (void)tls->Close();
    co_return;
  }
  ConnPtr inner = tls;
  if (req->first) {
    auto v = transport::vless::vision::NewConn(tls, tls, common::utils::UUIDMap(kUser).bytes);
    if (!v) {
      (void)tls->Close();
      co_return;
    }
    inner = *v;
  }
  auto target = co_await DialTCP({}, req->second.AddrPortValue());
  if (!target) {
    (void)inner->Close();
    co_return;
  }
  co_await common::net::Relay(inner, ConnPtr(*target));
}

int RunServer(uint16_t port, const std::string& cert, const std::string& key) {
  auto pair = stdtls::LoadX509KeyPair(cert, key);
  if (!pair) return 1;
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->certificates.push_back(*pair);
  cfg->min_version = 0x0304;
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!l) return 1;
  std::shared_ptr<TCPListener> listener(std::move(*l));
  RunUntilComplete([&]() -> awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      Spawn(ServeVless(*c, cfg));
    }
  });
  return 0;
}

// --- the client side ----------------------------------------------------------------------

std::shared_ptr<Vless> Adapter(uint16_t port, const std::string& extra) {
  auto v = common::structure::LoadYAML("{name: bench, server: 127.0.0.1, port: " + std::to_string(port) +
                                       ", uuid: " + kUser + ", tls: true, servername: localhost" + extra + "}");
  auto o = v ? option::DecodeProxyOption<VlessOption>(*v) : Result<VlessOption>(v.error());
  auto a = o ? NewVless(*o) : Result<std::shared_ptr<Vless>>(o.error());
  if (!a) {
    std::printf("adapter: %s\n", a.error().Message().c_str());
    return nullptr;
  }
  return *a;
}

MetadataPtr To(uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->DstIP = IP::MustParse("127.0.0.1");
  m->DstPort = port;
  return m;
}

awaitable<void> CurlRound(Side* side, uint16_t socks, uint16_t body, pid_t client, pid_t server) {
  std::string cmd = "curl -s -f -o /dev/null --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                    " http://127.0.0.1:" + std::to_string(body) + "/";
  const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
  double cpu0 = zup::bench::ProcessCPU(client), server0 = zup::bench::ProcessCPU(server);
  auto t0 = std::chrono::steady_clock::now();
  int rc = co_await RunBlocking([line] { return std::system(line); });
  double wall = Seconds(std::chrono::steady_clock::now() - t0);
  double cpu = zup::bench::ProcessCPU(client) - cpu0;
  if (rc == 0) side->Add(kBody, wall, cpu, zup::bench::ProcessCPU(server) - server0);
}

// One download through the adapter; with `https` the body comes over an inner TLS 1.3
// connection that this process runs too.
awaitable<void> OurRound(Side* side, std::shared_ptr<Vless> a, uint16_t port, bool https, pid_t server) {
  double cpu0 = zup::bench::SelfCPU(), server0 = zup::bench::ProcessCPU(server);
  auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext({}, To(port));
  if (!c) {
    std::printf("dial: %s\n", c.error().Message().c_str());
    co_return;
  }
  ConnPtr conn = *c;
  if (https) {
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->server_name = "localhost";
    cfg->insecure_skip_verify = true;
    cfg->min_version = 0x0304;
    auto t = co_await stdtls::ClientTLS({}, conn, cfg);
    if (!t) {
      std::printf("inner TLS: %s\n", t.error().Message().c_str());
      co_return;
    }
    conn = *t;
  }
  std::shared_ptr<transport::vless::vision::Conn> vision;
  for (ConnPtr l = *c; l && !vision; l = l->Upstream()) vision = std::dynamic_pointer_cast<transport::vless::vision::Conn>(l);
  size_t got = co_await zup::bench::FetchHttpBody(conn);
  if (vision && vision->ReaderReplaceable() && vision->WriterReplaceable()) side->direct_rounds++;
  // The head comes with the body: a round counts when at least the body arrived.
  side->Add(got >= kBody ? kBody : 0, Seconds(std::chrono::steady_clock::now() - t0), zup::bench::SelfCPU() - cpu0,
            zup::bench::ProcessCPU(server) - server0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--vless-server") == 0)
    return RunServer(uint16_t(std::atoi(argv[2])), argv[3], argv[4]);
  for (const char* p : {"v2ray", "nginx", "curl"}) {
    if (!idl::HaveProgram(p)) {
      std::printf("%s is not installed\n", p);
      return 1;
    }
  }
  idl::TempDir dir;
  {
    std::ofstream f(dir.path() + "/body", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t i = 0; i < (kBody >> 20); i++) f.write(chunk.data(), std::streamsize(chunk.size()));
  }
  std::string why;
  const uint16_t body = idl::FreePort(), https = idl::FreePort();
  engine::transport::carrier_interop::NginxFront nginx(
      "VLESS Bench Root",
      " sendfile on;\n keepalive_timeout 0;\n server {\n  listen 127.0.0.1:" + std::to_string(body) + ";\n  root " +
          dir.path() + ";\n  location / { try_files /body =404; }\n }\n server {\n  listen 127.0.0.1:" +
          std::to_string(https) + " ssl;\n  ssl_protocols TLSv1.3;\n  root " + dir.path() +
          ";\n  location / { try_files /body =404; }\n }\n",
      body, &why);
  if (!nginx.peer) {
    std::printf("nginx: %s\n", why.c_str());
    return 1;
  }
  const std::string cert = nginx.dir.path() + "/cert.pem", key = nginx.dir.path() + "/key.pem";
  if (!component::ca::AddCertificate(nginx.root.cert_pem)) {
    std::printf("the test root was refused\n");
    return 1;
  }

  // v2ray's VLESS inbound over TLS, and its client behind a SOCKS inbound.
  const uint16_t v2port = idl::FreePort(), socks = idl::FreePort();
  const std::string serverConf =
      "{\"log\": {\"loglevel\": \"error\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
      std::to_string(v2port) + ", \"protocol\": \"vless\", \"settings\": {\"clients\": [{\"id\": \"" + kUser +
      "\"}], \"decryption\": \"none\"}, \"streamSettings\": {\"network\": \"tcp\", \"security\": \"tls\", "
      "\"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"" + cert + "\", \"keyFile\": \"" + key +
      "\"}]}}}], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
  auto server = idl::Peer::Start({"v2ray", "-config", dir.Write("server.json", serverConf)}, "127.0.0.1", v2port,
                                 dir.path() + "/server.log", &why);
  if (!server) {
    std::printf("v2ray server: %s\n", why.c_str());
    return 1;
  }
  const std::string clientConf =
      "{\"log\": {\"loglevel\": \"error\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
      std::to_string(socks) + ", \"protocol\": \"socks\", \"settings\": {\"udp\": false}}], \"outbounds\": "
      "[{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " +
      std::to_string(v2port) + ", \"users\": [{\"id\": \"" + kUser +
      "\", \"encryption\": \"none\"}]}]}, \"streamSettings\": {\"network\": \"tcp\", \"security\": \"tls\", "
      "\"tlsSettings\": {\"serverName\": \"localhost\", \"allowInsecure\": true}}}]}";
  auto client = idl::Peer::Start({"v2ray", "-config", dir.Write("client.json", clientConf)}, "127.0.0.1", socks,
                                 dir.path() + "/client.log", &why);
  if (!client) {
    std::printf("v2ray client: %s\n", why.c_str());
    return 1;
  }
  // Our server half for the Vision comparison, in a child process.
  const uint16_t ours = idl::FreePort();
  auto half = idl::Peer::Start({"/proc/self/exe", "--vless-server", std::to_string(ours), cert, key}, "127.0.0.1", ours,
                               dir.path() + "/half.log", &why);
  if (!half) {
    std::printf("server half: %s\n", why.c_str());
    return 1;
  }

  Side adapter, v2ray, vision, tls;
  bool ok = RunFor(3600s, [&]() -> awaitable<void> {
    auto a = Adapter(v2port, "");
    auto plain = Adapter(ours, "");
    auto flow = Adapter(ours, ", flow: xtls-rprx-vision");
    if (!a || !plain || !flow) co_return;
    for (int round = 0; round < kRounds; ++round) {
      co_await OurRound(&adapter, a, body, false, server->pid());
      co_await CurlRound(&v2ray, socks, body, client->pid(), server->pid());
    }
    for (int round = 0; round < kRounds; ++round) {
      co_await OurRound(&vision, flow, https, true, half->pid());
      co_await OurRound(&tls, plain, https, true, half->pid());
    }
  });
  if (!ok || !adapter.Ok() || !v2ray.Ok() || !vision.Ok() || !tls.Ok()) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  std::printf("VLESS over TLS through v2ray 4.34: vless adapter %.1f MB/s, %.2f ms CPU per MiB; v2ray 4.34 client %.1f MB/s, "
              "%.2f ms CPU per MiB\n",
              adapter.mbps, adapter.cpu_ms_per_mib, v2ray.mbps, v2ray.cpu_ms_per_mib);
  std::printf("v2ray 4.34 server CPU per MiB: %.2f ms serving the vless adapter, %.2f ms serving the v2ray client\n",
              adapter.server_ms_per_mib, v2ray.server_ms_per_mib);
  std::printf("HTTPS through our server half: Vision %.1f MB/s, %.2f ms CPU per MiB; VLESS over TLS %.1f MB/s, %.2f ms CPU "
              "per MiB\n",
              vision.mbps, vision.cpu_ms_per_mib, tls.mbps, tls.cpu_ms_per_mib);
  std::printf("our server half CPU per MiB: %.2f ms with Vision, %.2f ms with VLESS over TLS\n", vision.server_ms_per_mib,
              tls.server_ms_per_mib);
  std::printf("(best throughput and least CPU of %d rounds of %zu MiB each; Vision direct both ways in %d of them)\n",
              kRounds, kBody >> 20, vision.direct_rounds);
  std::printf("vless_throughput_ours_over_v2ray: %.2f\n", adapter.mbps / v2ray.mbps);
  std::printf("vision_direct_vs_tls_throughput: %.2f\n", vision.mbps / tls.mbps);
  // The direct mode saves the outer layer's second encryption: client CPU per MiB, TLS over Vision.
  std::printf("vision_direct_vs_tls: %.2f\n", tls.cpu_ms_per_mib / vision.cpu_ms_per_mib);
  std::printf("vless_adapter_vs_v2ray: %.2f\n", v2ray.cpu_ms_per_mib / adapter.cpu_ms_per_mib);
  return 0;
}

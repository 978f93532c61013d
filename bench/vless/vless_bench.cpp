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
//
// Each pair alternates in rounds (each printed); the medians of the rounds' ratios come last.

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
#include "bench/async_rounds.h"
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
constexpr const char* kUser = "6a1d0c3e-8f2b-4e7a-9c5d-2b3a4f5e6d70";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One download: throughput, the client's and the server's CPU per MiB; zero throughput when it
// failed.
struct Side {
  double mbps = 0, cpu_ms_per_mib = 0, server_ms_per_mib = 0;
  bool direct = false;  // Vision: the stream went direct both ways
  static Side Of(size_t bytes, double wall, double cpu, double server_cpu) {
    if (bytes < kBody || wall <= 0) return {};
    return {double(bytes) / wall / 1e6, cpu * 1000 / double(bytes >> 20), server_cpu * 1000 / double(bytes >> 20)};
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

awaitable<Side> CurlRound(uint16_t socks, uint16_t body, pid_t client, pid_t server) {
  std::string cmd = "curl -s -f -o /dev/null --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                    " http://127.0.0.1:" + std::to_string(body) + "/";
  const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
  double cpu0 = zup::bench::ProcessCPU(client), server0 = zup::bench::ProcessCPU(server);
  auto t0 = std::chrono::steady_clock::now();
  int rc = co_await RunBlocking([line] { return std::system(line); });
  double wall = Seconds(std::chrono::steady_clock::now() - t0);
  double cpu = zup::bench::ProcessCPU(client) - cpu0;
  co_return rc == 0 ? Side::Of(kBody, wall, cpu, zup::bench::ProcessCPU(server) - server0) : Side{};
}

// One download through the adapter; with `https` the body comes over an inner TLS 1.3
// connection that this process runs too.
awaitable<Side> OurRound(std::shared_ptr<Vless> a, uint16_t port, bool https, pid_t server) {
  double cpu0 = zup::bench::SelfCPU(), server0 = zup::bench::ProcessCPU(server);
  auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext({}, To(port));
  if (!c) {
    std::printf("dial: %s\n", c.error().Message().c_str());
    co_return Side{};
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
      co_return Side{};
    }
    conn = *t;
  }
  std::shared_ptr<transport::vless::vision::Conn> vision;
  for (ConnPtr l = *c; l && !vision; l = l->Upstream()) vision = std::dynamic_pointer_cast<transport::vless::vision::Conn>(l);
  size_t got = co_await zup::bench::FetchHttpBody(conn);
  // The head comes with the body: a round counts when at least the body arrived.
  Side out = Side::Of(got >= kBody ? kBody : 0, Seconds(std::chrono::steady_clock::now() - t0),
                      zup::bench::SelfCPU() - cpu0, zup::bench::ProcessCPU(server) - server0);
  out.direct = vision && vision->ReaderReplaceable() && vision->WriterReplaceable();
  co_return out;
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

  zup::bench::RatioRounds throughput("vless_throughput_ours_over_v2ray"), visionThroughput("vision_direct_vs_tls_throughput"),
      visionCpu("vision_direct_vs_tls"), cpu("vless_adapter_vs_v2ray");
  int direct = 0;
  bool complete = false;
  bool ok = RunFor(3600s, [&]() -> awaitable<void> {
    auto a = Adapter(v2port, "");
    auto plain = Adapter(ours, "");
    auto flow = Adapter(ours, ", flow: xtls-rprx-vision");
    if (!a || !plain || !flow) co_return;
    auto adapter = [&] { return OurRound(a, body, false, server->pid()); };
    auto v2ray = [&] { return CurlRound(socks, body, client->pid(), server->pid()); };
    auto v2rayRound = [&](const Side& ours, const Side& theirs) {
      if (!ours.Ok() || !theirs.Ok()) return false;
      throughput.Add(ours.mbps / theirs.mbps,
                     "VLESS over TLS through v2ray 4.34: vless adapter %.1f MB/s, v2ray 4.34 client %.1f MB/s (%zu MiB)",
                     ours.mbps, theirs.mbps, kBody >> 20);
      cpu.Add(theirs.cpu_ms_per_mib / ours.cpu_ms_per_mib,
              "client CPU per MiB: vless adapter %.2f ms, v2ray 4.34 client %.2f ms; v2ray 4.34 server CPU per MiB: "
              "%.2f ms serving the vless adapter, %.2f ms serving the v2ray client",
              ours.cpu_ms_per_mib, theirs.cpu_ms_per_mib, ours.server_ms_per_mib, theirs.server_ms_per_mib);
      return true;
    };
    if (!co_await zup::bench::AlternateAsync(adapter, v2ray, v2rayRound)) co_return;
    auto vision = [&] { return OurRound(flow, https, true, half->pid()); };
    auto tls = [&] { return OurRound(plain, https, true, half->pid()); };
    auto visionRound = [&](const Side& v, const Side& t) {
      if (!v.Ok() || !t.Ok()) return false;
      direct += v.direct ? 1 : 0;
      visionThroughput.Add(v.mbps / t.mbps, "HTTPS through our server half: Vision %.1f MB/s (%s), VLESS over TLS %.1f MB/s",
                           v.mbps, v.direct ? "direct both ways" : "not direct", t.mbps);
      // The direct mode saves the outer layer's second encryption: client CPU per MiB, TLS over Vision.
      visionCpu.Add(t.cpu_ms_per_mib / v.cpu_ms_per_mib,
                    "CPU per MiB: Vision %.2f ms, VLESS over TLS %.2f ms; our server half %.2f ms with Vision, %.2f ms "
                    "with VLESS over TLS",
                    v.cpu_ms_per_mib, t.cpu_ms_per_mib, v.server_ms_per_mib, t.server_ms_per_mib);
      return true;
    };
    if (!co_await zup::bench::AlternateAsync(vision, tls, visionRound)) co_return;
    complete = true;
  });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  std::printf("Vision went direct both ways in %d of %zu rounds\n", direct, visionCpu.Ratios().size());
  throughput.PrintMedian();
  visionThroughput.PrintMedian();
  visionCpu.PrintMedian();
  cpu.PrintMedian();
  return 0;
}

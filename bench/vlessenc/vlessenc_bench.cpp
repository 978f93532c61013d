// VLESS over VLESS encryption against VLESS over TLS 1.3, our adapter against our own server
// half (a child process of this program: the encryption or TLS layer, the VLESS header,
// Vision when asked, the engine's relay), all in one run:
//
// - bulk: 256 MiB up and 256 MiB down through the bulk service of the server half, over
//   encryption "native" (AES-256-GCM), over encryption "random", and over TLS 1.3;
// - handshake: the median time of 200 dials up to a first echoed byte, 1-RTT encryption
//   against TLS 1.3 (both ends with one padding length and no pauses: the default plan's
//   pauses of up to 111 ms between hello pieces are there by design and would be all one
//   measured);
// - HTTPS: a 256 MiB download from nginx (TLS 1.3) through Vision over encryption against
//   encryption alone; Vision goes direct after the inner handshake, so the records are not
//   sealed a second time and the server half relays by splice(2).
//
// Each pair alternates in rounds (each printed); the medians of the rounds' ratios come last,
// the encryption-over-TLS bulk ratio last of all.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "bench/async_rounds.h"
#include "bench/stream_bulk.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/vless/vision/vision.h"
#include "core/engine/transport/vless/vless.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"

using namespace engine;
using namespace engine::adapter::outbound;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace stdtls = engine::component::tls::stdtls;
namespace enc = engine::transport::vless::encryption;

namespace {

constexpr size_t kBody = 256u << 20;
constexpr const char* kUser = "0b7e4c2a-5d1f-4a3b-8c6e-9f0a1b2c3d4e";
constexpr uint16_t kBulkPort = 1;  // the request's destination port that means the bulk service
constexpr int kDials = 200;
// One padding length, no pauses between hello pieces.
constexpr const char* kPadding = "100-111-1111.";
// The server's X25519 private key (base64url) and the public key the client lists.
constexpr const char* kServerKeys =
    "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
constexpr const char* kClientKeys = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- the server half (child process) ---------------------------------------------------

awaitable<Result<std::pair<bool, NetAddr>>> ReadRequest(Conn& c) {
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

// The outer layer: TLS when cfg is given, else the encryption server.
awaitable<void> Serve(TCPConnPtr raw, std::shared_ptr<const stdtls::Config> cfg, enc::ServerInstancePtr si) {
  ConnPtr outer;
  if (cfg) {
    auto t = co_await stdtls::ServerTLS({}, raw, cfg);
    if (!t) co_return;
    outer = *t;
  } else {
    auto e = co_await si->Handshake({}, raw);
    if (!e) {
      (void)raw->Close();
      co_return;
    }
    outer = *e;
  }
  auto req = co_await ReadRequest(*outer);
  if (!req) {
    (void)outer->Close();
    co_return;
  }
  ConnPtr inner = outer;
  if (req->first) {
    auto v = transport::vless::vision::NewConn(outer, outer, common::utils::UUIDMap(kUser).bytes);
    if (!v) {
      (void)outer->Close();
      co_return;
    }
    inner = *v;
  }
  if (req->second.Port() == kBulkPort) {
    co_await zup::bench::ServeBulk(inner);
    co_return;
  }
  auto target = co_await DialTCP({}, req->second.AddrPortValue());
  if (!target) {
    (void)inner->Close();
    co_return;
  }
  co_await common::net::Relay(inner, ConnPtr(*target));
}

int RunServer(uint16_t tlsPort, uint16_t nativePort, uint16_t randomPort, const std::string& cert,
              const std::string& key) {
  auto pair = stdtls::LoadX509KeyPair(cert, key);
  if (!pair) return 1;
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->certificates.push_back(*pair);
  cfg->min_version = 0x0304;
  auto native = enc::NewServer(std::string("mlkem768x25519plus.native.0s.") + kPadding + kServerKeys);
  auto random = enc::NewServer(std::string("mlkem768x25519plus.random.0s.") + kPadding + kServerKeys);
  if (!native || !random) return 1;
  struct Port {
    uint16_t port;
    std::shared_ptr<const stdtls::Config> cfg;
    enc::ServerInstancePtr si;
  };
  const Port ports[] = {{tlsPort, cfg, nullptr}, {nativePort, nullptr, *native}, {randomPort, nullptr, *random}};
  std::vector<std::shared_ptr<TCPListener>> listeners;
  for (const auto& p : ports) {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), p.port));
    if (!l) return 1;
    listeners.emplace_back(std::move(*l));
  }
  RunUntilComplete([&]() -> awaitable<void> {
    WaitGroup wg;
    for (size_t i = 0; i < listeners.size(); ++i) {
      wg.Add();
      Spawn([](std::shared_ptr<TCPListener> l, Port p, WaitGroup* wg) -> awaitable<void> {
        for (;;) {
          auto c = co_await l->Accept();
          if (!c) break;
          Spawn(Serve(*c, p.cfg, p.si));
        }
        wg->Done();
      }(listeners[i], ports[i], &wg));
    }
    co_await wg.Wait();
  });
  return 0;
}

// --- the client side ----------------------------------------------------------------------

std::shared_ptr<Vless> Adapter(uint16_t port, const std::string& extra) {
  auto v = common::structure::LoadYAML("{name: bench, server: 127.0.0.1, port: " + std::to_string(port) +
                                       ", uuid: " + kUser + extra + "}");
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

// MB/s of 256 MiB each way through the bulk service; 0 on a failure.
awaitable<double> BulkRound(std::shared_ptr<Vless> a) {
  auto c = co_await a->DialContext({}, To(kBulkPort));
  if (!c) {
    std::printf("dial: %s\n", c.error().Message().c_str());
    co_return 0;
  }
  const double secs = co_await zup::bench::BulkSeconds(**c);
  (void)(*c)->Close();
  co_return zup::bench::BulkMBs(secs);
}

// Milliseconds of one dial up to the first echoed byte; negative on a failure.
awaitable<double> DialMillis(std::shared_ptr<Vless> a) {
  const auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext({}, To(kBulkPort));
  if (!c) co_return -1;
  uint8_t one[1];
  const bool ok = co_await zup::bench::BulkCommand(**c, 'E', 0) && co_await ReadFull(**c, one);
  const double ms = Seconds(std::chrono::steady_clock::now() - t0) * 1000;
  (void)(*c)->Close();
  co_return ok ? ms : -1;
}

struct Download {
  double mbps = 0;
  bool direct = false;
};

// One HTTPS download through the adapter (the inner TLS runs in this process).
awaitable<Download> HttpsRound(std::shared_ptr<Vless> a, uint16_t port) {
  const auto t0 = std::chrono::steady_clock::now();
  auto c = co_await a->DialContext({}, To(port));
  if (!c) {
    std::printf("dial: %s\n", c.error().Message().c_str());
    co_return Download{};
  }
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->server_name = "localhost";
  cfg->insecure_skip_verify = true;
  cfg->min_version = 0x0304;
  auto t = co_await stdtls::ClientTLS({}, *c, cfg);
  if (!t) {
    std::printf("inner TLS: %s\n", t.error().Message().c_str());
    co_return Download{};
  }
  std::shared_ptr<transport::vless::vision::Conn> vision;
  for (ConnPtr l = *c; l && !vision; l = l->Upstream()) vision = std::dynamic_pointer_cast<transport::vless::vision::Conn>(l);
  const size_t got = co_await zup::bench::FetchHttpBody(*t);
  const double wall = Seconds(std::chrono::steady_clock::now() - t0);
  (void)(*t)->Close();
  if (got < kBody || wall <= 0) co_return Download{};
  co_return Download{double(kBody) / wall / 1e6, vision && vision->ReaderReplaceable() && vision->WriterReplaceable()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--server") == 0)
    return RunServer(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])), argv[5],
                     argv[6]);
  if (!idl::HaveProgram("nginx")) {
    std::printf("nginx is not installed\n");
    return 1;
  }
  if (!enc::HasAESGCMHardware()) std::printf("note: no AES-GCM instructions, encryption seals with ChaCha20-Poly1305\n");
  idl::TempDir dir;
  {
    std::ofstream f(dir.path() + "/body", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t i = 0; i < (kBody >> 20); i++) f.write(chunk.data(), std::streamsize(chunk.size()));
  }
  std::string why;
  const uint16_t https = idl::FreePort();
  engine::transport::carrier_interop::NginxFront nginx(
      "VLESS Encryption Bench Root",
      " sendfile on;\n keepalive_timeout 0;\n server {\n  listen 127.0.0.1:" + std::to_string(https) +
          " ssl;\n  ssl_protocols TLSv1.3;\n  root " + dir.path() + ";\n  location / { try_files /body =404; }\n }\n",
      https, &why);
  if (!nginx.peer) {
    std::printf("nginx: %s\n", why.c_str());
    return 1;
  }
  const std::string cert = nginx.dir.path() + "/cert.pem", key = nginx.dir.path() + "/key.pem";
  if (!component::ca::AddCertificate(nginx.root.cert_pem)) {
    std::printf("the test root was refused\n");
    return 1;
  }
  const uint16_t tlsPort = idl::FreePort(), nativePort = idl::FreePort(), randomPort = idl::FreePort();
  auto half = idl::Peer::Start({"/proc/self/exe", "--server", std::to_string(tlsPort), std::to_string(nativePort),
                                std::to_string(randomPort), cert, key},
                               "127.0.0.1", randomPort, dir.path() + "/half.log", &why);
  if (!half) {
    std::printf("server half: %s\n", why.c_str());
    return 1;
  }

  zup::bench::RatioRounds random("vlessenc_random_vs_tls"), vision("vlessenc_vision_vs_encryption"),
      handshake("vlessenc_handshake_vs_tls"), native("vlessenc_vs_tls");
  int direct = 0;
  bool complete = false;
  bool ok = RunFor(3600s, [&]() -> awaitable<void> {
    const std::string n = std::string(", encryption: mlkem768x25519plus.native.1rtt.") + kPadding + kClientKeys;
    const std::string r = std::string(", encryption: mlkem768x25519plus.random.1rtt.") + kPadding + kClientKeys;
    auto tls = Adapter(tlsPort, ", tls: true, servername: localhost");
    auto encNative = Adapter(nativePort, n);
    auto encRandom = Adapter(randomPort, r);
    auto encVision = Adapter(nativePort, n + ", flow: xtls-rprx-vision");
    if (!tls || !encNative || !encRandom || !encVision) co_return;

    auto bulkNative = [&] { return BulkRound(encNative); };
    auto bulkTLS = [&] { return BulkRound(tls); };
    auto nativeRound = [&](double e, double t) {
      if (e <= 0 || t <= 0) return false;
      native.Add(e / t, "bulk: encryption native %.1f MB/s, TLS 1.3 %.1f MB/s", e, t);
      return true;
    };
    if (!co_await zup::bench::AlternateAsync(bulkNative, bulkTLS, nativeRound)) co_return;
    auto bulkRandom = [&] { return BulkRound(encRandom); };
    auto randomRound = [&](double e, double t) {
      if (e <= 0 || t <= 0) return false;
      random.Add(e / t, "bulk: encryption random %.1f MB/s, TLS 1.3 %.1f MB/s", e, t);
      return true;
    };
    if (!co_await zup::bench::AlternateAsync(bulkRandom, bulkTLS, randomRound)) co_return;

    // Handshakes: the medians of 200 dials each, interleaved; the ratio is TLS's time over ours.
    auto dials = [&](std::shared_ptr<Vless> a) -> awaitable<double> {
      std::vector<double> ms;
      for (int i = 0; i < kDials; ++i) {
        const double t = co_await DialMillis(a);
        if (t < 0) co_return -1;
        ms.push_back(t);
      }
      co_return zup::bench::Median(ms);
    };
    auto dialEnc = [&] { return dials(encNative); };
    auto dialTLS = [&] { return dials(tls); };
    auto dialRound = [&](double e, double t) {
      if (e <= 0 || t <= 0) return false;
      handshake.Add(t / e, "median dial to a first byte of %d: encryption 1-RTT %.3f ms, TLS 1.3 %.3f ms", kDials, e, t);
      return true;
    };
    if (!co_await zup::bench::AlternateAsync(dialEnc, dialTLS, dialRound)) co_return;

    auto withVision = [&] { return HttpsRound(encVision, https); };
    auto alone = [&] { return HttpsRound(encNative, https); };
    auto visionRound = [&](const Download& v, const Download& e) {
      if (v.mbps <= 0 || e.mbps <= 0) return false;
      direct += v.direct ? 1 : 0;
      vision.Add(v.mbps / e.mbps, "HTTPS download: Vision over encryption %.1f MB/s (%s), encryption alone %.1f MB/s",
                 v.mbps, v.direct ? "direct both ways" : "not direct", e.mbps);
      return true;
    };
    if (!co_await zup::bench::AlternateAsync(withVision, alone, visionRound)) co_return;
    complete = true;
  });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  std::printf("Vision went direct both ways in %d of %zu rounds\n", direct, vision.Ratios().size());
  random.PrintMedian();
  handshake.PrintMedian();
  vision.PrintMedian();
  native.PrintMedian();
  return 0;
}

// VMess over mKCP against v2ray 4.34. Our VMess adapter dials v2ray's VMess inbound on "kcp"
// for each disguise header, with and without seed, with non-default settings, and under TLS;
// then v2ray's VMess client (behind its SOCKS inbound) dials our Listener, whose connections
// the test bridges to v2ray's own TCP VMess inbound. Every v2ray also gets a TCP inbound that
// only serves as the readiness probe, since a UDP port cannot be awaited.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/net/listener.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/transport/mekya/server.h"
#include "core/engine/transport/mkcp/mkcp.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::mkcp {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace carriers = zup::interop::carriers;
namespace echo = adapter::outbound::interop;
using adapter::outbound::NewVmess;
using adapter::outbound::Vmess;
using adapter::outbound::VmessOption;

constexpr std::string_view kMkcpUser = "3b7d2c1e-5f4a-4e6b-9c8d-1a2b3c4d5e6f";

const bool kMkcpInteropSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

const std::string kMkcpClients = "{\"clients\": [{\"id\": \"" + std::string(kMkcpUser) + "\", \"alterId\": 0}]}";

// A peer's program must be there: a missing one fails the test.
#define MKCP_NEED_V2RAY()                                                  \
  do {                                                                     \
    const std::string missing = idl::MissingPrograms({"v2ray"});           \
    ASSERT_TRUE(missing.empty()) << missing;                               \
  } while (0)

struct KcpCase {
  std::string name;
  std::string header;  // v2ray's header type; "none" is ours ""
  std::string seed;
  bool tls = false;
  // Non-default settings on both sides.
  bool tuned = false;
};

// v2ray's kcpSettings for a case.
std::string V2rayKcp(const KcpCase& c) {
  std::string s = "\"kcpSettings\": {\"header\": {\"type\": \"" + c.header + "\"}";
  if (!c.seed.empty()) s += ", \"seed\": \"" + c.seed + "\"";
  if (c.tuned)
    s += ", \"mtu\": 1200, \"tti\": 20, \"uplinkCapacity\": 12, \"downlinkCapacity\": 40, \"congestion\": true, "
         "\"readBufferSize\": 4, \"writeBufferSize\": 4";
  return s + "}";
}

// Our mkcp-opts for a case.
std::string OurKcp(const KcpCase& c) {
  std::string s = "{header: '" + (c.header == "none" ? std::string() : c.header) + "'";
  if (!c.seed.empty()) s += ", seed: '" + c.seed + "'";
  if (c.tuned)
    s += ", mtu: 1200, tti: 20, uplink-capacity: 12, downlink-capacity: 40, congestion: true, read-buffer: 4194304, "
         "write-buffer: 4194304";
  return s + "}";
}

// v2ray with the given inbounds (a JSON list body) and routing, readiness on a TCP probe.
carriers::Running StartV2ray(const carriers::PeerPKI& pki, const std::string& inbounds, const std::string& extra) {
  carriers::Running r;
  const uint16_t probe = idl::FreePort();
  const std::string conf =
      "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [" + inbounds +
      ", {\"tag\": \"probe\", \"listen\": \"127.0.0.1\", \"port\": " + std::to_string(probe) +
      ", \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": \"127.0.0.1\", \"port\": 9, \"network\": "
      "\"tcp\"}}]" +
      extra + "}";
  const std::string file = pki.dir().Write("v2ray-" + std::to_string(probe) + ".json", conf);
  r.Start({"v2ray", "-config", file}, probe, pki.dir().path() + "/v2ray-" + std::to_string(probe) + ".log");
  return r;
}

awaitable<void> DatagramsThrough(std::shared_ptr<Vmess> a) {
  std::vector<size_t> sizes{1, 1200};
  co_await carriers::EchoDatagrams(a, sizes);
}

// Whether a UDP socket is bound to 127.0.0.1:port (the kernel's table); v2ray binds its "kcp"
// inbound alongside the TCP probe, and a datagram that finds no socket makes the dialled
// carrier's next read fail with "connection refused", which ends that connection's input.
bool UDPBound(uint16_t port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", unsigned(port));
  return idl::CommandOutput("cat /proc/net/udp").find(want) != std::string::npos;
}

// Whether `holds` turns true within the scaled ten seconds.
bool Await(const std::function<bool()>& holds) {
  const auto end = std::chrono::steady_clock::now() + idl::ScaledTimeout(10s);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool AwaitUDPBound(uint16_t port) {
  return Await([port] { return UDPBound(port); });
}

// The probe answering says v2ray runs; on a busy machine another of its inbounds was seen not
// listening yet at that moment.
bool AwaitAccepts(uint16_t port) {
  return Await([port] { return idl::Accepts("127.0.0.1", port); });
}

TEST(MkcpInterop, VmessToV2rayInbound) {
  MKCP_NEED_V2RAY();
  carriers::PeerPKI pki("mKCP Interop Root");
  const KcpCase cases[] = {
      {"none", "none", "", false, false},
      {"srtp with seed", "srtp", "srtp seed", false, false},
      {"utp", "utp", "", false, false},
      {"wechat-video with seed", "wechat-video", "wv", false, false},
      {"dtls tuned", "dtls", "", false, true},
      {"wireguard with seed", "wireguard", "wg seed", false, false},
      {"none with seed", "none", "only seed", false, false},
      {"tls over dtls with seed", "dtls", "tls seed", true, false},
      {"tls tuned", "none", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = idl::FreePort();
    std::string stream = "{\"network\": \"kcp\", " + V2rayKcp(c);
    if (c.tls) stream += ", " + pki.V2rayTLS();
    stream += "}";
    auto v2 = StartV2ray(pki,
                         "{\"listen\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                             ", \"protocol\": \"vmess\", \"settings\": " + kMkcpClients + ", \"streamSettings\": " + stream +
                             "}",
                         ", \"outbounds\": [{\"protocol\": \"freedom\"}]");
    ASSERT_TRUE(v2) << v2.why;
    ASSERT_TRUE(AwaitUDPBound(port)) << v2.LogTails();
    auto a = carriers::AdapterFromYAML<VmessOption>(
        "{name: vk, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + std::string(kMkcpUser) +
            ", alterId: 0, cipher: auto, udp: true, network: " + (c.tuned ? "kcp" : "mkcp") +
            ", mkcp-opts: " + OurKcp(c) + (c.tls ? ", tls: true, servername: localhost" : "") + "}",
        [](VmessOption o) { return NewVmess(std::move(o)); });
    ASSERT_TRUE(a);
    const bool first = &c == &cases[0];
    EXPECT_TRUE(RunFor(idl::ScaledTimeout(60s), [a, first]() -> awaitable<void> {
      co_await carriers::EchoStreams(a, 3);
      if (first) co_await DatagramsThrough(a);
    }));
    if (HasFailure()) {
      ADD_FAILURE() << v2.LogTails();
      break;
    }
  }
}

// Copies one way until either side ends, then closes both.
awaitable<void> Pipe(engine::ConnPtr from, engine::ConnPtr to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n) break;
    if (!co_await to->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)from->Close();
  (void)to->Close();
}

// Accepted connections, each bridged to v2ray's TCP VMess inbound.
template <class L>
awaitable<void> Bridge(std::shared_ptr<L> l, uint16_t vmessPort) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto tcp = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), vmessPort));
    if (!tcp) {
      (void)(*c)->Close();
      continue;
    }
    engine::ConnPtr k = engine::ConnPtr(*c), t = *tcp;
    Spawn(Pipe(k, t));
    Spawn(Pipe(t, k));
  }
}

// A SOCKS5 CONNECT (no authentication) to 127.0.0.1:port through the proxy at proxyPort.
awaitable<Result<engine::ConnPtr>> Socks5Connect(uint16_t proxyPort, uint16_t port) {
  auto c = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), proxyPort));
  if (!c) co_return c.error();
  engine::ConnPtr conn = *c;
  const uint8_t hello[] = {5, 1, 0};
  if (auto w = co_await conn->Write(hello); !w) co_return w.error();
  uint8_t reply[10];
  if (auto r = co_await ReadFull(*conn, std::span(reply, 2)); !r) co_return r.error();
  if (reply[0] != 5 || reply[1] != 0) co_return NewError("socks: method refused");
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  if (auto w = co_await conn->Write(req); !w) co_return w.error();
  if (auto r = co_await ReadFull(*conn, std::span(reply, 10)); !r) co_return r.error();
  if (reply[1] != 0) co_return Errorf("socks: reply %d", reply[1]);
  co_return conn;
}

TEST(MkcpInterop, V2rayClientToOurListener) {
  MKCP_NEED_V2RAY();
  carriers::PeerPKI pki("mKCP Interop Root");
  const KcpCase cases[] = {
      {"none", "none", "", false, false},
      {"dtls with seed", "dtls", "listener seed", false, false},
      {"wechat-video tuned", "wechat-video", "", false, true},
      {"srtp with seed", "srtp", "s", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t kcpPort = idl::FreePort(), socksPort = idl::FreePort(), vmessPort = idl::FreePort();
    const std::string inbounds =
        "{\"tag\": \"socks\", \"listen\": \"127.0.0.1\", \"port\": " + std::to_string(socksPort) +
        ", \"protocol\": \"socks\", \"settings\": {\"udp\": false}}, {\"tag\": \"vmess-in\", \"listen\": "
        "\"127.0.0.1\", \"port\": " +
        std::to_string(vmessPort) + ", \"protocol\": \"vmess\", \"settings\": " + kMkcpClients + "}";
    const std::string outbounds =
        ", \"outbounds\": [{\"tag\": \"kcp-out\", \"protocol\": \"vmess\", \"settings\": {\"vnext\": [{\"address\": "
        "\"127.0.0.1\", \"port\": " +
        std::to_string(kcpPort) + ", \"users\": [{\"id\": \"" + std::string(kMkcpUser) +
        "\", \"alterId\": 0}]}]}, \"streamSettings\": {\"network\": \"kcp\", " + V2rayKcp(c) +
        "}}, {\"tag\": \"direct\", \"protocol\": \"freedom\"}], \"routing\": {\"rules\": [{\"type\": \"field\", "
        "\"inboundTag\": [\"socks\"], \"outboundTag\": \"kcp-out\"}, {\"type\": \"field\", \"inboundTag\": "
        "[\"vmess-in\"], \"outboundTag\": \"direct\"}]}";
    auto v2 = StartV2ray(pki, inbounds, outbounds);
    ASSERT_TRUE(v2) << v2.why;
    ASSERT_TRUE(AwaitAccepts(socksPort)) << v2.LogTails();
    EXPECT_TRUE(RunFor(idl::ScaledTimeout(60s), [&]() -> awaitable<void> {
      Config cfg;
      cfg.Header = c.header == "none" ? "" : c.header;
      cfg.Seed = c.seed;
      if (c.tuned) {
        cfg.MTU = 1200;
        cfg.TTI = 20;
        cfg.UplinkCapacity = 12;
        cfg.DownlinkCapacity = 40;
        cfg.Congestion = true;
      }
      auto pc = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), kcpPort));
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      auto l = Listener::Listen(Context(), *pc, cfg);
      EXPECT_TRUE(l);
      if (!l) co_return;
      Spawn(Bridge(*l, vmessPort));
      auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      std::shared_ptr<TCPListener> tcp(std::move(*tl));
      Spawn(echo::EchoTCP(tcp));
      for (int i = 0; i < 2; i++) {
        auto s = co_await Socks5Connect(socksPort, tcp->Addr().Port());
        EXPECT_TRUE(s) << (s ? "" : s.error().Message());
        if (!s) break;
        EXPECT_TRUE(co_await echo::Transfer(**s));
        (void)(*s)->Close();
      }
      EXPECT_GE((*l)->Sessions(), 1u);
      (*l)->Close();
      (void)tcp->Close();
    }));
    if (HasFailure()) {
      ADD_FAILURE() << v2.LogTails();
      break;
    }
  }
}

// v2ray with only its TCP VMess inbound (freedom out), the far end of the bridges.
carriers::Running StartV2rayVmessTCP(const carriers::PeerPKI& pki, uint16_t port) {
  return StartV2ray(pki,
                    "{\"listen\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                        ", \"protocol\": \"vmess\", \"settings\": " + kMkcpClients + "}",
                    ", \"outbounds\": [{\"protocol\": \"freedom\"}]");
}

// nginx as a TLS front (with or without HTTP/2 on its listen line) passing every request on
// to our mekya server in clear, unbuffered both ways.
bool StartNginxFront(carriers::Running& r, const carriers::PeerPKI& pki, uint16_t port, bool http2, uint16_t upstream) {
  const std::string d = pki.dir().path() + "/nginx-" + std::to_string(port);
  (void)idl::CommandOutput("mkdir -p '" + d + "'");
  const std::string conf =
      "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n access_log off;\n" +
      " client_body_temp_path " + d + "/body;\n proxy_temp_path " + d + "/proxy;\n fastcgi_temp_path " + d +
      "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
      std::to_string(port) + " ssl" + (http2 ? " http2" : "") + ";\n  ssl_certificate " + pki.Cert() +
      ";\n  ssl_certificate_key " + pki.Key() + ";\n  location / {\n   proxy_pass http://127.0.0.1:" +
      std::to_string(upstream) +
      ";\n   proxy_http_version 1.1;\n   proxy_buffering off;\n   proxy_request_buffering off;\n   proxy_read_timeout "
      "60s;\n  }\n }\n}\n";
  pki.dir().Write("nginx-" + std::to_string(port) + "/nginx.conf", conf);
  r.logs.push_back(d + "/error.log");
  return r.Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"}, port,
                 d + "/nginx.out");
}

// Our mekya server's outer listener: TCP, with TLS from the PKI's leaf when asked.
Result<common::net::ListenerPtr> MekyaOuter(const carriers::PeerPKI& pki, uint16_t port, bool tls) {
  auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!tl) return tl.error();
  auto l = common::net::NewTCPListener(std::move(*tl));
  if (!tls) return l;
  auto kp = component::tls::stdtls::LoadX509KeyPair(pki.Cert(), pki.Key());
  if (!kp) return kp.error();
  auto cfg = std::make_shared<component::tls::stdtls::Config>();
  cfg->certificates.push_back(*kp);
  cfg->next_protos = {"h2", "http/1.1"};
  std::shared_ptr<const component::tls::stdtls::Config> c = cfg;
  return common::net::NewHandleContextListener(
      Context(), l,
      [c](Context ctx, engine::ConnPtr raw) -> awaitable<Result<engine::ConnPtr>> {
        auto t = co_await component::tls::stdtls::ServerTLS(ctx, raw, c);
        if (!t) co_return t.error();
        co_return engine::ConnPtr(*t);
      },
      nullptr);
}

// VMess over mekya, bridged by the test to v2ray's TCP VMess inbound: directly against our
// server (HTTP/2 over TLS, h2c), and behind nginx as TLS front with and without HTTP/2.
TEST(MkcpInterop, VmessOverMekya) {
  MKCP_NEED_V2RAY();
  {
    const std::string missing = idl::MissingPrograms({"nginx"});
    ASSERT_TRUE(missing.empty()) << missing;
  }
  carriers::PeerPKI pki("mekya Interop Root");
  struct Case {
    const char* name;
    bool serverTLS;  // our server runs TLS itself
    int nginx;       // 0: none, 1: TLS front without http2, 2: with http2
    bool clientTLS;
  };
  const Case cases[] = {
      {"h2 over tls", true, 0, true},
      {"h2c", false, 0, false},
      {"nginx front, http/1.1", false, 1, true},
      {"nginx front, http2", false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t vmessPort = idl::FreePort();
    auto v2 = StartV2rayVmessTCP(pki, vmessPort);
    ASSERT_TRUE(v2) << v2.why;
    const uint16_t serverPort = idl::FreePort();
    uint16_t dialPort = serverPort;
    if (c.nginx) {
      dialPort = idl::FreePort();
    }
    mekya::Config sc;
    sc.KCP.TTI = 20;
    sc.MaxWriteDurationMs = 2000;
    sc.PacketWritingBuffer = 1024;
    auto outer = MekyaOuter(pki, serverPort, c.serverTLS);
    ASSERT_TRUE(outer);
    std::shared_ptr<mekya::Listener> server;
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto l = mekya::Listener::Listen(Context(), *outer, sc);
      EXPECT_TRUE(l);
      if (!l) co_return;
      server = *l;
      Spawn(Bridge(server, vmessPort));
    }));
    ASSERT_TRUE(server);
    if (c.nginx) ASSERT_TRUE(StartNginxFront(v2, pki, dialPort, c.nginx == 2, serverPort)) << v2.LogTails();
    auto a = carriers::AdapterFromYAML<VmessOption>(
        "{name: vm, server: 127.0.0.1, port: " + std::to_string(dialPort) + ", uuid: " + std::string(kMkcpUser) +
            ", alterId: 0, cipher: auto, network: mekya" + (c.clientTLS ? ", tls: true, servername: localhost" : "") +
            ", mekya-opts: {url: 'https://localhost:" + std::to_string(dialPort) +
            "/tunnel', polling-interval-initial: 50, max-write-delay: 5, kcp: {tti: 20}}}",
        [](VmessOption o) { return NewVmess(std::move(o)); });
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(idl::ScaledTimeout(60s), [&]() -> awaitable<void> {
      co_await carriers::EchoStreams(a, 2);
      EXPECT_TRUE(a->Close());
      (void)co_await server->Close();
    }));
    if (HasFailure()) {
      ADD_FAILURE() << v2.LogTails();
      break;
    }
  }
}

}  // namespace
}  // namespace engine::transport::mkcp

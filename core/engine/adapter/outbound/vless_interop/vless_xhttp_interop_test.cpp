// The VLESS adapter over "xhttp" through nginx as the TLS front (HTTP/2 and HTTP/1.1 towards
// nginx, HTTP/1.1 with buffering off behind it) to our XHTTP server handler, whose tunnel
// handler checks the VLESS request and echoes what follows: every mode, HTTP/2 and HTTP/1.1
// towards nginx, with and without VLESS encryption; and packet-up over HTTP/3 through caddy.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/loopback_test.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/xhttp/server.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace xhttp = transport::xhttp;
namespace httpserver = component::httpserver;
namespace enc = transport::vless::encryption;

// The adapter entries carry this id as text and FrontEcho expects its bytes, so both sides follow
// this one constant.
constexpr std::string_view kFrontUser = "3b0e6c1d-7a2f-4e58-9c41-d2a6b8f0e173";

// The server end of one tunnel: an optional encryption handshake, a byte-for-byte check of the
// request, the answer, then an echo until a read or write fails. A null si means the tunnel is not
// encrypted.
awaitable<void> FrontEcho(ConnPtr c, enc::ServerInstancePtr si) {
  if (si) {
    auto e = co_await si->Handshake({}, c);
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    if (!e) {
      (void)c->Close();
      co_return;
    }
    // From here on all reads and writes go through the encrypted connection.
    c = *e;
  }
  // The expected request starts with the version byte 0 and the 16 id bytes.
  std::vector<uint8_t> want = {0};
  auto id = common::utils::UUIDMap(kFrontUser).bytes;
  want.insert(want.end(), id.begin(), id.end());
  // No addons (0), command 1 for TCP, port 0x1F90 = 8080, address type 2 for a domain, and 11 as
  // the length of "example.org". With the name, the request is 1 + 16 + 6 + 11 = 34 bytes.
  const uint8_t tail[] = {0, 1, 0x1f, 0x90, 2, 11};
  want.insert(want.end(), std::begin(tail), std::end(tail));
  for (char ch : std::string_view("example.org")) want.push_back(static_cast<uint8_t>(ch));
  // Reading exactly this many bytes leaves any payload sent along with the request for the echo
  // loop.
  std::vector<uint8_t> head(want.size());
  EXPECT_TRUE(co_await ReadFull(*c, head));
  EXPECT_EQ(head, want);
  // Version 0 and an addons length of 0. The client expects these two bytes ahead of the data, so
  // they go out before any echo.
  const uint8_t answer[2] = {0, 0};
  (void)co_await c->Write(answer);
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    Result<size_t> n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)c->Close();
}

// Accepts until the listener is closed, which makes Accept fail and ends the loop. Each connection
// is served in its own coroutine, so a long-lived tunnel does not hold up the next accept.
awaitable<void> AcceptPlain(std::shared_ptr<TCPListener> ln, httpserver::Handler h) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    httpserver::ServeOptions o;
    // The handler gets request bodies as they arrive. A streamed tunnel keeps its body open while
    // it waits for the echo, so waiting for the end of the body would stall it.
    o.stream_bodies = true;
    Spawn(httpserver::Serve(Context(), *c, h, o));
  }
}

// For each entry: the adapter built from it pings two tunnels, then is closed.
awaitable<void> PingEach(std::vector<std::string> entries, std::function<std::string()> logs) {
  for (const auto& c : entries) {
    std::shared_ptr<Vless> a =
        carriers::AdapterFromYAML<VlessOption>(c, [](VlessOption o) { return NewVless(std::move(o)); });
    // A refused entry fails the test but the remaining entries still run.
    EXPECT_TRUE(a) << c;
    if (!a) continue;
    // The second round dials through the same adapter, so it covers an XHTTP client that has
    // already carried a tunnel.
    for (int round = 0; round < 2; round++) {
      // The target has both a name and an IP. The name wins in the request, which is why FrontEcho
      // looks for "example.org" and port 8080.
      auto conn = co_await a->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
      EXPECT_TRUE(conn) << c << "\n" << logs();
      co_await loopback_test::PingStream(std::move(conn));
    }
    (void)a->Close();
  }
}

// nginx ends TLS and picks one of two local listeners by path, so a single front serves both the
// clear and the encrypted handler.
TEST(VlessXhttpInterop, ThroughNginx) {
  ZUP_NEED_PROGRAMS("nginx");
  carriers::PeerPKI pki("VLESS XHTTP Front Root");
  // VLESS encryption: the client's text names the server's public key.
  std::array<uint8_t, 32> priv{};
  // Fixed key bytes, 0x40 to 0x5F. The server text carries this private key and the client text
  // the public key computed from it, so the two match on every run.
  for (size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<uint8_t>(0x40 + i);
  const auto& b64 = common::encoding::base64::RawURLEncoding;
  auto si = enc::NewServer("mlkem768x25519plus.xorpub.0s.100-35-200." + b64.EncodeToString(priv));
  ASSERT_TRUE(si) << si.error().Message();
  const std::string encText =
      "encryption: mlkem768x25519plus.xorpub.1rtt.100-35-200." + b64.EncodeToString(common::crypto::hpke::X25519Public(priv));
  // One handler in the clear (/vx) and one behind VLESS encryption (/ve), each on its own port.
  xhttp::Config plainCfg, encCfg;
  plainCfg.Path = "/vx";
  encCfg.Path = "/ve";
  xhttp::ConnHandler plainEcho = [](ConnPtr c) { return FrontEcho(std::move(c), nullptr); };
  // The lambda copies the pointer, so all tunnels under /ve share one server instance.
  xhttp::ConnHandler encEcho = [s = *si](ConnPtr c) { return FrontEcho(std::move(c), s); };
  auto plain = xhttp::NewServerHandler(plainCfg, plainEcho, nullptr);
  auto encrypted = xhttp::NewServerHandler(encCfg, encEcho, nullptr);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(encrypted);
  // Port 0 lets the system choose a free port. The listeners must be open before nginx starts,
  // because their port numbers go into its configuration.
  std::shared_ptr<TCPListener> pln(std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0"))));
  std::shared_ptr<TCPListener> eln(std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0"))));
  auto location = [](std::string_view path, uint16_t port) {
    // proxy_pass has no path of its own, so nginx forwards the request path unchanged and it still
    // begins with the handler's Path. With buffering on, nginx would hold back request bodies and
    // answers, and the streamed modes could not echo.
    return "  location " + std::string(path) + "/ { proxy_pass http://127.0.0.1:" + std::to_string(port) +
           "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off; "
           "proxy_read_timeout 60s; }\n";
  };
  auto nginx = carriers::StartNginxTLSPage(pki, "front page", location("/vx", pln->Addr().Port()) +
                                                                  location("/ve", eln->Addr().Port()));
  ZUP_NEED_PEER(nginx, nginx.why);
  // The text opens a YAML map that each case below completes and closes.
  const std::string base = "{name: vx, server: 127.0.0.1, port: " + std::to_string(nginx.port) +
                           ", uuid: " + std::string(kFrontUser) +
                           ", network: xhttp, tls: true, skip-cert-verify: true, servername: localhost, ";
  std::vector<std::string> cases;
  // Three modes, two ALPN values and encryption on or off give 3 * 2 * 2 = 12 entries. The path
  // follows the encryption choice, since each handler understands one form.
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (std::string alpn : {"h2", "http/1.1"}) {
      for (bool enc : {false, true}) {
        cases.push_back(base + "alpn: [" + alpn + "], " + (enc ? encText + ", " : std::string()) +
                        "xhttp-opts: {path: " + (enc ? "/ve" : "/vx") + ", mode: " + mode +
                        ", sc-min-posts-interval-ms: '5'}}");
      }
    }
  }
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    // Both accept loops are started before the first dial and end when their listeners are closed
    // after the last entry.
    Spawn(AcceptPlain(pln, xhttp::AsHTTPHandler(*plain)));
    Spawn(AcceptPlain(eln, xhttp::AsHTTPHandler(*encrypted)));
    // The log text is fetched when a dial fails, so it shows what nginx had written by that
    // moment.
    std::function<std::string()> logs = [&nginx] { return nginx.LogTails(); };
    co_await PingEach(cases, logs);
    (void)pln->Close();
    (void)eln->Close();
  }));
}

// HTTP/3 (alpn [h3]) through caddy as the QUIC front: the adapter's QUIC dial with its TLS
// settings. Only packet-up crosses caddy 2.6, which passes streamed HTTP/3 request bodies on
// as empty ones.
TEST(VlessXhttpInterop, HTTP3ThroughCaddy) {
  ZUP_NEED_PROGRAMS("caddy");
  carriers::PeerPKI pki("VLESS XHTTP Caddy Root");
  xhttp::Config server;
  server.Path = "/vx";
  xhttp::ConnHandler echo = [](ConnPtr c) { return FrontEcho(std::move(c), nullptr); };
  auto handler = xhttp::NewServerHandler(server, echo, nullptr);
  ASSERT_TRUE(handler);
  // Opened before caddy starts, because caddy is given this port to forward to.
  std::shared_ptr<TCPListener> ln(std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0"))));
  auto caddy = carriers::StartCaddyHTTP3Front(pki, ln->Addr().Port());
  ZUP_NEED_PEER(caddy, caddy.why);
  const std::string base = "{name: vx, server: 127.0.0.1, port: " + std::to_string(caddy.port) +
                           ", uuid: " + std::string(kFrontUser) +
                           ", network: xhttp, tls: true, skip-cert-verify: true, servername: localhost, alpn: [h3], ";
  // Both entries use packet-up; the first sets a short interval between posts, the second sets the
  // reuse options with at most one connection.
  const std::string cases[] = {
      base + "xhttp-opts: {path: /vx, mode: packet-up, sc-min-posts-interval-ms: '5'}}",
      base + "xhttp-opts: {path: /vx, mode: packet-up, reuse-settings: {max-connections: '1', h-keep-alive-period: 20}}}",
  };
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    // HTTP/3 ends at caddy; this side accepts TCP connections, so the same accept loop serves as
    // in the nginx test.
    Spawn(AcceptPlain(ln, xhttp::AsHTTPHandler(*handler)));
    std::vector<std::string> each(std::begin(cases), std::end(cases));
    std::function<std::string()> logs = [&caddy] { return caddy.LogTails(); };
    co_await PingEach(each, logs);
    (void)ln->Close();
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound

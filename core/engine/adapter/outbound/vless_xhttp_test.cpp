// VLESS over "xhttp" end to end: the adapter built from its options dials tunnels through our
// XHTTP server handler (HTTP/2 with prior knowledge and HTTP/1.1 on loopback TCP), whose
// tunnel handler checks the VLESS request byte for byte and echoes what follows.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/loopback_test.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "tests/interop/dialer/pki.h"
#include "core/engine/transport/xhttp/server.h"
#include "core/engine/transport/xhttp/transport.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace xhttp = transport::xhttp;
namespace httpserver = component::httpserver;
namespace stdtls = component::tls::stdtls;
namespace enc = transport::vless::encryption;

// Used both in the client's options and in the request bytes the server expects, so the two cannot
// drift apart.
constexpr std::string_view kXhttpUser = "0d6f3a52-9b1e-4c77-a2d8-5e4f1b3c9a60";

// Goes from YAML text through option decoding to the adapter, so the key names in the field tables
// are tested as well. The body is spliced into a flow map: it must be comma-separated entries and
// has to supply the port. Errors are returned for the caller to assert on.
Result<std::shared_ptr<Vless>> XhttpVless(const std::string& body) {
  auto v = common::structure::LoadYAML("{name: vx, server: 127.0.0.1, uuid: " + std::string(kXhttpUser) + ", network: xhttp, " + body + "}");
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<VlessOption>(*v);
  if (!o) return o.error();
  return NewVless(std::move(*o));
}

// The request the adapter sends for example.org:8080 over TCP, then an echo.
awaitable<void> XhttpVlessEcho(ConnPtr c, enc::ServerInstancePtr si) {
  // With a server instance the handshake comes first and c is replaced by the connection it
  // returns, so the checks below see the decrypted stream. A null instance means plain VLESS.
  if (si) {
    auto e = co_await si->Handshake({}, c);
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    if (!e) {
      (void)c->Close();
      co_return;
    }
    c = *e;
  }
  // The request opens with version 0 and the 16 raw bytes of the user id.
  std::vector<uint8_t> want = {0};
  auto id = common::utils::UUIDMap(kXhttpUser).bytes;
  want.insert(want.end(), id.begin(), id.end());
  // No addons, command 1 for TCP, port 0x1f90 (31 * 256 + 144 = 8080), address type 2 for a domain
  // name, and its length: "example.org" has 11 bytes. With the name appended the request is 1 + 16
  // + 6 + 11 = 34 bytes.
  const uint8_t tail[] = {0, 1, 0x1f, 0x90, 2, 11};
  want.insert(want.end(), std::begin(tail), std::end(tail));
  for (char ch : std::string_view("example.org")) want.push_back(static_cast<uint8_t>(ch));
  // Sized to the expected request, so ReadFull stops at its end and leaves the payload for the
  // echo loop.
  std::vector<uint8_t> head(want.size());
  auto r = co_await ReadFull(*c, head);
  EXPECT_TRUE(r);
  EXPECT_EQ(head, want);
  // The response header, version 0 and no addons, has to precede the first echoed byte, as the
  // client strips it from the stream.
  const uint8_t answer[2] = {0, 0};
  (void)co_await c->Write(answer);
  std::vector<uint8_t> buf(32 * 1024);
  // Runs until a read or write fails, which is how the end of the tunnel ends this coroutine.
  for (;;) {
    Result<size_t> n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)c->Close();
}

// A loopback server for one test case. Its coroutines are static and take the site as a shared_ptr
// by value, so the listener, handler and TLS config stay alive in the coroutine frame while a
// connection is being served.
struct XhttpSite : std::enable_shared_from_this<XhttpSite> {
  // Port 0 lets the system pick a free port, which the tests read back from the listener before
  // they build the client.
  std::unique_ptr<TCPListener> ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  httpserver::Handler handler;
  std::shared_ptr<const stdtls::Config> tls;  // none: cleartext with HTTP/2 by its preface
  XhttpSite(xhttp::Config cfg, enc::ServerInstancePtr si, std::shared_ptr<const stdtls::Config> t) : tls(std::move(t)) {
    xhttp::ConnHandler echo = [si](ConnPtr c) { return XhttpVlessEcho(std::move(c), si); };
    auto h = xhttp::NewServerHandler(std::move(cfg), echo, nullptr);
    EXPECT_TRUE(h);
    handler = xhttp::AsHTTPHandler(*h);
  }
  static awaitable<void> ServeOne(std::shared_ptr<XhttpSite> self, ConnPtr c) {
    std::string alpn;
    // The negotiated ALPN is passed on to Serve. On cleartext it stays empty, and Serve tells
    // HTTP/2 from HTTP/1.1 by what the client sends.
    if (self->tls) {
      auto t = co_await stdtls::ServerTLS({}, c, self->tls);
      EXPECT_TRUE(t);
      if (!t) co_return;
      alpn = (*t)->State().negotiated_protocol;
      c = *t;
    }
    httpserver::ServeOptions o;
    // The echo has to answer while the request body is still open, as in stream-one, so bodies
    // cannot be collected first.
    o.stream_bodies = true;
    o.h2c = true;
    co_await httpserver::Serve(Context(), c, self->handler, o, alpn);
  }
  // Ends when Accept fails, which closing the listener brings about. Each connection gets its own
  // coroutine because a tunnel may need several at once, for example a long download beside its
  // posts.
  static awaitable<void> Accept(std::shared_ptr<XhttpSite> self) {
    for (;;) {
      auto c = co_await self->ln->Accept();
      if (!c) co_return;
      Spawn(ServeOne(self, *c));
    }
  }
};

// Runs 3 modes x 2 protocols x encryption on or off, 12 cases in cleartext, and then 7 special
// ones for default mode, reuse, download settings and TLS.
TEST(VlessXhttp, EveryModeThroughOurServer) {
  namespace idl = zup::interop::dialer;
  const idl::TestCert ca = idl::MakeCA("VLESS XHTTP Root");
  // The clients skip certificate verification, so the root is needed only to sign this leaf and is
  // not handed to them.
  const idl::TestCert leaf = idl::MakeCert(idl::LeafSpec{.common_name = "xhttp", .dns = {"xhttp.test"}}, &ca);
  auto tls = std::make_shared<stdtls::Config>();
  tls->certificates.push_back(*stdtls::X509KeyPair(leaf.cert_pem, leaf.key_pem));
  tls->next_protos = {"h2", "http/1.1"};
  // VLESS encryption: the client's text names the server's public key.
  std::array<uint8_t, 32> priv{};
  // Fixed key bytes 1 to 32. The client text carries the public key derived from them and the
  // server is given the private one, so the two ends match.
  for (size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<uint8_t>(i + 1);
  const auto& b64 = common::encoding::base64::RawURLEncoding;
  const std::string encText =
      "encryption: mlkem768x25519plus.xorpub.1rtt.100-35-200." + b64.EncodeToString(common::crypto::hpke::X25519Public(priv));
  const std::string tlsText = "tls: true, skip-cert-verify: true, servername: xhttp.test, ";
  struct Case {
    std::string name, opts;
    bool tls, encrypted;
  };
  // Every mode over HTTP/2 and HTTP/1.1, with and without VLESS encryption.
  std::vector<Case> cases;
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (std::string alpn : {"h2", "http/1.1"}) {
      for (bool encrypted : {false, true}) {
        std::string opts = "alpn: [" + alpn + "], ";
        if (encrypted) opts += encText + ", ";
        opts += "xhttp-opts: {path: /v, mode: " + mode + ", sc-min-posts-interval-ms: '5'}";
        cases.push_back({mode + " " + alpn + (encrypted ? " encrypted" : ""), opts, false, encrypted});
      }
    }
  }
  // Cases without a mode leave the choice to the client. The download-settings case names no
  // server of its own, so both directions reach the same listener and only the host differs.
  const Case more[] = {
      {"packet-up by auto", "xhttp-opts: {path: /v, sc-min-posts-interval-ms: '5'}", false, false},
      {"packet-up h2 reused", "xhttp-opts: {path: /v, reuse-settings: {max-connections: '1'}}", false, false},
      {"packet-up download-settings", "xhttp-opts: {path: /v, download-settings: {path: /v, host: other.example}}",
       false, false},
      {"stream-one h2 over TLS", tlsText + "xhttp-opts: {path: /v, mode: stream-one}", true, false},
      {"stream-one http/1.1 over TLS", tlsText + "alpn: [http/1.1], xhttp-opts: {path: /v, mode: stream-one}", true,
       false},
      {"packet-up http/1.1 over TLS", tlsText + "alpn: [http/1.1], xhttp-opts: {path: /v}", true, false},
      {"stream-up h2 over TLS, encrypted", tlsText + encText + ", xhttp-opts: {path: /v, mode: stream-up}", true, true},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const auto& c : cases) {
    // Just the path is set, so the same server configuration has to accept every client mode.
    xhttp::Config server;
    server.Path = "/v";
    enc::ServerInstancePtr si;
    if (c.encrypted) {
      auto made = enc::NewServer("mlkem768x25519plus.xorpub.0s.100-35-200." + b64.EncodeToString(priv));
      ASSERT_TRUE(made) << made.error().Message();
      si = *made;
    }
    // A new site and adapter for each case, so no connection or session carries over from the one
    // before.
    auto site = std::make_shared<XhttpSite>(server, si, c.tls ? tls : nullptr);
    const uint16_t port = site->ln->Addr().Port();
    auto a = XhttpVless("port: " + std::to_string(port) + ", " + c.opts);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Spawn(XhttpSite::Accept(site));
      // The second round dials through a client that has already carried a tunnel, which brings
      // connection reuse into play.
      for (int round = 0; round < 2; round++) {
        // The target has both a name and an address; the echo expects the name, so sending the
        // address would fail the byte comparison.
        auto conn = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
        co_await loopback_test::PingStream(std::move(conn));
      }
      (void)site->ln->Close();
    })) << c.name;
  }
}

// Download settings send the download GET to their own server while the posts go to the main
// one, with the download host inherited by its rule. Both listeners serve one handler, so the
// session joins across them.
TEST(VlessXhttp, DownloadSettingsReachTheirServer) {
  struct Seen {
    std::string method, host;
  };
  struct Case {
    std::string opts, mainHost, downHost;
  };
  // The %d takes the download listener's port. The rows cover a host inherited from the main
  // entry, a shared servername, the fallback to each side's own address, and a download host of
  // its own with separate reuse settings.
  const Case cases[] = {
      {"xhttp-opts: {path: /v, host: main.example, download-settings: {server: 127.0.0.2, port: %d}}", "main.example",
       "main.example"},
      {"servername: sni.example, xhttp-opts: {path: /v, download-settings: {server: 127.0.0.2, port: %d}}",
       "sni.example", "sni.example"},
      {"xhttp-opts: {path: /v, download-settings: {server: 127.0.0.2, port: %d}}", "127.0.0.1", "127.0.0.2"},
      {"xhttp-opts: {path: /v, download-settings: {server: 127.0.0.2, port: %d, host: d.example, "
       "reuse-settings: {max-connections: '1'}}, reuse-settings: {max-connections: '2'}}",
       "127.0.0.1", "d.example"},
  };
  for (const auto& c : cases) {
    xhttp::Config server;
    server.Path = "/v";
    auto h = xhttp::NewServerHandler(server, [](ConnPtr conn) { return XhttpVlessEcho(std::move(conn), nullptr); }, nullptr);
    ASSERT_TRUE(h);
    httpserver::Handler inner = xhttp::AsHTTPHandler(*h);
    auto mainSeen = std::make_shared<std::vector<Seen>>();
    auto downSeen = std::make_shared<std::vector<Seen>>();
    // Wraps the shared handler so that each listener notes method and host in its own list. The
    // note is taken before the inner handler runs, since the download GET stays open as long as
    // its tunnel.
    auto recording = [inner](std::shared_ptr<std::vector<Seen>> seen) -> httpserver::Handler {
      return [inner, seen](httpserver::Request& req, httpserver::ResponseWriter& w) -> awaitable<void> {
        seen->push_back({req.method, req.host});
        co_await inner(req, w);
      };
    };
    // Shared ownership, because the accept coroutine and the test body, which closes the listener,
    // both hold it.
    std::shared_ptr<TCPListener> mainLn(std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0"))));
    std::shared_ptr<TCPListener> downLn(std::move(*ListenTCP(*AddrPort::Parse("127.0.0.2:0"))));
    auto serve = [](std::shared_ptr<TCPListener> ln, httpserver::Handler handler) -> awaitable<void> {
      for (;;) {
        auto conn = co_await ln->Accept();
        if (!conn) co_return;
        httpserver::ServeOptions o;
        o.stream_bodies = true;
        o.h2c = true;
        Spawn(httpserver::Serve(Context(), *conn, handler, o));
      }
    };
    // The download port is known only once its listener is bound, so the options are completed
    // here.
    const std::string opts = Sprintf(c.opts, downLn->Addr().Port());
    auto a = XhttpVless("port: " + std::to_string(mainLn->Addr().Port()) + ", " + opts);
    ASSERT_TRUE(a) << opts << ": " << a.error().Message();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Spawn(serve(mainLn, recording(mainSeen)));
      Spawn(serve(downLn, recording(downSeen)));
      auto conn = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
      co_await loopback_test::PingStream(std::move(conn));
      (void)(*a)->Close();
      (void)mainLn->Close();
      (void)downLn->Close();
    })) << opts;
    // The number of posts depends on how the data is split, so at least one is required and each
    // is checked. The download is exactly one GET, and none may appear at the main listener.
    EXPECT_FALSE(mainSeen->empty()) << opts;
    for (const auto& r : *mainSeen) {
      EXPECT_EQ(r.method, "POST") << opts;
      EXPECT_EQ(r.host, c.mainHost) << opts;
    }
    ASSERT_EQ(downSeen->size(), 1u) << opts;
    EXPECT_EQ((*downSeen)[0].method, "GET") << opts;
    EXPECT_EQ((*downSeen)[0].host, c.downHost) << opts;
  }
}

TEST(VlessXhttp, CloseEndsTheClient) {
  xhttp::Config server;
  server.Path = "/v";
  auto site = std::make_shared<XhttpSite>(server, nullptr, nullptr);
  auto a = XhttpVless("port: " + std::to_string(site->ln->Addr().Port()) + ", xhttp-opts: {path: /v, mode: stream-one}");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Spawn(XhttpSite::Accept(site));
    auto open = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
    EXPECT_TRUE(open);
    // Closes the adapter while a tunnel is still open, so both the open tunnel and later dials are
    // tested.
    EXPECT_TRUE((*a)->Close());
    if (open) {
      // The write result is ignored, as it may succeed or fail after the close; the read that
      // follows is what must fail.
      std::vector<uint8_t> ping = {1};
      (void)co_await (*open)->Write(ping);
      std::vector<uint8_t> buf(4);
      Result<size_t> n = co_await (*open)->Read(buf);
      EXPECT_FALSE(n) << "a tunnel of a closed client ends";
    }
    // A closed client is not started again by a new dial: the dial fails with the cancelled
    // context's error.
    auto later = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
    EXPECT_FALSE(later);
    if (!later) {
      EXPECT_NE(later.error().Message().find("context canceled"), std::string::npos) << later.error().Message();
    }
    (void)site->ln->Close();
  }));
}

// The adapters are built without error and the refusal appears at the dial. No server is started,
// because the refusal comes from the stored set-up error before QUIC is dialed.
TEST(VlessXhttp, HTTP3Refusals) {
  struct Case {
    std::string opts, want;
  };
  // In the last row the main side has TLS and could use HTTP/3; the refusal comes from the
  // download side, which inherits the h3 ALPN but switches TLS off.
  const Case cases[] = {
      {"alpn: [h3]", "xhttp HTTP/3 requires TLS"},
      {"tls: true, alpn: [h3], reality-opts: {public-key: SL1Pg0v4RlxrVEFhkkJaIEH1o-b-0bTkj-ZkC0Ri3mI}",
       "xhttp HTTP/3 does not support REALITY"},
      {"tls: true, alpn: [h3], restls-opts: {password: p, version-hint: tls13}", "xhttp HTTP/3 does not support Restls"},
      {"tls: true, alpn: [h3], xhttp-opts: {mode: packet-up, download-settings: {tls: false}}",
       "xhttp HTTP/3 requires TLS"},
  };
  for (const auto& c : cases) {
    auto a = XhttpVless("port: 9, " + c.opts);
    ASSERT_TRUE(a) << c.opts << ": " << a.error().Message();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto conn = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
      EXPECT_FALSE(conn);
      if (!conn) {
        // Searches for the text instead of comparing it whole, so context added around the error
        // does not break the test.
        EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
      }
    })) << c.opts;
  }
}

TEST(VlessXhttp, RequestHost) {
  struct Case {
    std::string host, serverName, server, want;
  };
  // The rows follow the order of precedence. The last two show the bracket rule: an IPv6 server is
  // bracketed, while the same text given as host is left alone.
  const Case cases[] = {
      {"h.example", "sni.example", "1.2.3.4", "h.example"},
      {"", "sni.example", "1.2.3.4", "sni.example"},
      {"", "", "1.2.3.4", "1.2.3.4"},
      {"", "", "2001:db8::1", "[2001:db8::1]"},
      {"2001:db8::1", "", "x", "2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(XHTTPHost(c.host, c.serverName, c.server), c.want) << c.want;
}

}  // namespace
}  // namespace engine::adapter::outbound

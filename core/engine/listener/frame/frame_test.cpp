/*
 * Exercises the server frame from outside: the TLS and security-mode helpers by their results and
 * error texts, and the carriers by real connections over loopback. The carrier tests open an
 * EchoServer on a port the system picks, read that port back from AddrList, drive a client inside
 * RunFor and finally compare how many connections reached HandleConn. Since the protocol merely
 * echoes, bytes that come back unchanged show that a carrier framed both directions correctly. The
 * layer tests change a table that outlives a single test, so an entry installed there has to be
 * taken out again.
 */
#include "core/engine/listener/frame/frame.h"

#include <gtest/gtest.h>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/gun/transport.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/vmess/websocket.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::frame {
namespace {

namespace dialer = zup::interop::dialer;

// The root is made first because the leaf is signed with it. Tests serve the leaf as the server
// certificate and hand the root over as the client CA text.
struct FramePKI {
  FramePKI() {
    ca = dialer::MakeCA("Frame Test Root");
    dialer::LeafSpec spec;
    spec.common_name = "localhost";
    spec.dns = {"localhost"};
    leaf = dialer::MakeCert(spec, &ca);
  }
  dialer::TestCert ca, leaf;
};

// Loading and checking are two steps: a client policy without a key pair still gives a usable
// result from NewServerTLS, and only CheckClientAuth refuses it. That is why the cases carry a
// policy and a check error side by side.
TEST(ServerTLSSetUp, KeysAndClientPolicies) {
  FramePKI pki;
  struct Case {
    const char* what;
    TLSKeys keys;
    bool certificate;
    stdtls::ClientAuthType policy;
    const char* checkError;  // of CheckClientAuth; empty: passes
  };
  // The inner braces fill TLSKeys by position: certificate, private key, client-auth type,
  // client-auth CA, ECH key. Reordering the fields of that struct would silently change what these
  // cases test. Half a key pair counts as no certificate and is not an error, and a policy name is
  // matched with its case, so "Request" falls back to no client certificate.
  const Case cases[] = {
      {"certificate and key", {pki.leaf.cert_pem, pki.leaf.key_pem, "", "", ""}, true,
       stdtls::ClientAuthType::NoClientCert, ""},
      {"key without certificate", {"", pki.leaf.key_pem, "", "", ""}, false, stdtls::ClientAuthType::NoClientCert, ""},
      {"certificate without key", {pki.leaf.cert_pem, "", "", "", ""}, false, stdtls::ClientAuthType::NoClientCert,
       ""},
      {"request without certificate", {"", "", "request", "", ""}, false, stdtls::ClientAuthType::RequestClientCert,
       "client-auth requires certificate"},
      {"require-any", {pki.leaf.cert_pem, pki.leaf.key_pem, "require-any", "", ""}, true,
       stdtls::ClientAuthType::RequireAnyClientCert, ""},
      {"Request in capitals is none", {pki.leaf.cert_pem, pki.leaf.key_pem, "Request", "", ""}, true,
       stdtls::ClientAuthType::NoClientCert, ""},
      {"client-auth-cert alone verifies", {pki.leaf.cert_pem, pki.leaf.key_pem, "", pki.ca.cert_pem, ""}, true,
       stdtls::ClientAuthType::RequireAndVerifyClientCert, ""},
      {"client-auth-cert without certificate", {"", "", "", pki.ca.cert_pem, ""}, false,
       stdtls::ClientAuthType::RequireAndVerifyClientCert, "client-auth requires certificate"},
      {"verify-if-given keeps its policy", {pki.leaf.cert_pem, pki.leaf.key_pem, "verify-if-given", pki.ca.cert_pem, ""},
       true, stdtls::ClientAuthType::VerifyClientCertIfGiven, ""},
  };
  for (const auto& c : cases) {
    auto tls = NewServerTLS(c.keys);
    ASSERT_TRUE(tls) << c.what << ": " << tls.error().Message();
    EXPECT_EQ(tls->certificate, c.certificate) << c.what;
    EXPECT_EQ(tls->config->client_auth, c.policy) << c.what;
    EXPECT_TRUE(tls->config->next_protos.empty()) << c.what;
    auto check = CheckClientAuth(*tls);
    if (*c.checkError) {
      ASSERT_FALSE(check) << c.what;
      EXPECT_EQ(check.error().Message(), c.checkError) << c.what;
    } else {
      // The streamed text is evaluated just when the expectation fails, so error() is not called
      // on a result that holds success.
      EXPECT_TRUE(check) << c.what << ": " << check.error().Message();
    }
  }
  // A verifying policy loads its pool, also from an empty text: that fails the set-up.
  auto empty = NewServerTLS({pki.leaf.cert_pem, pki.leaf.key_pem, "require-and-verify", "", ""});
  EXPECT_FALSE(empty);
  // Both texts are given here, so a load is attempted and its failure is reported, unlike the
  // cases above where half a pair is skipped.
  auto bad = NewServerTLS({"not a certificate", "not a key", "", "", ""});
  EXPECT_FALSE(bad);
}

TEST(ServerSecurityModes, OrderAndExclusion) {
  config::RealityServer reality;
  config::ShadowTLS shadow;
  config::ResTLS restls;
  config::JLSConfig jls;
  // The inputs hold pointers to the local sections, so later changes to shadow, jls, restls and
  // reality are seen through the same object without building it again.
  ModeInputs in{false, &reality, false, &shadow, &restls, &jls};
  // A section that is present but left at its defaults does not count as a mode; what decides is
  // its content, not whether the pointer is set.
  EXPECT_TRUE(SecurityModes(in).empty());
  EXPECT_TRUE(CheckSecurityModes(SecurityModes(in)));

  shadow.Enable = true;
  jls.Enable = true;
  auto modes = SecurityModes(in);
  // The names follow the fixed order of the modes, and the error text joins them in that same
  // order, so both comparisons depend on it.
  EXPECT_EQ(modes, (std::vector<std::string>{"shadow-tls", "jls"}));
  auto r = CheckSecurityModes(modes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "security modes are mutually exclusive: shadow-tls, jls");

  shadow.Enable = false;
  jls.Enable = false;
  in.certificate = true;
  // Reality has no Enable switch in use here: a non-empty private key turns it on, whereas the
  // other three sections are switched by Enable.
  reality.PrivateKey = "key";
  r = CheckSecurityModes(SecurityModes(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "security modes are mutually exclusive: certificate, reality");

  // Every name in its place.
  in.tlsMirror = true;
  shadow.Enable = restls.Enable = jls.Enable = true;
  EXPECT_EQ(SecurityModes(in),
            (std::vector<std::string>{"certificate", "reality", "tlsmirror", "shadow-tls", "res-tls", "jls"}));
}

// The first half relies on no layer package having installed its builder in this test program; an
// installed one would turn the expected error into a success.
TEST(ServerLayers, EmptyEntriesAndInstalledOnes) {
  struct Case {
    const char* want;
    Result<LayerPtr> (*build)();
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer of the
  // struct.
  const Case cases[] = {
      {"reality server is not available in this build", [] { return BuildRealityLayer(nullptr, {}); }},
      {"shadow-tls server is not available in this build", [] { return BuildShadowTLSLayer(nullptr, {}); }},
      {"res-tls server is not available in this build", [] { return BuildRestlsLayer(nullptr, {}); }},
      {"jls server is not available in this build", [] { return BuildJLSLayer(nullptr, {}); }},
  };
  for (const auto& c : cases) {
    auto r = c.build();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  // NewListener is pure virtual, so the stub needs a body to be constructible; the test itself
  // never wraps a listener with it.
  struct Seen final : Layer {
    common::net::ListenerPtr NewListener(common::net::ListenerPtr inner) override { return inner; }
  };
  std::string dest;
  // The builder writes into a local through a reference, so it must not stay installed after this
  // test returns.
  SetJLSLayer([&](TunnelPtr, const config::JLSConfig& s) -> Result<LayerPtr> {
    dest = s.Dest;
    return LayerPtr(std::make_shared<Seen>());
  });
  config::JLSConfig section;
  section.Dest = "example.com:443";
  auto r = BuildJLSLayer(nullptr, section);
  // Removed before the first assertion, because a failing ASSERT returns at once and would leave
  // the table holding a function that refers to the dead local.
  SetJLSLayer(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(dest, "example.com:443");
  // With the entry emptied, the build has to fail again as it did before the installation.
  EXPECT_FALSE(BuildJLSLayer(nullptr, section));
}

// A handshake that throws closes its connection and logs the layer's panic line; the
// listener goes on accepting; a layer without a panic line (JLS) logs nothing.
TEST(ServerLayers, AThrowingHandshakeIsLoggedAndClosed) {
  // Subscribed before any handshake runs, so the panic line cannot be logged ahead of the
  // subscription. One subscription serves both rounds.
  auto logs = *log::Subscribe();
  for (const char* layer : {"shadowtls", ""}) {
    auto tcp = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(tcp);
    // Port 0 lets the system choose, and the chosen port must be read now: the listener is moved
    // into the wrapper below.
    const uint16_t port = (*tcp)->Addr().Port();
    int calls = 0;
    auto l = NewLayerListener(
        common::net::NewTCPListener(std::move(*tcp)),
        [&calls](Context, ConnPtr conn) -> awaitable<Result<ConnPtr>> {
          // The first client's handshake throws and the second one's passes its connection
          // through, which shows the listener survives the failure.
          if (++calls == 1) throw std::runtime_error("handshake blew up");
          co_return conn;
        },
        layer);
    EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      // The accept that starts the handshakes waits for the second client.
      Channel<bool> accepted(1);
      // The listener and the channel pointer are passed as parameters rather than captured:
      // parameters are copied into the coroutine's own frame, while captures live in the lambda
      // object, which is gone as soon as this statement ends.
      Spawn([](common::net::ListenerPtr l, Channel<bool>* out) -> awaitable<void> {
        auto c = co_await l->Accept();
        (void)out->TrySend(c.has_value());
      }(l, &accepted));
      auto first = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      // Inside a coroutine the checks are EXPECT followed by co_return, since the ASSERT macros
      // use a plain return that a coroutine may not contain.
      EXPECT_TRUE(first);
      if (!first) co_return;
      std::array<uint8_t, 1> b{};
      // The client sends nothing and is sent nothing, so this read can end only when the server
      // closes the connection; a connection left open would keep it waiting until RunFor's limit.
      auto r = co_await (*first)->Read(b);
      EXPECT_FALSE(r) << "the connection of a throwing handshake stayed open";
      auto second = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      EXPECT_TRUE(second);
      // Waiting here also keeps the channel alive until the spawned task has sent into it, because
      // the channel is a local of this coroutine.
      auto got = co_await accepted.Receive();
      EXPECT_TRUE(got && *got);
    }));
    (void)l->Close();
    int lines = 0;
    // Drains what was logged in this round, so the round without a layer name starts from an empty
    // queue and does not count the earlier line.
    while (auto e = logs->TryReceive()) {
      // Only the beginning is compared, since a stack trace follows the first line and differs
      // from run to run.
      if (e->Payload.rfind("shadowtls server panic: handshake blew up\n", 0) == 0) lines++;
    }
    EXPECT_EQ(lines, *layer ? 1 : 0) << layer;
  }
  log::UnSubscribe(logs);
}

TEST(ServerFrame, DefaultAdditions) {
  auto d = DefaultAdditions({}, "DEFAULT-TROJAN");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].kind, inbound::Addition::Kind::InName);
  EXPECT_EQ(d[0].text, "DEFAULT-TROJAN");
  EXPECT_EQ(d[1].kind, inbound::Addition::Kind::SpecialRules);
  EXPECT_EQ(d[1].text, "");
  // A list that was given is kept as it is: neither default is appended, so the size stays 1.
  auto given = DefaultAdditions({inbound::WithInName("mine")}, "DEFAULT-TROJAN");
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].text, "mine");
}

// ---- carriers ----

std::span<const uint8_t> AsSpan(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A protocol that echoes every byte of the stream its carrier hands on.
class EchoServer final : public Server {
 public:
  // The tunnel may be null because HandleConn answers by itself and never asks for it.
  EchoServer() : Server(nullptr, {}, "") {}
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions) override {
    handled++;
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      // The end of the stream and a read error both end the loop. Exactly the n bytes read are
      // written back, not the whole buffer.
      auto n = co_await conn->Read(buf);
      if (!n) break;
      if (!co_await conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)conn->Close();
  }
  // Counts the streams handed to the protocol, so tests can tell a request refused by a carrier
  // from one that passed it. It is read after RunFor has returned.
  int handled = 0;
};

// Takes the settings by value and overrides the address, so callers fill in just what they test.
// The server is made by make_shared because its tasks hold it through a shared pointer. It runs
// without a protection check, and a null result means Open failed, so callers test it before use.
std::shared_ptr<EchoServer> OpenEcho(Settings s) {
  s.Listen = "127.0.0.1:0";
  auto srv = std::make_shared<EchoServer>();
  auto r = srv->Open(inbound::ListenConfig(), s, nullptr);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? srv : nullptr;
}

awaitable<ConnPtr> DialEcho(const EchoServer& srv) {
  // The address asked for had port 0; AddrList gives the one really bound.
  auto c = co_await DialTCP({}, *AddrPort::Parse(srv.AddrList().at(0)));
  EXPECT_TRUE(c);
  co_return c ? ConnPtr(*c) : nullptr;
}

// Everything until the peer ends or the time runs out.
awaitable<std::string> ReadRest(Conn& c, size_t upTo = SIZE_MAX) {
  std::string out;
  uint8_t b[4096];
  (void)c.SetReadDeadline(SteadyClock::now() + std::chrono::seconds(10));
  // The deadline set above is a fixed point in time, so ten seconds cover all reads together. Each
  // read asks for no more than is still missing, so bytes beyond upTo stay unread; when time runs
  // out the shorter text is returned and the caller's comparison fails.
  while (out.size() < upTo) {
    auto n = co_await c.Read(std::span(b, std::min(sizeof b, upTo - out.size())));
    if (!n) break;
    out.append(reinterpret_cast<const char*>(b), *n);
  }
  co_return out;
}

// Everything up to and with the first occurrence of end.
awaitable<std::string> ReadThrough(Conn& c, std::string_view end) {
  std::string out;
  // One byte at a time, so nothing behind the end mark is consumed. The keep-alive test depends on
  // this, as it goes on using the same connection.
  uint8_t b[1];
  (void)c.SetReadDeadline(SteadyClock::now() + std::chrono::seconds(10));
  while (!out.ends_with(end)) {
    auto n = co_await c.Read(b);
    if (!n) break;
    out.push_back(static_cast<char>(b[0]));
  }
  co_return out;
}

// Compares names exactly, so callers pass them in lower case, as HTTP/2 carries them. The first
// match wins, and a missing header gives an empty text.
std::string HeaderOf(const transport::http2::Stream& st, std::string_view name) {
  for (const auto& h : st.Headers()) {
    if (h.name == name) return h.value;
  }
  return {};
}

TEST(ServerCarriers, VersionsAndALPNByCarrier) {
  struct Case {
    std::string ws, grpc;
    std::vector<std::string> alpn;
  };
  // Each carrier adds its own protocol, and with both on "h2" stands before "http/1.1"; the
  // comparison includes that order.
  const Case cases[] = {
      {"", "", {}},
      {"/ws", "", {"http/1.1"}},
      {"", "abc", {"h2"}},
      {"/ws", "abc", {"h2", "http/1.1"}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.WsPath = c.ws;
    s.GrpcServiceName = c.grpc;
    auto srv = OpenEcho(s);
    ASSERT_TRUE(srv);
    EXPECT_EQ(srv->ALPN(), c.alpn) << c.ws << " " << c.grpc;
    (void)srv->Close();
  }
  // A path the route cannot take fails the start, naming it.
  Settings bad;
  bad.Listen = "127.0.0.1:0";
  bad.WsPath = "ws";
  // Opened directly, since OpenEcho would record the expected failure as a test failure.
  auto srv = std::make_shared<EchoServer>();
  auto r = srv->Open(inbound::ListenConfig(), bad, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ws-path \"ws\" must begin with \"/\"");
  EXPECT_TRUE(srv->AddrList().empty());
}

// Which requests the gRPC carrier takes as tunnels. A tunnel is answered 200 at once with
// the gRPC head, and a message written into it comes back as the same message, checked
// against bytes written by hand: 00, the length 6 (0A, the varint 4, "ping"), the field.
TEST(ServerCarriers, GrpcPathsMethodsAndTypes) {
  struct Case {
    std::string service;
    std::string method, path, type;
    bool tunnel;
  };
  // A service name without a leading slash is served on "/" + name + "/Tun", while one that begins
  // with a slash is the whole path, so "/x" takes "/x" and not "/x/Tun". The path must match
  // exactly, including case and a trailing slash, though a query is ignored. The type may carry a
  // suffix, as in "application/grpc+proto".
  const Case cases[] = {
      {"abc", "POST", "/abc/Tun", "application/grpc", true},
      {"abc", "POST", "/abc/Tun", "application/grpc+proto", true},
      {"abc", "POST", "/abc/Tun?x=1", "application/grpc", true},
      {"abc", "GET", "/abc/Tun", "application/grpc", false},
      {"abc", "PUT", "/abc/Tun", "application/grpc", false},
      {"abc", "POST", "/abc/Tun", "text/plain", false},
      {"abc", "POST", "/abc/Tun", "", false},
      {"abc", "POST", "/abc/Tun/", "application/grpc", false},
      {"abc", "POST", "/abc", "application/grpc", false},
      {"abc", "POST", "/ABC/Tun", "application/grpc", false},
      {"/x", "POST", "/x", "application/grpc", true},
      {"/x", "POST", "/x/Tun", "application/grpc", false},
  };
  // The length is given because the text begins with a zero byte, at which a conversion from a
  // plain literal would stop: 1 flag byte, 4 length bytes, 2 field bytes and 4 of "ping" make 11.
  const std::string ping = std::string("\x00\x00\x00\x00\x06\x0A\x04ping", 11);
  for (const auto& c : cases) {
    Settings s;
    s.GrpcServiceName = c.service;
    auto srv = OpenEcho(s);
    ASSERT_TRUE(srv);
    const std::string what = c.service + " " + c.method + " " + c.path + " " + c.type;
    EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      auto raw = co_await DialEcho(*srv);
      if (!raw) co_return;
      // HTTP/2 starts directly on the TCP connection, with no TLS and so no ALPN; the server has
      // to recognise the version by itself.
      auto cc = transport::http2::ClientConn::New(raw, {});
      EXPECT_TRUE(cc);
      if (!cc) co_return;
      transport::http2::Request req{.method = c.method, .scheme = "http", .authority = "x", .path = c.path};
      // An empty type in the table means the header is left out, not sent empty.
      if (!c.type.empty()) req.headers.push_back({"content-type", c.type});
      req.headers.push_back({"te", "trailers"});
      // Announces a body, which keeps the request side open after the headers; without it there
      // would be no way to write the message into the tunnel.
      req.body = true;
      auto st = (*cc)->Open(req);
      EXPECT_TRUE(st);
      if (!st) co_return;
      // The head comes before any body byte was sent.
      EXPECT_TRUE(co_await (*st)->WaitHeaders()) << what;
      if (c.tunnel) {
        EXPECT_EQ((*st)->Status(), 200) << what;
        EXPECT_EQ(HeaderOf(**st, "content-type"), "application/grpc") << what;
        EXPECT_EQ(HeaderOf(**st, "te"), "trailers") << what;
        EXPECT_TRUE(co_await (*st)->Write(AsSpan(ping)));
        std::string back;
        uint8_t b[64];
        // The echo may arrive in several pieces, and the stream does not end by itself, so the
        // loop stops at the expected size.
        while (back.size() < ping.size()) {
          auto n = co_await (*st)->Read(b);
          if (!n) break;
          back.append(reinterpret_cast<const char*>(b), *n);
        }
        EXPECT_EQ(back, ping) << what;
      } else {
        EXPECT_EQ((*st)->Status(), 404) << what;
        (void)(*st)->CloseWrite();
        std::string body;
        uint8_t b[64];
        for (;;) {
          auto n = co_await (*st)->Read(b);
          if (!n) break;
          body.append(reinterpret_cast<const char*>(b), *n);
        }
        EXPECT_EQ(body, kNotFoundBody) << what;
      }
      (*cc)->Close();
    })) << what;
    EXPECT_EQ(srv->handled, c.tunnel ? 1 : 0) << what;
    (void)srv->Close();
  }
}

// Our gRPC client over TLS (ALPN "h2") through the carrier: several streams of one
// connection, each 1 MiB echoed in order; the WebSocket route beside it on the same port.
TEST(ServerCarriers, GunClientAndWebsocketOverTLS) {
  FramePKI pki;
  Settings s;
  s.WsPath = "/ws";
  s.GrpcServiceName = "abc";
  s.TLS = {pki.leaf.cert_pem, pki.leaf.key_pem, "", "", ""};
  auto srv = OpenEcho(s);
  ASSERT_TRUE(srv);
  const AddrPort at = *AddrPort::Parse(srv->AddrList().at(0));
  auto tls = std::make_shared<transport::vmess::TLSConfig>();
  tls->Host = "localhost";
  // The client is not given the root that signed the leaf, so verification would fail.
  tls->SkipCertVerify = true;
  // The ALPN offer selects the HTTP version on the shared port: "h2" here for the gRPC client,
  // "http/1.1" further down for the WebSocket one.
  tls->NextProtos = std::vector<std::string>{"h2"};
  // The network and address the transport asks for are ignored; every dial goes to the test
  // server, whose address is copied into the function.
  transport::gun::DialFunc dial = [at](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
    auto c = co_await DialTCP(ctx, at);
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
  transport::gun::Config cfg;
  cfg.ServiceName = "abc";
  cfg.Host = "localhost";
  auto transport = transport::gun::NewTransport(dial, tls, cfg);
  int same = 0;
  EXPECT_TRUE(RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
    for (int i = 0; i < 3; i++) {
      auto conn = co_await transport->Dial();
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      std::string sent(1 << 20, '\0');
      // The pattern repeats every 256 bytes and is shifted by the stream's number: stream 0 begins
      // 0, 7, 14 and stream 1 begins 1, 8, 15. Bytes of one stream turning up in another would
      // therefore make the comparison fail.
      for (size_t k = 0; k < sent.size(); k++) sent[k] = static_cast<char>(k * 7 + i);
      // Writing runs in its own task because the server echoes while it reads: with nobody reading
      // the answers, the flow-control windows could fill in both directions and stop both sides.
      Spawn([](ConnPtr c, std::string data) -> awaitable<void> {
        // 1 MiB is 52 pieces of 20000 bytes and a last one of 8576, which substr shortens by
        // itself. The pieces do not line up with the server's 32 KiB buffer.
        for (size_t off = 0; off < data.size(); off += 20000) {
          if (!co_await c->Write(AsSpan(std::string_view(data).substr(off, 20000)))) co_return;
        }
      }(*conn, sent));
      std::string got = co_await ReadRest(**conn, sent.size());
      if (got == sent) same++;
      (void)(*conn)->Close();
    }
    // The WebSocket route on the same port, over TLS with "http/1.1".
    auto raw = co_await DialTCP({}, at);
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    transport::vmess::TLSConfig wsTLS;
    wsTLS.Host = "localhost";
    wsTLS.SkipCertVerify = true;
    wsTLS.NextProtos = std::vector<std::string>{"http/1.1"};
    auto tc = co_await transport::vmess::StreamTLSConn(Context(), *raw, wsTLS);
    EXPECT_TRUE(tc) << (tc ? "" : tc.error().Message());
    if (!tc) co_return;
    transport::vmess::WebsocketConfig ws;
    ws.Host = "localhost";
    ws.Path = "/ws";
    auto wc = co_await transport::vmess::StreamWebsocketConn(Context(), *tc, ws);
    EXPECT_TRUE(wc) << (wc ? "" : wc.error().Message());
    if (!wc) co_return;
    (void)co_await (*wc)->Write(AsSpan("over websocket"));
    EXPECT_EQ(co_await ReadRest(**wc, 14), "over websocket");
    (void)(*wc)->Close();
  }));
  EXPECT_EQ(same, 3);
  // Three gRPC streams and one WebSocket connection: each stream counts as a connection of its own
  // for the protocol, even where streams share a TCP connection.
  EXPECT_EQ(srv->handled, 4);
  (void)transport->Close();
  (void)srv->Close();
}

// One HTTP/1.1 connection serves a 404 and then the upgrade; an upgrade asked over HTTP/2
// (the gRPC carrier's version, which has no Upgrade header) cannot take the connection and
// is answered 500 with why.
TEST(ServerCarriers, WebsocketRouteKeepsAliveAndAnswersFailures) {
  Settings s;
  s.WsPath = "/ws";
  s.GrpcServiceName = "abc";
  auto srv = OpenEcho(s);
  ASSERT_TRUE(srv);
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto c = co_await DialEcho(*srv);
    if (!c) co_return;
    (void)co_await c->Write(AsSpan("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string first = co_await ReadThrough(*c, kNotFoundBody);
    EXPECT_EQ(first.substr(0, 22), "HTTP/1.1 404 Not Found") << first;
    EXPECT_NE(first.find("\r\n\r\n404 page not found\n"), std::string::npos) << first;
    // The same connection, now upgraded; the first frame rides behind the request.
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
        std::string("\x81\x82\x00\x00\x00\x00hi", 8);
    (void)co_await c->Write(AsSpan(upgrade));
    // The 101 head is 129 bytes: 34 for the status line, 20 for the Upgrade line, 21 for the
    // Connection line, 52 for the accept line and 2 for the blank line. The other 4 are the echoed
    // frame. An added response header would shift the cut and break the last check.
    std::string second = co_await ReadRest(*c, 129 + 4);
    EXPECT_EQ(second.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n") << second;
    EXPECT_NE(second.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << second;
    // The text frame comes back as a binary one, because the protocol sees a byte stream and not
    // message types. 82 marks a final binary frame and 02 its length; frames from a server carry
    // no mask.
    EXPECT_EQ(second.substr(second.size() - 4), std::string("\x82\x02hi", 4)) << second;
    (void)c->Close();

    auto raw = co_await DialEcho(*srv);
    if (!raw) co_return;
    auto cc = transport::http2::ClientConn::New(raw, {});
    EXPECT_TRUE(cc);
    if (!cc) co_return;
    // HTTP/2 is accepted because the gRPC carrier is on, but this path belongs to the WebSocket
    // route, so the request reaches the upgrade and fails there.
    auto st = (*cc)->Open({.method = "GET",
                           .scheme = "http",
                           .authority = "x",
                           .path = "/ws",
                           .headers = {{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await (*st)->WaitHeaders());
    EXPECT_EQ((*st)->Status(), 500);
    std::string body;
    uint8_t b[256];
    for (;;) {
      auto n = co_await (*st)->Read(b);
      if (!n) break;
      body.append(reinterpret_cast<const char*>(b), *n);
    }
    EXPECT_EQ(body, "flush response: http2: connection cannot be taken over");
    (*cc)->Close();
  }));
  // Only the successful upgrade got as far as HandleConn; the 404 and the failed HTTP/2 upgrade
  // were answered before it.
  EXPECT_EQ(srv->handled, 1);
  (void)srv->Close();
}

}  // namespace
}  // namespace engine::listener::frame

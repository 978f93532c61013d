// The Trojan adapter: construction rules and texts, the settings each carrier gets, and
// dials through every layer against a server half written here (standard TLS server, the
// WebSocket server side, the Shadowsocks AEAD layer, header parse, echo of bytes and frames).

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/vmess/websocket.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace trojan = transport::trojan;
namespace vmess = transport::vmess;
namespace stdtls = component::tls::stdtls;
namespace s5 = transport::socks5;
namespace idl = zup::interop::dialer;

// 32 bytes, unpadded URL-safe Base64: any 32 bytes are an X25519 public key.
constexpr const char* kTrojanRealityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Takes the same path as a config entry: YAML, option decoding, then NewTrojan. An error from any
// of the three stages comes back unchanged, so a test can compare its text without knowing which
// stage refused.
Result<std::shared_ptr<Trojan>> TrojanFromYAML(const std::string& text) {
  auto v = common::structure::LoadYAML(text);
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<TrojanOption>(*v);
  if (!o) return o.error();
  return NewTrojan(std::move(*o));
}

TEST(TrojanAdapter, ConstructionErrors) {
  // The map is left open on purpose; each case appends its keys and the loop adds the closing
  // brace.
  const std::string base = "{name: t, server: proxy.example, port: 443, password: pw";
  struct Case {
    std::string extra;
    std::string err;  // empty: accepted
  };
  // The exclusivity text names modes in a fixed order, whatever the order of the keys: shadow-tls,
  // jls, restls in the entry is reported as ShadowTLS, Restls, JLS. That case also gives Restls no
  // password, which shows the conflict is reported ahead of a missing one.
  const Case cases[] = {
      {"", ""},
      {", jls-opts: {username: u, password: ''}", "jls: password is required"},
      {", jls-opts: {username: '', password: p}", "jls: username is required"},
      {", restls-opts: {password: p, version-hint: tls13}, reality-opts: {public-key: " + std::string(kTrojanRealityKey) + "}",
       "security modes are mutually exclusive: Restls, REALITY"},
      {", shadow-tls-opts: {password: p}, reality-opts: {public-key: " + std::string(kTrojanRealityKey) + "}",
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {", shadow-tls-opts: {password: p}, jls-opts: {username: u, password: p}, restls-opts: {version-hint: tls12}",
       "security modes are mutually exclusive: ShadowTLS, Restls, JLS"},
      {", reality-opts: {public-key: short}", "invalid REALITY public key"},
      {", restls-opts: {password: p, version-hint: tls11}", "restls: unknown version hint \"tls11\", want tls12 or tls13"},
      {", ss-opts: {enabled: true}", "empty password"},
      {", ss-opts: {enabled: true, method: rot13, password: p}", "cipher not supported"},
      {", ss-opts: {enabled: false, method: rot13}", ""},
      {", ech-opts: {enable: true, config: '%%%'}", "base64 decode ech config string failed"},
  };
  // Expectations inside the loop do not abort it, so one wrong case still lets the rest run; the
  // extra text in each message tells them apart.
  for (const auto& c : cases) {
    auto t = TrojanFromYAML(base + c.extra + "}");
    if (c.err.empty()) {
      EXPECT_TRUE(t) << c.extra << ": " << (t ? "" : t.error().Message());
    } else {
      EXPECT_FALSE(t) << c.extra;
      if (!t) {
        // Only the start is compared, which leaves room for detail after it, such as the decoder's
        // own reason behind the ech config text.
        EXPECT_TRUE(t.error().Message().starts_with(c.err)) << c.extra << ": " << t.error().Message();
      }
    }
  }
}

// An empty sni names the server for every carrier; the key is the password's.
TEST(TrojanAdapter, SettingsPerCarrier) {
  // No sni, alpn or network is given, so the checks below show the defaults: the server name as
  // sni, both protocols offered, and no gRPC client.
  auto tcp = TrojanFromYAML("{name: t, server: proxy.example, port: 443, password: pw, udp: true}");
  ASSERT_TRUE(tcp) << tcp.error().Message();
  const auto& a = **tcp;
  EXPECT_EQ(a.Type(), AdapterType::Trojan);
  EXPECT_EQ(a.Addr(), "proxy.example:443");
  EXPECT_TRUE(a.SupportUDP());
  EXPECT_TRUE(a.SupportUOT());
  EXPECT_EQ(a.HexPassword(), trojan::Key("pw"));
  EXPECT_EQ(a.Option().SNI, "proxy.example");
  auto tls = a.TCPTLSConfig();
  EXPECT_EQ(tls.Host, "proxy.example");
  EXPECT_EQ(tls.NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_FALSE(a.GunClient());

  // The path carries the early data size: '/p?ed=2048' has to come out as path /p with a limit of
  // 2048. The port becomes text for the WebSocket, and the header key x-test is looked up in its
  // canonical form X-Test.
  auto ws = TrojanFromYAML(
      "{name: t, server: proxy.example, port: 8443, password: pw, network: ws, ws-opts: {path: '/p?ed=2048', "
      "headers: {x-test: a}}, reality-opts: {public-key: " + std::string(kTrojanRealityKey) + "}}");
  ASSERT_TRUE(ws) << ws.error().Message();
  auto wcfg = (*ws)->WebsocketSettings();
  ASSERT_TRUE(wcfg) << wcfg.error().Message();
  EXPECT_EQ(wcfg->Host, "proxy.example");
  EXPECT_EQ(wcfg->Port, "8443");
  EXPECT_EQ(wcfg->Path, "/p");
  EXPECT_EQ(wcfg->MaxEarlyData, 2048);
  EXPECT_EQ(wcfg->Headers["X-Test"], std::vector<std::string>{"a"});
  // REALITY has no effect under "ws": the WebSocket runs its own TLS.
  ASSERT_TRUE(wcfg->TLS && wcfg->TLSConfig);
  EXPECT_EQ(wcfg->TLSConfig->server_name, "proxy.example");
  EXPECT_EQ(wcfg->TLSConfig->next_protos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(wcfg->TLSConfig->min_version, stdtls::VersionTLS12);

  // alpn is set to http/1.1 here to show that it does not reach this carrier: gRPC runs on HTTP/2,
  // so its TLS must still offer h2 alone.
  auto grpc = TrojanFromYAML(
      "{name: t, server: proxy.example, port: 443, password: pw, network: grpc, alpn: [http/1.1], "
      "grpc-opts: {grpc-service-name: svc, grpc-user-agent: ua, ping-interval: 7}}");
  ASSERT_TRUE(grpc) << grpc.error().Message();
  ASSERT_TRUE((*grpc)->GunClient());
  EXPECT_EQ((*grpc)->GunConfig().Host, "proxy.example");
  EXPECT_EQ((*grpc)->GunConfig().ServiceName, "svc");
  EXPECT_EQ((*grpc)->GunConfig().UserAgent, "ua");
  EXPECT_EQ((*grpc)->GunConfig().PingInterval, 7);
  EXPECT_EQ((*grpc)->GunTLSConfig()->Host, "proxy.example");
  EXPECT_EQ((*grpc)->GunTLSConfig()->NextProtos, std::vector<std::string>{"h2"});
  // Closing has to succeed even though this adapter never dialled.
  EXPECT_TRUE((*grpc)->Close());

  // An alpn key wins, even an empty list; "h2" and "http" are TCP.
  struct AlpnCase {
    std::string extra;
    std::vector<std::string> tcp, ws;
  };
  // The first two rows differ only in the key being present: absent gives each carrier its
  // defaults, while [] offers no protocol at all.
  const AlpnCase alpn[] = {
      {"", {"h2", "http/1.1"}, {"http/1.1"}},
      {", alpn: []", {}, {}},
      {", alpn: [x-1, x-2]", {"x-1", "x-2"}, {"x-1", "x-2"}},
  };
  for (const auto& c : alpn) {
    // Three alpn rows by four networks make twelve adapters. The ws ones are checked through the
    // WebSocket's own TLS config, the other three networks through the TCP carrier's.
    for (std::string net : {"tcp", "h2", "http", "ws"}) {
      auto t = TrojanFromYAML("{name: t, server: proxy.example, port: 443, password: pw, network: " + net + c.extra + "}");
      ASSERT_TRUE(t) << net << c.extra;
      if (net == "ws") {
        auto w = (*t)->WebsocketSettings();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->TLSConfig->next_protos, c.ws) << c.extra;
      } else {
        EXPECT_EQ((*t)->TCPTLSConfig().NextProtos, c.tcp) << net << c.extra;
      }
    }
  }

  // An IPv6 server needs brackets once the port is joined, so ::1 becomes [::1]:443. The explicit
  // sni replaces the server name in TLS but leaves the dial address alone.
  auto sni = TrojanFromYAML("{name: t, server: '::1', port: 443, password: pw, sni: front.example}");
  ASSERT_TRUE(sni);
  EXPECT_EQ((*sni)->Addr(), "[::1]:443");
  EXPECT_EQ((*sni)->TCPTLSConfig().Host, "front.example");
}

// What the server half saw of one connection.
struct TrojanSeen {
  // err stays empty when the request header was read to its end; otherwise it names the stage that
  // failed, such as "tls: " or "addr: " with the cause.
  std::string sni, alpn, err;
  std::string key;
  int command = 0;
  std::string dest;
};

// Has to mirror the layers the adapter under test is configured with; a null ss means no
// Shadowsocks layer.
struct TrojanHalfOptions {
  bool ws = false;
  transport::shadowsocks::core::CipherPtr ss;
};

// A Trojan server half on a free loopback port: TLS, optionally the WebSocket upgrade and the
// Shadowsocks layer, the header, then an echo of the stream (command 1) or of each frame
// (command 3, back to the frame's address).
class TrojanHalf {
 public:
  // Listening starts here but accepting does not, so Port() can go into the adapter's config
  // before Start is called.
  explicit TrojanHalf(TrojanHalfOptions o) : opts_(std::move(o)) {
    idl::LeafSpec leaf;
    // The certificate only names trojan.test; the dialling tests set skip-cert-verify, so no root
    // has to be shared with the adapter.
    leaf.dns = {"trojan.test"};
    auto cert = idl::MakeCert(leaf, nullptr);
    auto pair = stdtls::X509KeyPair(cert.cert_pem, cert.key_pem);
    EXPECT_TRUE(pair);
    auto shared = std::make_shared<const stdtls::KeyPair>(*pair);
    auto cfg = std::make_shared<stdtls::Config>();
    // Both protocols are accepted so that the negotiated one reflects the client's offer: h2 for
    // the default list, http/1.1 when that is all it offers, and empty when it offers none.
    cfg->next_protos = {"h2", "http/1.1"};
    auto seen_sni = sni_;
    // The callback only serves to observe the server name; the certificate is the same for every
    // name. It captures the shared slot rather than this. One slot serves the whole half, so the
    // name is reliable only while handshakes do not overlap, as with the single connection each
    // test makes.
    cfg->get_certificate = [shared, seen_sni](const stdtls::ClientHelloInfo& h) -> Result<std::shared_ptr<const stdtls::KeyPair>> {
      *seen_sni = h.server_name;
      return shared;
    };
    tls_ = cfg;
    // Port 0 lets the system pick a free port, so tests do not collide on a fixed one.
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(l);
    listener_ = std::shared_ptr<TCPListener>(std::move(*l));
  }
  uint16_t Port() const { return listener_->Addr().Port(); }
  // The coroutine receives copies and shared pointers, never this, so a task still running does
  // not depend on the TrojanHalf object. The tests call it inside RunFor, where the spawned loop
  // gets to run.
  void Start() { Spawn(AcceptLoop(listener_, tls_, opts_, seen_, sni_)); }
  // Closing the listener makes the pending Accept fail, which ends the loop. Connections already
  // being served are not touched.
  void Stop() { (void)listener_->Close(); }
  const std::vector<TrojanSeen>& Seen() const { return *seen_; }

 private:
  using SeenList = std::shared_ptr<std::vector<TrojanSeen>>;
  static awaitable<void> AcceptLoop(std::shared_ptr<TCPListener> l, std::shared_ptr<const stdtls::Config> tls,
                                    TrojanHalfOptions opts, SeenList seen, std::shared_ptr<std::string> sni) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Each connection gets its own task, so a long echo does not hold up the next accept.
      Spawn(Serve(*c, tls, opts, seen, sni));
    }
  }
  static awaitable<void> Serve(ConnPtr raw, std::shared_ptr<const stdtls::Config> tls, TrojanHalfOptions opts,
                               SeenList seen, std::shared_ptr<std::string> sni) {
    seen->push_back({});
    // An index, not a reference: another connection's push_back during a suspension may reallocate
    // the vector and leave a reference dangling.
    const size_t me = seen->size() - 1;
    // Records the stage that failed and closes the raw stream, so the client sees an end instead
    // of waiting for an answer.
    auto fail = [&](std::string what) {
      (*seen)[me].err = std::move(what);
      (void)raw->Close();
    };
    auto t = co_await stdtls::ServerTLS(Context(), raw, tls);
    if (!t) co_return fail("tls: " + t.error().Message());
    (*seen)[me].sni = *sni;
    (*seen)[me].alpn = (*t)->State().negotiated_protocol;
    // c is rebound at each layer. The order of TLS, WebSocket, Shadowsocks has to match the order
    // in which the adapter wraps its stream, or the header would not be readable.
    ConnPtr c = *t;
    if (opts.ws) {
      auto ex = co_await vmess::Http1Exchange::Read(c);
      if (!ex) co_return fail("ws: " + ex.error().Message());
      auto w = co_await vmess::StreamUpgradedWebsocketConn(**ex, **ex);
      if (!w) co_return fail("ws: " + w.error().Message());
      c = *w;
    }
    if (opts.ss) c = opts.ss->StreamConn(c);
    // The fixed front of the request: 56 key characters, two bytes for CRLF, then the command at
    // index 58, 59 bytes in all. ReadFull is needed because a single read may return less.
    uint8_t head[59];
    if (auto r = co_await ReadFull(*c, head); !r) co_return fail("head: " + r.error().Message());
    (*seen)[me].key.assign(head, head + 56);
    (*seen)[me].command = head[58];
    // The address has a variable length, so it is parsed from the stream into a buffer sized for
    // the longest form, and only then is the closing CRLF read.
    uint8_t abuf[s5::kMaxAddrLen];
    auto a = co_await s5::ReadAddr(*c, abuf);
    if (!a) co_return fail("addr: " + a.error().Message());
    (*seen)[me].dest = s5::AddrString(*a);
    uint8_t crlf[2];
    // The CRLF has to be consumed here, otherwise it would be echoed as payload or taken for the
    // start of a UDP frame.
    if (auto r = co_await ReadFull(*c, crlf); !r || crlf[0] != '\r' || crlf[1] != '\n') co_return fail("crlf");
    // Larger than the 8192-byte frames PacketFlow produces, so a whole frame fits in one ReadFrom.
    std::vector<uint8_t> buf(16384);
    if (head[58] == trojan::kCommandUDP) {
      auto pc = trojan::NewPacketConn(c);
      for (;;) {
        auto d = co_await pc->ReadFrom(buf);
        if (!d) break;
        // Answers to the address the frame carried, not the one in the request header, so the
        // client can tell the two apart.
        if (!co_await pc->WriteTo(std::span<const uint8_t>(buf.data(), d->n), d->addr)) break;
      }
    } else {
      // Echoes whatever each read returned; chunk borders may differ from the client's writes,
      // which is why TrojanEcho collects by total length.
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        if (!co_await c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
    }
    (void)c->Close();
  }

  TrojanHalfOptions opts_;
  std::shared_ptr<const stdtls::Config> tls_;
  std::shared_ptr<TCPListener> listener_;
  // Held by shared pointers so that the serving tasks and the test look at the same records.
  SeenList seen_ = std::make_shared<std::vector<TrojanSeen>>();
  std::shared_ptr<std::string> sni_ = std::make_shared<std::string>();
};

// Returns the echoed bytes, or a text starting with "write: " or "read: " on failure, so one
// comparison with the payload covers both and prints the cause. The payload is taken by value and
// so stays in the coroutine's frame across suspensions.
awaitable<std::string> TrojanEcho(ConnPtr c, std::string payload) {
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  if (!w) co_return "write: " + w.error().Message();
  std::string got;
  std::vector<uint8_t> buf(16384);
  // A stream has no message borders: the 100000-byte payload cannot fit the 16384-byte buffer, so
  // reads are added up until the full length is back.
  while (got.size() < payload.size()) {
    auto n = co_await c->Read(buf);
    if (!n) co_return "read: " + n.error().Message();
    got.append(buf.begin(), buf.begin() + *n);
  }
  co_return got;
}

// Only a host name is set, no address, so the header must carry the name itself and the server
// half reads echo.example:80.
MetadataPtr TrojanTCPMeta() {
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = "echo.example";
  m->DstPort = 80;
  return m;
}

TEST(TrojanAdapter, DialsThroughLayers) {
  const std::string reality = ", reality-opts: {public-key: " + std::string(kTrojanRealityKey) + "}";
  struct Case {
    std::string extra;
    bool ws = false;
    std::string ss_method;  // the server half's Shadowsocks method; empty: none
    std::string want_alpn;
    std::string want_err;  // a part of the dial error; empty: the dial succeeds
  };
  // REALITY appears twice: under ws it is ignored and the dial succeeds, on the TCP carrier
  // without a client fingerprint it is refused. The first ss-opts case names no method while the
  // server half uses AES-128-GCM, so a successful echo proves the default. Cases with an error
  // leave ws and want_alpn at values nobody checks.
  const Case cases[] = {
      {"", false, "", "h2", ""},
      {", network: tcp, alpn: []", false, "", "", ""},
      {", network: h2", false, "", "h2", ""},
      {", network: http, alpn: [http/1.1]", false, "", "http/1.1", ""},
      {", network: ws, ws-opts: {path: /t}", true, "", "http/1.1", ""},
      {", network: ws" + reality, true, "", "http/1.1", ""},
      {reality, false, "", "", std::string(vmess::kRealityNeedsProfile)},
      // The disguises reach the TLS layer's dispatch (their layers are not in this build).
      {", network: ws, shadow-tls-opts: {password: p}", false, "", "", "shadow-tls is not available in this build"},
      {", jls-opts: {username: u, password: p}", false, "", "", "jls is not available in this build"},
      {", restls-opts: {password: p, version-hint: tls13}", false, "", "", "restls is not available in this build"},
      {", ss-opts: {enabled: true, password: sspw}", false, "AES-128-GCM", "h2", ""},
      {", ss-opts: {enabled: true, method: chacha20-ietf-poly1305, password: sspw}", false, "chacha20-ietf-poly1305", "h2", ""},
      {", network: ws, ss-opts: {enabled: true, method: aes-256-gcm, password: sspw}", true, "aes-256-gcm", "http/1.1", ""},
  };
  for (const auto& c : cases) {
    TrojanHalfOptions ho{c.ws, nullptr};
    if (!c.ss_method.empty()) {
      // The server half builds its cipher independently from the same password; a different method
      // or password on either side would fail at the header.
      auto ss = transport::shadowsocks::core::PickCipher(c.ss_method, {}, "sspw");
      ASSERT_TRUE(ss) << c.ss_method;
      ho.ss = *ss;
    }
    TrojanHalf half(ho);
    auto t = TrojanFromYAML("{name: t, server: 127.0.0.1, port: " + std::to_string(half.Port()) +
                            ", password: secret, sni: trojan.test, skip-cert-verify: true" + c.extra + "}");
    ASSERT_TRUE(t) << c.extra << ": " << t.error().Message();
    auto adapter = *t;
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      // Started before the dial, since the handshake needs the server half to answer.
      half.Start();
      auto conn = co_await adapter->DialContext(Context(), TrojanTCPMeta());
      if (!c.want_err.empty()) {
        EXPECT_FALSE(conn) << c.extra;
        if (!conn) {
          const std::string msg = conn.error().Message();
          // The failure carries the dialled address in front, then the cause somewhere after it,
          // so the prefix and the cause are checked separately.
          EXPECT_TRUE(msg.starts_with("127.0.0.1:" + std::to_string(half.Port()) + " connect error: ")) << msg;
          EXPECT_NE(msg.find(c.want_err), std::string::npos) << msg;
        }
        half.Stop();
        co_return;
      }
      EXPECT_TRUE(conn) << c.extra << ": " << (conn ? "" : conn.error().Message());
      if (conn) {
        // The connection's chain must hold the adapter's configured name, t.
        EXPECT_EQ((*conn)->Chains(), constant::Chain{"t"});
        std::string big(100000, 'x');
        // The pattern repeats every 23 bytes, which does not divide a buffer size such as 16384:
        // offset 0 holds 'a' but offset 16384 holds 'i' (16384 mod 23 is 8). A lost or swapped
        // block therefore changes the text.
        for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 23);
        // Two echoes on one connection: the short one shows that nothing of the header leaks into
        // the payload, the long one that the layers stay in step over many records.
        EXPECT_EQ(co_await TrojanEcho(*conn, "hello"), "hello") << c.extra;
        EXPECT_EQ(co_await TrojanEcho(*conn, big), big) << c.extra;
        (void)(*conn)->Close();
      }
      half.Stop();
    })) << c.extra;
    // A refused dial may leave no record, or one with a handshake error, so the server's view is
    // checked only after a success.
    if (!c.want_err.empty()) continue;
    // Exactly one record means that a dial opens one connection, with no spare or repeated
    // attempt.
    ASSERT_EQ(half.Seen().size(), 1u) << c.extra;
    const auto& s = half.Seen()[0];
    EXPECT_EQ(s.err, "") << c.extra;
    EXPECT_EQ(s.sni, "trojan.test") << c.extra;
    EXPECT_EQ(s.alpn, c.want_alpn) << c.extra;
    auto key = trojan::Key("secret");
    EXPECT_EQ(s.key, std::string(key.begin(), key.end())) << c.extra;
    EXPECT_EQ(s.command, trojan::kCommandTCP) << c.extra;
    EXPECT_EQ(s.dest, "echo.example:80") << c.extra;
  }
}

// A UDP flow: command 3 with the destination in the header, then frames both ways; a
// datagram above the frame limit arrives in two frames.
TEST(TrojanAdapter, PacketFlow) {
  // Runs once over plain TLS and once over WebSocket; the frames must come through the same way on
  // both.
  for (bool ws : {false, true}) {
    TrojanHalf half({ws, nullptr});
    auto t = TrojanFromYAML("{name: t, server: 127.0.0.1, port: " + std::to_string(half.Port()) +
                            ", password: secret, sni: trojan.test, skip-cert-verify: true, udp: true" +
                            (ws ? ", network: ws" : "") + "}");
    ASSERT_TRUE(t);
    auto adapter = *t;
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      half.Start();
      auto m = std::make_shared<Metadata>();
      m->NetWork = constant::NetWork::UDP;
      // An address literal, so the UDP resolve before the dial does not depend on a name lookup.
      m->DstIP = IP::V4(192, 0, 2, 1);
      m->DstPort = 53;
      auto pc = co_await adapter->ListenPacketContext(Context(), m);
      EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
      if (!pc) co_return;
      const NetAddr to("udp", AddrPort(IP::V4(192, 0, 2, 9), 5353));
      const std::vector<uint8_t> small = {1, 2, 3};
      EXPECT_TRUE(co_await (*pc)->WriteTo(small, to));
      // Reads through the wait reader, where data is a view that lasts until release is called.
      // The bytes are compared first and released after, before the next read.
      auto p = co_await (*pc)->WaitReadFrom();
      EXPECT_TRUE(p);
      if (p) {
        EXPECT_EQ(std::vector<uint8_t>(p->data.begin(), p->data.end()), small);
        EXPECT_EQ(p->addr.String(), to.String());
        EXPECT_TRUE(bool(p->release));
        if (p->release) p->release();
      }
      // 9000 bytes exceed the 8192-byte frame limit, so WriteTo sends 8192 and then 808. The
      // server half echoes frame by frame and each ReadFrom returns one frame, so the datagram is
      // not joined again.
      std::vector<uint8_t> big(9000, 7);
      EXPECT_TRUE(co_await (*pc)->WriteTo(big, to));
      std::vector<uint8_t> buf(16384);
      auto d1 = co_await (*pc)->ReadFrom(buf);
      auto d2 = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(d1 && d1->n == 8192u);
      EXPECT_TRUE(d2 && d2->n == 808u);
      (void)(*pc)->Close();
      half.Stop();
    })) << ws;
    ASSERT_EQ(half.Seen().size(), 1u);
    EXPECT_EQ(half.Seen()[0].err, "");
    EXPECT_EQ(half.Seen()[0].command, trojan::kCommandUDP);
    // Still the address from metadata, although no datagram was sent there.
    EXPECT_EQ(half.Seen()[0].dest, "192.0.2.1:53");
  }
}

// The header write is bound to the dial's context: a stream that never takes the header is
// closed when the context ends, and the context's error stands for the write's. Over the gRPC
// carrier no layer sits between the stream and the header, so a pipe plays the stream.
TEST(TrojanAdapter, HeaderWriteEndsWithContext) {
  // Calls StreamConnContext directly, so nothing connects to port 443.
  auto t = TrojanFromYAML("{name: t, server: 127.0.0.1, port: 443, password: pw, network: grpc}");
  ASSERT_TRUE(t);
  auto adapter = *t;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto [ours, theirs] = common::net::deadline::Pipe();  // nobody reads theirs
    // 200 ms ends the header write well inside RunFor's 10 s limit; without the guard the write
    // would hang until that limit and fail the test.
    auto [ctx, cancel] = WithTimeout(Context(), 200ms);
    auto r = co_await adapter->StreamConnContext(ctx, ours, *TrojanTCPMeta());
    EXPECT_FALSE(r);
    if (!r) {
      // The closed pipe alone would give a different error; a timeout here shows that the
      // context's error replaced the write's.
      EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
    }
    // The guard closed the stream: the other end sees its end.
    std::vector<uint8_t> buf(16);
    auto n = co_await theirs->Read(buf);
    EXPECT_FALSE(n);
    cancel();
  }));
  EXPECT_TRUE(adapter->Close());
}

// A refused carrier keeps its cause under the adapter's text.
TEST(TrojanAdapter, ConnectErrorKeepsCause) {
  // Binding and closing a listener yields a port that was just free, so a connection to it is
  // refused at once rather than timing out.
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  const uint16_t port = (*l)->Addr().Port();
  (void)(*l)->Close();
  // Drops the listener object too, so nothing in this test still holds the port when the dial
  // starts.
  l->reset();
  auto t = TrojanFromYAML("{name: t, server: 127.0.0.1, port: " + std::to_string(port) + ", password: pw}");
  ASSERT_TRUE(t);
  auto adapter = *t;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto c = co_await adapter->DialContext(Context(), TrojanTCPMeta());
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(c.error().Message().starts_with("127.0.0.1:" + std::to_string(port) + " connect error: "))
          << c.error().Message();
      // The code must remain readable through the added text, so callers can tell a refused
      // connection from other failures without parsing the message.
      EXPECT_TRUE(IsCode(c.error(), std::errc::connection_refused)) << c.error().Message();
    }
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound

// The plug-ins of the Shadowsocks outbound: the WebSocket plug-ins' blocks, the carrier they
// build and the bytes that reach a WebSocket server through them; the kcptun block and the
// streams and UDP it carries through a KCP tunnel server.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/kcptun/kcptun.h"
#include "core/engine/transport/mux/smux.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/transport/uot/uot.h"
#include "core/engine/transport/v2ray-plugin/mux.h"
#include "core/engine/transport/vmess/websocket.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::structure::Map;
namespace vm = transport::vmess;
using Bytes = std::vector<uint8_t>;

// Builds the options the tests start from. Cipher "none" leaves the Shadowsocks bytes readable on
// the wire, so tests can compare them literally. The default port 8388 is the one in the expected
// error texts; tests that open a connection pass the port of their own listener instead.
ShadowSocksOption PluginOpt(std::string plugin, Map opts, uint16_t port = 8388) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = "none";
  o.Plugin = std::move(plugin);
  o.PluginOpts = std::move(opts);
  return o;
}

// Builds an adapter from each block without dialling anything. A refused block is judged by the
// start of its error text, an accepted one by the carrier spec and the WebSocket settings the
// adapter derived from it.
TEST(ShadowSocksPlugin, V2rayPluginBlocks) {
  struct Case {
    std::string name;
    Map opts;
    std::string err;  // empty: accepted
    bool mux = true;
    bool tls = false;
    std::string wsHost = "bing.com";
    std::string serverName;    // with tls
    std::string fingerprint;   // taken over only with tls
  };
  // A row that stops early keeps the member defaults above: mux on, tls off, host "bing.com". "mux
  // off as a number" therefore changes just mux, and it expects the number 0 to be read as false.
  // Host "bing.com" is what the adapter must fill in when the block names none.
  const Case cases[] = {
      {"no mode", Map{}, "ss 127.0.0.1:8388 obfs mode error: "},
      {"wrong mode", {{"mode", "quic"}}, "ss 127.0.0.1:8388 obfs mode error: quic"},
      {"mux by default", {{"mode", "websocket"}}, ""},
      {"mux off as a number", {{"mode", "websocket"}, {"mux", 0}}, "", false},
      {"bad flag", {{"mode", "websocket"}, {"tls", common::structure::List{1}}},
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: 'tls' expected type 'bool'"},
      {"tls keys dropped without tls", {{"mode", "websocket"}, {"host", "h.test"}, {"fingerprint", "ab"}}, "", true, false,
       "h.test"},
      {"tls server name is the host", {{"mode", "websocket"}, {"host", "h.test"}, {"tls", true}, {"skip-cert-verify", true}},
       "", true, true, "h.test", "h.test"},
      {"tls server name from a host header in any case",
       {{"mode", "websocket"}, {"host", "h.test"}, {"tls", 1}, {"skip-cert-verify", true},
        {"headers", Map{{"hOsT", "front.test"}}}},
       "", true, true, "h.test", "front.test"},
      {"bad ech list", {{"mode", "websocket"}, {"tls", true}, {"ech-opts", Map{{"enable", true}, {"config", "!!"}}}},
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: "},
      {"ech ignored without tls", {{"mode", "websocket"}, {"ech-opts", Map{{"enable", true}, {"config", "!!"}}}}, ""},
  };
  for (const auto& c : cases) {
    auto a = NewShadowSocks(PluginOpt("v2ray-plugin", c.opts));
    if (!c.err.empty()) {
      // The text is compared as a prefix because the ECH rows leave the parser's own words after
      // the colon open. The short-circuit matters: error() is read here only when the result holds
      // no adapter.
      EXPECT_TRUE(!a && a.error().Message().starts_with(c.err)) << c.name << ": " << (a ? "accepted" : a.error().Message());
      continue;
    }
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    EXPECT_EQ((*a)->ObfsMode(), "websocket") << c.name;
    const auto& w = (*a)->Websocket();
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(w->mux, c.mux) << c.name;
    const auto& spec = w->chain.Spec();
    EXPECT_EQ(spec.network, CarrierNetwork::kWebsocket) << c.name;
    EXPECT_EQ(spec.tls.on, c.tls) << c.name;
    // This holds for each accepted row, including the one that passes "ab" without tls: TLS keys
    // of a block with tls off must not reach the carrier spec.
    EXPECT_TRUE(spec.tls.fingerprint.empty()) << c.name;
    auto ws = w->chain.WebsocketSettings();
    ASSERT_TRUE(ws) << c.name;
    EXPECT_EQ(ws->Host, c.wsHost) << c.name;
    EXPECT_EQ(ws->TLS, c.tls) << c.name;
    if (c.tls) {
      ASSERT_TRUE(ws->TLSConfig) << c.name;
      // The TLS server name and the WebSocket host can differ. With host "h.test" and a header
      // "hOsT: front.test", ws->Host stays "h.test" while the server name becomes "front.test";
      // without such a header both are "h.test".
      EXPECT_EQ(ws->TLSConfig->server_name, c.serverName) << c.name;
      // The upgrade is an HTTP/1.1 request, so that must be the one protocol offered in ALPN; a
      // server that picked h2 could not answer it.
      EXPECT_EQ(ws->TLSConfig->next_protos, std::vector<std::string>{"http/1.1"}) << c.name;
    }
  }
}

// Splits what the server read into the framing's data, checking every frame's head.
std::string Unframe(const Bytes& in, bool* ok) {
  *ok = false;
  // On a malformed or cut-off frame the data gathered so far is returned with ok still false, so
  // callers have to check ok as well as the text. Empty input counts as well formed and gives an
  // empty string.
  std::string out;
  size_t p = 0;
  while (p < in.size()) {
    // Two length bytes, four metadata bytes and two data-length bytes make the 8-byte head.
    // Checking for it first also keeps the later "in.size() - p - 8" from wrapping below zero.
    if (in.size() - p < 8) return out;
    const size_t meta = size_t(in[p]) << 8 | in[p + 1];
    // Only plain data frames pass, with exactly 4 bytes of metadata reading 00 00 02 01. The
    // longer opening frame would fail here, which is why the caller cuts it off beforehand.
    if (meta != 4 || in[p + 2] != 0 || in[p + 3] != 0 || in[p + 4] != 2 || in[p + 5] != 1) return out;
    const size_t n = size_t(in[p + 6]) << 8 | in[p + 7];
    if (in.size() - p - 8 < n) return out;
    out.append(in.begin() + long(p + 8), in.begin() + long(p + 8 + n));
    // Steps over the head and its data. For 00 04 00 00 02 01 00 05 "hello", n is 5 and p moves
    // from 0 to 13, the start of the next frame.
    p += 8 + n;
  }
  *ok = true;
  return out;
}

// Through each WebSocket form to the carrier's own server side, cipher "none": the server
// sees the upgrade request and then the framing (or the bare stream), and its answer, behind
// a keep-alive frame with data, comes back.
TEST(ShadowSocksPlugin, V2rayPluginThroughWebsocketServer) {
  struct Case {
    std::string name;
    Map extra;
    bool mux;
    bool httpUpgrade;
  };
  // Each row's extra keys are laid over a common block. The two flags say what the server should
  // then meet: framed or bare data, and an upgrade request without or with a WebSocket key.
  const Case cases[] = {
      {"websocket mux", {}, true, false},
      {"websocket bare", {{"mux", false}}, false, false},
      {"http upgrade mux", {{"v2ray-http-upgrade", true}}, true, true},
      {"http upgrade fast open", {{"v2ray-http-upgrade", true}, {"v2ray-http-upgrade-fast-open", 1}, {"mux", 0}},
       false, true},
  };
  // The target as a SOCKS-style address: type 3 for a domain, length 0x0b = 11, the name, then
  // port 0x0050 = 80, 15 bytes in all. The name is a separate literal because "\x0be" would be
  // read as one longer hex escape, and the port needs its explicit length 2 because it starts with
  // a NUL.
  const std::string addr = std::string("\x03\x0b") + "example.com" + std::string("\x00\x50", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system choose a free port, which is read back from the listener for the
    // adapter's options, so runs cannot collide on a fixed one.
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    std::shared_ptr<TCPListener> ln = std::move(*l);
    Map opts{{"mode", "websocket"}, {"host", "h.test"}, {"path", "/ws"}, {"headers", Map{{"x-test", "1"}}}};
    for (const auto& [k, v] : c.extra) opts.Set(k, v);
    auto a = NewShadowSocks(PluginOpt("v2ray-plugin", opts, ln->Addr().Port()));
    ASSERT_TRUE(a) << a.error().Message();
    std::string target, host, xtest, upgradeKey;
    Bytes got;
    std::string back;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // The server half takes its inputs and output pointers as parameters, not captures. The
      // closure is a temporary that is gone after this statement, while parameters live in the
      // coroutine's own frame. The pointers lead to locals declared outside RunFor.
      Spawn([](std::shared_ptr<TCPListener> ln, bool mux, size_t want, std::string* target, std::string* host,
               std::string* xtest, std::string* key, Bytes* got) -> awaitable<void> {
        auto raw = co_await ln->Accept();
        if (!raw) co_return;
        // The upgrade request is read by hand, so that its target and headers can be recorded
        // before the connection is turned into a stream.
        auto ex = co_await vm::Http1Exchange::Read(*raw);
        EXPECT_TRUE(ex);
        if (!ex) co_return;
        *target = (*ex)->Request().target;
        *host = vm::HeaderGet((*ex)->RequestHeader(), "Host");
        *xtest = vm::HeaderGet((*ex)->RequestHeader(), "X-Test");
        *key = vm::HeaderGet((*ex)->RequestHeader(), "Sec-WebSocket-Key");
        auto s = co_await vm::StreamUpgradedWebsocketConn(**ex, **ex);
        EXPECT_TRUE(s);
        if (!s) co_return;
        Bytes buf(4096);
        // Reads may return any part of the stream, so the loop runs until the expected count is
        // there. With mux that is 14 for the opening frame, 8 + 15 for the address and 8 + 5 for
        // "hello", 50 bytes; bare it is 15 + 5 = 20. The count assumes address and payload come in
        // separate frames.
        while (got->size() < want) {
          auto n = co_await (*s)->Read(buf);
          if (!n) break;
          got->insert(got->end(), buf.begin(), buf.begin() + long(*n));
        }
        Bytes answer;
        // The first frame carries "ka" and must be dropped by the client, the second carries the
        // real answer. If the client passed on the first one's data, its 4-byte read would give
        // "kapo" instead of "pong".
        if (mux) answer = {0x00, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 'k', 'a', 0x00, 0x04, 0x00, 0x00, 0x02, 0x01,
                           0x00, 0x04, 'p', 'o', 'n', 'g'};
        else answer = {'p', 'o', 'n', 'g'};
        (void)co_await (*s)->Write(answer);
        // One more read parks the server until the client closes or sends again. Returning
        // straight after the write would drop the connection while the answer may still be on its
        // way.
        Bytes rest(16);
        (void)co_await (*s)->Read(rest);
      }(ln, c.mux, c.mux ? 14 + 8 + addr.size() + 8 + 5 : addr.size() + 5, &target, &host, &xtest, &upgradeKey, &got));
      auto m = std::make_shared<Metadata>();
      m->Host = "example.com";
      m->DstPort = 80;
      auto conn = co_await (*a)->DialContext({}, m);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
      EXPECT_TRUE(co_await (*conn)->Write(hello));
      Bytes pong(4);
      // The answer may arrive in pieces, so this waits for all 4 bytes. Success also shows the
      // server got its full count, since it answers only after its read loop ends.
      EXPECT_TRUE(co_await ReadFull(**conn, pong));
      back.assign(pong.begin(), pong.end());
      (void)(*conn)->Close();
    }));
    EXPECT_EQ(target, "/ws");
    EXPECT_EQ(host, "h.test");
    EXPECT_EQ(xtest, "1");
    // The key header separates the two upgrade forms: a WebSocket handshake has to send
    // Sec-WebSocket-Key, the plain HTTP upgrade goes without it.
    EXPECT_EQ(upgradeKey.empty(), c.httpUpgrade);
    EXPECT_EQ(back, "pong");
    if (c.mux) {
      // The frame that must come before the data: 2 length bytes giving 0x0C = 12, then 12 bytes
      // of metadata, 14 in all and no data part. It is compared byte for byte, so a change in how
      // the client opens its stream shows up here.
      const Bytes open = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};
      ASSERT_GE(got.size(), open.size());
      EXPECT_TRUE(std::equal(open.begin(), open.end(), got.begin()));
      bool ok = false;
      // What follows the opening frame has to split cleanly into data frames. Their joined content
      // must equal what the bare form sends, so the framing neither adds to nor loses from the
      // Shadowsocks stream.
      EXPECT_EQ(Unframe(Bytes(got.begin() + long(open.size()), got.end()), &ok), addr + "hello");
      EXPECT_TRUE(ok);
    } else {
      EXPECT_EQ(std::string(got.begin(), got.end()), addr + "hello");
    }
    (void)ln->Close();
  }
}

// gost-plugin: the Shadowsocks stream is the one stream of an smux session inside the
// WebSocket (mux on by default), or the WebSocket itself; its block has no HTTP-upgrade.
TEST(ShadowSocksPlugin, GostPluginThroughWebsocketServer) {
  const std::string addr = std::string("\x03\x0b") + "example.com" + std::string("\x00\x50", 2);
  for (bool mux : {true, false}) {
    SCOPED_TRACE(mux ? "smux" : "bare");
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    std::shared_ptr<TCPListener> ln = std::move(*l);
    Map opts{{"mode", "websocket"}, {"host", "g.test"}, {"path", "/gost"}, {"v2ray-http-upgrade", true}};
    // The key is set only to switch mux off. The other pass leaves it out and so tests that mux is
    // on by default.
    if (!mux) opts.Set("mux", false);
    auto a = NewShadowSocks(PluginOpt("gost-plugin", opts, ln->Addr().Port()));
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->Websocket()->mux, mux);
    std::string key;
    Bytes got;
    std::string back;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Spawn([](std::shared_ptr<TCPListener> ln, bool mux, size_t want, std::string* key, Bytes* got) -> awaitable<void> {
        auto raw = co_await ln->Accept();
        if (!raw) co_return;
        auto ex = co_await vm::Http1Exchange::Read(*raw);
        if (!ex) co_return;
        *key = vm::HeaderGet((*ex)->RequestHeader(), "Sec-WebSocket-Key");
        auto ws = co_await vm::StreamUpgradedWebsocketConn(**ex, **ex);
        if (!ws) co_return;
        // The stream the Shadowsocks bytes are read from: the WebSocket itself, or with mux the
        // smux stream accepted inside it. The code after this point is the same for both.
        Result<ConnPtr> s = *ws;
        transport::mux::SessionPtr session;
        if (mux) {
          transport::mux::SessionOptions so;
          // The adapter is the client of the smux session, so this end must take the server role
          // for the stream it opens to be accepted here.
          so.client = false;
          session = transport::mux::NewSmuxSession(*ws, so);
          s = co_await session->Accept();
          if (!s) co_return;
        }
        Bytes buf(4096);
        // The count is 15 + 5 = 20 bytes in both forms, because the smux session takes its own
        // framing off before the stream is read.
        while (got->size() < want) {
          auto n = co_await (*s)->Read(buf);
          if (!n) break;
          got->insert(got->end(), buf.begin(), buf.begin() + long(*n));
        }
        const uint8_t pong[] = {'p', 'o', 'n', 'g'};
        (void)co_await (*s)->Write(pong);
        Bytes rest(16);
        (void)co_await (*s)->Read(rest);
        // Closed only after the last read has returned; closing earlier would end the stream while
        // the client may still be waiting for its answer.
        if (session) session->Close();
      }(ln, mux, addr.size() + 5, &key, &got));
      auto m = std::make_shared<Metadata>();
      m->Host = "example.com";
      m->DstPort = 80;
      auto conn = co_await (*a)->DialContext({}, m);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
      EXPECT_TRUE(co_await (*conn)->Write(hello));
      Bytes pong(4);
      EXPECT_TRUE(co_await ReadFull(**conn, pong));
      back.assign(pong.begin(), pong.end());
      (void)(*conn)->Close();
    }));
    EXPECT_FALSE(key.empty());  // a WebSocket upgrade, the HTTP-upgrade key ignored
    EXPECT_EQ(std::string(got.begin(), got.end()), addr + "hello");
    EXPECT_EQ(back, "pong");
    (void)ln->Close();
  }
}

// gost-plugin's block: the same checks as v2ray-plugin's, with its own error text.
TEST(ShadowSocksPlugin, GostPluginBlocks) {
  struct Case {
    std::string name;
    Map opts;
    std::string err;  // empty: accepted
    bool mux = true;
  };
  // Even an empty list given for a flag is refused as the wrong type, whereas the number 0 is
  // accepted as false. No row opens a connection, so the default port is enough.
  const Case cases[] = {
      {"no mode", Map{}, "ss 127.0.0.1:8388 obfs mode error: "},
      {"mux by default", {{"mode", "websocket"}}, ""},
      {"mux off as a number", {{"mode", "websocket"}, {"mux", 0}}, "", false},
      {"bad flag", {{"mode", "websocket"}, {"mux", common::structure::List{}}},
       "ss 127.0.0.1:8388 initialize gost-plugin error: 'mux' expected type 'bool'"},
      {"bad ech list with tls", {{"mode", "websocket"}, {"tls", true}, {"ech-opts", Map{{"enable", true}, {"config", "!!"}}}},
       "ss 127.0.0.1:8388 initialize gost-plugin error: "},
  };
  for (const auto& c : cases) {
    auto a = NewShadowSocks(PluginOpt("gost-plugin", c.opts));
    if (!c.err.empty()) {
      EXPECT_TRUE(!a && a.error().Message().starts_with(c.err)) << c.name << ": " << (a ? "accepted" : a.error().Message());
      continue;
    }
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    EXPECT_EQ((*a)->ObfsMode(), "websocket") << c.name;
    ASSERT_TRUE((*a)->Websocket()) << c.name;
    // Both plug-ins report the mode "websocket". This flag is what tells them apart when the layer
    // above the WebSocket is chosen.
    EXPECT_TRUE((*a)->Websocket()->gost) << c.name;
    EXPECT_EQ((*a)->Websocket()->mux, c.mux) << c.name;
  }
}

// Every write to the server as it went, one entry per write.
class WriteLog final : public common::buf::WrapperConn<engine::Conn> {
 public:
  // The log is shared with its owner, not held by the connection alone, so it can still be read
  // once the connection has been closed or released.
  WriteLog(ConnPtr c, std::shared_ptr<std::vector<Bytes>> writes) : WrapperConn(std::move(c)), writes_(std::move(writes)) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // The bytes are copied before the write is passed on, since the span belongs to the caller. An
    // entry is made even if the write below then fails.
    writes_->emplace_back(b.begin(), b.end());
    return c_->Write(b);
  }
  // Says that a writer may not go past this wrapper to the connection beneath it, which would
  // leave its writes out of the log.
  bool WriterReplaceable() const override { return false; }

 private:
  std::shared_ptr<std::vector<Bytes>> writes_;
};

// Set as the adapter's dialer, it opens real TCP connections and wraps each in a WriteLog. All of
// them append to the one shared log, so a test using it should dial once if it wants the entries
// of a single connection.
class LoggingDialer final : public constant::Dialer {
 public:
  std::shared_ptr<std::vector<Bytes>> writes = std::make_shared<std::vector<Bytes>>();
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string, std::string address) override {
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return NewError("not an ip:port: " + address);
    auto c = co_await DialTCP(ctx, *ap);
    if (!c) co_return c.error();
    co_return std::make_shared<WriteLog>(*c, writes);
  }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    co_return NewError("no udp here");
  }
};

// When the Shadowsocks header leaves: with no plug-in at once, by itself; after the shadow-tls
// camouflage (version 1: a TLS 1.2 handshake with the site, then the stream in the clear) not
// before the first payload, and then in the same write. Cipher "none" puts the header on the
// wire as it is.
TEST(ShadowSocksPlugin, HeaderHeldUntilThePayloadAfterShadowTLS) {
  // A throwaway key pair for the camouflage site. It chains to no known root, which is why the
  // client block turns certificate checks off.
  auto kp = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(kp);
  auto siteCfg = std::make_shared<component::tls::stdtls::Config>();
  siteCfg->certificates.push_back(*component::tls::stdtls::X509KeyPair(kp->cert_pem, kp->key_pem));
  const std::string addr = std::string("\x03\x0b") + "example.com" + std::string("\x01\xbb", 2);
  for (bool shadowTLS : {false, true}) {
    SCOPED_TRACE(shadowTLS ? "shadow-tls v1" : "no plug-in");
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    std::shared_ptr<TCPListener> ln = std::move(*l);
    auto o = PluginOpt(shadowTLS ? "shadow-tls" : "", shadowTLS ? Map{{"version", 1}, {"host", "site.test"},
                                                                       {"skip-cert-verify", true}, {"password", "pw"}}
                                                                  : Map{},
                       ln->Addr().Port());
    auto dialer = std::make_shared<LoggingDialer>();
    // The dialer has to be in the options before NewShadowSocks receives them, so that the
    // adapter's connection to the server goes through the log.
    o.basic.DialerForAPI = dialer;
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Message();
    std::vector<Bytes> byDial, byPayload;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Spawn([](std::shared_ptr<TCPListener> ln, bool tls, std::shared_ptr<component::tls::stdtls::Config> cfg)
                -> awaitable<void> {
        auto raw = co_await ln->Accept();
        if (!raw) co_return;
        // A reference of its own to the TCP connection, used to close it at the end. The TLS
        // object made below lives only inside its block.
        ConnPtr keep = *raw;
        if (tls) {
          auto t = co_await component::tls::stdtls::ServerTLS({}, *raw, cfg);
          EXPECT_TRUE(t) << (t ? "" : t.error().Message());
        }
        Bytes b(4096);
        // After the version 1 handshake the stream goes on in the clear, so both cases read the
        // raw connection. Draining it until it fails keeps the client's writes from stalling.
        while (co_await (*raw)->Read(b)) {
        }
        (void)keep->Close();
      }(ln, shadowTLS, siteCfg));
      auto m = std::make_shared<Metadata>();
      m->Host = "example.com";
      // Both a name and an address are set. The expected header holds the name, so this also
      // checks that the name wins over the IP.
      m->DstIP = IP::V4(192, 0, 2, 1);
      m->DstPort = 443;
      auto conn = co_await (*a)->DialContext({}, m);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      // A snapshot of the log between dial and first write. Entries up to this size belong to the
      // dial, later ones to the payload; taking it after the write would hide when the header
      // left.
      byDial = *dialer->writes;
      const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
      EXPECT_TRUE(co_await (*conn)->Write(hello));
      byPayload.assign(dialer->writes->begin() + long(byDial.size()), dialer->writes->end());
      (void)(*conn)->Close();
    }));
    (void)ln->Close();
    ASSERT_FALSE(byDial.empty() && !shadowTLS);
    if (!shadowTLS) {
      // Without a plug-in the header is one write of 15 bytes made during the dial, and the
      // payload then follows as a write of its own.
      EXPECT_EQ(byDial, std::vector<Bytes>{Bytes(addr.begin(), addr.end())});
      EXPECT_EQ(byPayload, std::vector<Bytes>{Bytes({'h', 'e', 'l', 'l', 'o'})});
      continue;
    }
    // Only TLS records went out while dialling: the handshake's last is its Finished.
    ASSERT_FALSE(byDial.empty());
    for (const auto& w : byDial) {
      ASSERT_FALSE(w.empty());
      // TLS record types run from 0x14 to 0x17. A Shadowsocks header sent too early would begin
      // with 0x03, the domain address type, and fail here.
      EXPECT_TRUE(w[0] >= 0x14 && w[0] <= 0x17) << "a write that is no TLS record, first byte " << int(w[0]);
    }
    const std::string whole = addr + "hello";
    // Exactly one entry of 15 + 5 = 20 bytes is expected. Header and payload sent as two writes
    // would give two entries and fail, even though the bytes are the same.
    EXPECT_EQ(byPayload, std::vector<Bytes>{Bytes(whole.begin(), whole.end())});
  }
}

// After the jls camouflage the header is held as well: the server's first read of the proven
// stream (one TLS record) holds the header and the first payload together.
TEST(ShadowSocksPlugin, HeaderHeldUntilThePayloadAfterJLS) {
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  std::shared_ptr<TCPListener> ln = std::move(*l);
  // The server configuration takes a dial function for the site. This one refuses each call, so
  // the test depends on no outside host.
  transport::jls::DialFunc nowhere = [](Context, std::string, std::string) -> awaitable<Result<ConnPtr>> {
    co_return NewError("no site here");
  };
  // The user name and password here must match those in the client's plug-in block below, or the
  // server would not accept the handshake.
  auto cfg = transport::jls::NewServerConfig("site.test", "site.test:443", {{"user", "secret"}}, 0, nowhere, std::nullopt);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto a = NewShadowSocks(PluginOpt("jls", {{"host", "site.test"}, {"username", "user"}, {"password", "secret"}},
                                    ln->Addr().Port()));
  ASSERT_TRUE(a) << a.error().Message();
  // Shared by the server coroutine and the test body. The optional tells "nothing read yet" from
  // an empty read, and the polling loop below waits on that.
  auto first = std::make_shared<std::optional<Bytes>>();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Spawn([](std::shared_ptr<TCPListener> ln, transport::jls::ServerConfigPtr cfg,
             std::shared_ptr<std::optional<Bytes>> first) -> awaitable<void> {
      auto raw = co_await ln->Accept();
      if (!raw) co_return;
      auto s = co_await transport::jls::Server({}, *raw, cfg);
      EXPECT_TRUE(s) << (s ? "" : s.error().Message());
      if (!s) co_return;
      Bytes b(4096);
      auto n = co_await (*s)->Read(b);
      // Only the first read is kept, since the question is what arrives together. Later reads just
      // drain the stream until the client closes.
      if (n) *first = Bytes(b.begin(), b.begin() + long(*n));
      while (co_await (*s)->Read(b)) {
      }
      (void)(*s)->Close();
    }(ln, *cfg, first));
    auto m = std::make_shared<Metadata>();
    m->Host = "example.com";
    m->DstPort = 443;
    auto conn = co_await (*a)->DialContext({}, m);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (!conn) co_return;
    // Time for a header sent at once to arrive in a record of its own.
    co_await SleepFor(50ms);
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_TRUE(co_await (*conn)->Write(hello));
    // A finished write does not mean the server has read it, so the client waits before closing,
    // at most 1000 x 5 ms = 5 s. That stays within the 10 s given to RunFor.
    for (int i = 0; i < 1000 && !first->has_value(); ++i) co_await SleepFor(5ms);
    (void)(*conn)->Close();
  }));
  (void)ln->Close();
  const std::string whole = std::string("\x03\x0b") + "example.com" + std::string("\x01\xbb", 2) + "hello";
  // Stops the test here if the server read nothing, because the next line dereferences the
  // optional.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, Bytes(whole.begin(), whole.end()));
}

// Checks how the block turns into the tunnel client's settings and which blocks are refused.
// Nothing is dialled: accepted rows are read back from the client's own configuration.
TEST(ShadowSocksPlugin, KcptunBlocks) {
  using common::structure::List;
  // Every key once, numbers as text (the block is weakly typed) and a flag as a number, each
  // with a value of its own; a mode outside the presets keeps the given nodelay, interval,
  // resend and nc.
  const Map all{{"key", "k1"},          {"crypt", "salsa20"},  {"mode", "manual"},  {"conn", "2"},
                {"autoexpire", "900"},  {"scavengettl", "30"}, {"mtu", "1200"},     {"ratelimit", "7"},
                {"sndwnd", "64"},       {"rcvwnd", "256"},     {"datashard", "5"},  {"parityshard", "2"},
                {"dscp", "46"},         {"nocomp", true},      {"acknodelay", 1}, {"nodelay", "1"},
                {"interval", "15"},     {"resend", "3"},       {"nc", "1"},         {"sockbuf", "1048576"},
                {"smuxver", "2"},       {"smuxbuf", "2097152"}, {"framesize", "4096"}, {"streambuf", "524288"},
                {"keepalive", "20"}};
  struct Case {
    std::string name;
    Map opts;
    bool uot;
    int uotVersion;
    std::string err;  // empty: accepted
  };
  // The order of the checks shows in the rows: "list for a number" has no key either, yet the type
  // error is expected, so decoding comes before the key check. The version row has a valid block,
  // so its error comes from the version alone.
  const Case cases[] = {
      {"only a key", {{"key", "k0"}}, false, 0, ""},
      {"every key", all, false, 0, ""},
      {"udp-over-tcp version 2 kept", {{"key", "k0"}}, true, 2, ""},
      // No tunnel under the built-in key, which anyone knows.
      {"no key", Map{}, false, 0, "ss 127.0.0.1:8388 initialize kcptun-plugin error: key is required"},
      {"empty key", {{"key", ""}, {"crypt", "aes"}}, false, 0,
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: key is required"},
      {"list for a number", {{"mtu", List{1}}}, false, 0,
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: 'mtu' expected type 'int', got unconvertible type "
       "'[]interface {}'"},
      {"text for a flag", {{"nocomp", "maybe"}}, false, 0, "ss 127.0.0.1:8388 initialize kcptun-plugin error: "},
      {"list for a text", {{"crypt", List{}}}, false, 0,
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: 'crypt' expected type 'string', got unconvertible type "
       "'[]interface {}'"},
      {"bad udp-over-tcp version", {{"key", "k0"}}, false, 3, "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = PluginOpt("kcptun", c.opts);
    o.UDPOverTCP = c.uot;
    o.UDPOverTCPVersion = c.uotVersion;
    auto a = NewShadowSocks(o);
    if (!c.err.empty()) {
      EXPECT_TRUE(!a && a.error().Message().starts_with(c.err)) << (a ? "accepted" : a.error().Message());
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->ObfsMode(), "kcptun");
    // UDP always travels inside a tunnel stream.
    EXPECT_TRUE((*a)->SupportUOT());
    EXPECT_TRUE((*a)->Option().UDPOverTCP);
    // Version 0 stands for "not given" and becomes 1, a given 2 stays 2, and 3 is refused above.
    // UDP-over-TCP is on in the resulting options even where the row left it off.
    EXPECT_EQ((*a)->Option().UDPOverTCPVersion, c.uotVersion == 0 ? 1 : c.uotVersion);
    ASSERT_TRUE((*a)->Kcptun());
    const auto& k = (*a)->Kcptun()->config();
    // Blocks with a single key have only the key "k0", so the other settings must be the defaults.
    // The row with all the keys goes on to the full comparison below.
    if (c.opts.size() == 1) {
      // The tunnel client's defaults, with the "fast" preset.
      EXPECT_EQ(k.Key, "k0");
      EXPECT_EQ(k.Crypt, "aes");
      EXPECT_EQ(k.Mode, "fast");
      EXPECT_EQ(k.Conn, 1);
      EXPECT_EQ(k.MTU, 1350);
      EXPECT_EQ(k.Interval, 30);
      EXPECT_FALSE(k.NoComp);
      EXPECT_EQ(k.SmuxVer, 1);
      continue;
    }
    // The numbers are listed in the same order as in "want", and the two lists must be changed
    // together. Since almost every value is different, two settings swapped in decoding show up as
    // a mismatch.
    const std::vector<int64_t> got = {k.Conn,         k.AutoExpire, k.ScavengeTTL, k.MTU,     k.RateLimit,
                                      k.SndWnd,       k.RcvWnd,     k.DataShard,   k.ParityShard, k.DSCP,
                                      k.NoDelay,      k.Interval,   k.Resend,      k.NoCongestion, k.SockBuf,
                                      k.SmuxVer,      k.SmuxBuf,    k.FrameSize,   k.StreamBuf, k.KeepAlive};
    const std::vector<int64_t> want = {2, 900, 30, 1200, 7, 64, 256, 5, 2, 46, 1, 15, 3, 1, 1048576,
                                       2, 2097152, 4096, 524288, 20};
    EXPECT_EQ(got, want);
    EXPECT_EQ(k.Key, "k1");
    EXPECT_EQ(k.Crypt, "salsa20");
    EXPECT_EQ(k.Mode, "manual");
    EXPECT_TRUE(k.NoComp);
    EXPECT_TRUE(k.AckNodelay);
  }
}

// A Shadowsocks server half behind one tunnel stream: a TCP target is echoed, the UDP-over-TCP
// marker gets its datagrams echoed with their address.
awaitable<void> ServeShadowsocksStream(std::string cipher, std::string password, ConnPtr raw,
                                       std::vector<std::string>* targets) {
  // The cipher name and password must be the same as the adapter's; the stream is unreadable
  // otherwise. An unknown cipher ends the coroutine without a log entry.
  auto ci = transport::shadowsocks::core::PickCipher(cipher, {}, password);
  if (!ci) co_return;
  auto s = (*ci)->StreamConn(raw);
  // The client's stream starts with the destination address. It has to be taken off first, so that
  // the loops below see payload alone.
  auto dest = co_await transport::socks5::ReadAddr0(*s);
  if (!dest) co_return;
  const std::string target = transport::socks5::AddrString(*dest);
  // Logged before any echo, so the list keeps the order in which streams named their targets, even
  // for a stream that fails later.
  targets->push_back(target);
  Bytes buf(65536);
  // Compared as a prefix because the text also carries a port, which is ":0" for the marker
  // address.
  if (target.starts_with(transport::uot::MagicAddress(1))) {
    for (;;) {
      auto d = co_await transport::uot::ReadPacket(*s, buf);
      // Sends back just the d->n bytes of this datagram, under the address it came with. The
      // client can therefore check both content and address; a failed read or write ends the loop.
      if (!d || !co_await transport::uot::WritePacket(*s, std::span(buf).first(d->n), d->addr)) break;
    }
  } else {
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n || !co_await s->Write(std::span(buf).first(*n))) break;
    }
  }
  (void)s->Close();
}

// A dialer whose packet connections cannot be opened.
class NoUDPDialer final : public constant::Dialer {
 public:
  // The error text differs from the UDP one on purpose of the check: seeing "no udp here" in the
  // result proves the tunnel asked for a packet connection and not for a TCP stream.
  awaitable<Result<ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return NewError("no tcp here");
  }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    co_return NewError("no udp here");
  }
};

// Streams and UDP through our KCP tunnel server with a Shadowsocks server half behind it: two
// streams share the one session, UDP goes as UDP-over-TCP in a stream of its own, Close stops
// the tunnel client, and a packet source that fails names the server.
TEST(ShadowSocksPlugin, KcptunThroughTunnelServer) {
  // Key, crypt, mode and smux version are repeated in the client's block below. Key, crypt and
  // smux version have to agree on both sides for the tunnel to work, so change them together.
  transport::kcptun::Config sc;
  sc.Key = "tunnel key";
  sc.Crypt = "aes-128";
  sc.Mode = "fast2";
  sc.SmuxVer = 2;
  auto server = transport::kcptun::Server::NewServer(sc);
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(u);
  UDPConnPtr udp = *u;
  std::vector<std::string> targets;
  auto o = PluginOpt("kcptun", {{"key", "tunnel key"}, {"crypt", "aes-128"}, {"mode", "fast2"}, {"smuxver", 2}},
                     udp->LocalAddr().AddrPortValue().Port());
  // A real cipher is used here instead of "none". Its name and password are repeated in the
  // server's stream handler and must stay equal to these.
  o.Cipher = "aes-128-gcm";
  o.Password = "ss pass";
  o.UDP = true;
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Spawn([](std::shared_ptr<transport::kcptun::Server> s, UDPConnPtr c,
             std::vector<std::string>* targets) -> awaitable<void> {
      (void)co_await s->Serve(c, [targets](ConnPtr stream) -> awaitable<void> {
        co_await ServeShadowsocksStream("aes-128-gcm", "ss pass", std::move(stream), targets);
      });
    }(server, udp, &targets));
    const std::string hosts[] = {"example.com", "example.org"};
    for (const auto& host : hosts) {
      auto m = std::make_shared<Metadata>();
      m->Host = host;
      m->DstPort = 443;
      auto conn = co_await (*a)->DialContext({}, m);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      // At 150000 bytes the message is larger than the server's 65536-byte buffer, so the echo
      // needs several reads. Every seventh byte varies ('a' at 0, 'h' at 7, 'c' at 28), so lost or
      // reordered pieces are noticed.
      std::string msg(150000, 'k');
      for (size_t i = 0; i < msg.size(); i += 7) msg[i] = char('a' + i % 26);
      EXPECT_TRUE(co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
      Bytes back(msg.size());
      EXPECT_TRUE(co_await ReadFull(**conn, back));
      EXPECT_TRUE(std::string(back.begin(), back.end()) == msg) << host;
      (void)(*conn)->Close();
    }
    EXPECT_EQ((*a)->Kcptun()->SlotsForTest(), 1u);

    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IP::V4(192, 0, 2, 7);
    m->DstPort = 53;
    auto pc = co_await (*a)->ListenPacketContext({}, m);
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    Bytes buf(2048);
    // Each query waits for its echo before the next one goes out, so the texts must match in
    // order. The buffer is reused, and only its first d->n bytes belong to the current answer.
    for (int i = 0; i < 3; ++i) {
      const std::string q = "query " + std::to_string(i);
      const NetAddr to("udp", AddrPort(IP::V4(192, 0, 2, 7), 53));
      EXPECT_TRUE(co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()), to));
      auto d = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(d);
      if (!d) co_return;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(d->n)), q);
      EXPECT_EQ(d->addr.String(), "192.0.2.7:53");
    }
    (void)(*pc)->Close();

    EXPECT_TRUE((*a)->Close());
    // Dialled after Close to show that the client does not quietly start again. The error must
    // carry the server address in front of the tunnel's own text.
    auto after = co_await (*a)->DialContext({}, std::make_shared<Metadata>(*m));
    EXPECT_TRUE(!after && after.error().Message() == (*a)->Addr() + " connect error: kcptun: client closed")
        << (after ? "dialled" : after.error().Message());
  }));
  (void)udp->Close();
  // One entry per stream, in opening order: the two TCP targets, then the UDP-over-TCP marker with
  // port 0. The three datagrams shared one stream, and the dial after Close reached no server.
  const std::vector<std::string> want = {"example.com:443", "example.org:443",
                                         std::string(transport::uot::MagicAddress(1)) + ":0"};
  EXPECT_EQ(targets, want);

  // A second adapter whose dialer cannot open packet connections. Building it succeeds, as the
  // tunnel needs its socket only once a stream is dialled, so the failure appears in DialContext.
  auto failing = PluginOpt("kcptun", {{"key", "k"}});
  failing.basic.DialerForAPI = std::make_shared<NoUDPDialer>();
  auto f = NewShadowSocks(failing);
  ASSERT_TRUE(f);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto m = std::make_shared<Metadata>();
    m->Host = "example.com";
    m->DstPort = 80;
    auto c = co_await (*f)->DialContext({}, m);
    EXPECT_TRUE(!c && c.error().Message() == "127.0.0.1:8388 connect error: no udp here")
        << (c ? "dialled" : c.error().Message());
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound

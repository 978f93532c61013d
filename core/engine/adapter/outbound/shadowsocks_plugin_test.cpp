// The WebSocket plug-ins of the Shadowsocks outbound: their blocks and the carrier they build,
// and the bytes that reach a WebSocket server through them.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/mux/smux.h"
#include "core/engine/transport/v2ray-plugin/mux.h"
#include "core/engine/transport/vmess/websocket.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::structure::Map;
namespace vm = transport::vmess;
using Bytes = std::vector<uint8_t>;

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
    EXPECT_TRUE(spec.tls.fingerprint.empty()) << c.name;
    auto ws = w->chain.WebsocketSettings();
    ASSERT_TRUE(ws) << c.name;
    EXPECT_EQ(ws->Host, c.wsHost) << c.name;
    EXPECT_EQ(ws->TLS, c.tls) << c.name;
    if (c.tls) {
      ASSERT_TRUE(ws->TLSConfig) << c.name;
      EXPECT_EQ(ws->TLSConfig->server_name, c.serverName) << c.name;
      EXPECT_EQ(ws->TLSConfig->next_protos, std::vector<std::string>{"http/1.1"}) << c.name;
    }
  }
}

// Splits what the server read into the framing's data, checking every frame's head.
std::string Unframe(const Bytes& in, bool* ok) {
  *ok = false;
  std::string out;
  size_t p = 0;
  while (p < in.size()) {
    if (in.size() - p < 8) return out;
    const size_t meta = size_t(in[p]) << 8 | in[p + 1];
    if (meta != 4 || in[p + 2] != 0 || in[p + 3] != 0 || in[p + 4] != 2 || in[p + 5] != 1) return out;
    const size_t n = size_t(in[p + 6]) << 8 | in[p + 7];
    if (in.size() - p - 8 < n) return out;
    out.append(in.begin() + long(p + 8), in.begin() + long(p + 8 + n));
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
  const Case cases[] = {
      {"websocket mux", {}, true, false},
      {"websocket bare", {{"mux", false}}, false, false},
      {"http upgrade mux", {{"v2ray-http-upgrade", true}}, true, true},
      {"http upgrade fast open", {{"v2ray-http-upgrade", true}, {"v2ray-http-upgrade-fast-open", 1}, {"mux", 0}},
       false, true},
  };
  const std::string addr = std::string("\x03\x0b") + "example.com" + std::string("\x00\x50", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
      Spawn([](std::shared_ptr<TCPListener> ln, bool mux, size_t want, std::string* target, std::string* host,
               std::string* xtest, std::string* key, Bytes* got) -> awaitable<void> {
        auto raw = co_await ln->Accept();
        if (!raw) co_return;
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
        while (got->size() < want) {
          auto n = co_await (*s)->Read(buf);
          if (!n) break;
          got->insert(got->end(), buf.begin(), buf.begin() + long(*n));
        }
        Bytes answer;
        if (mux) answer = {0x00, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 'k', 'a', 0x00, 0x04, 0x00, 0x00, 0x02, 0x01,
                           0x00, 0x04, 'p', 'o', 'n', 'g'};
        else answer = {'p', 'o', 'n', 'g'};
        (void)co_await (*s)->Write(answer);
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
      EXPECT_TRUE(co_await ReadFull(**conn, pong));
      back.assign(pong.begin(), pong.end());
      (void)(*conn)->Close();
    }));
    EXPECT_EQ(target, "/ws");
    EXPECT_EQ(host, "h.test");
    EXPECT_EQ(xtest, "1");
    EXPECT_EQ(upgradeKey.empty(), c.httpUpgrade);
    EXPECT_EQ(back, "pong");
    if (c.mux) {
      const Bytes open = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};
      ASSERT_GE(got.size(), open.size());
      EXPECT_TRUE(std::equal(open.begin(), open.end(), got.begin()));
      bool ok = false;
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
        Result<ConnPtr> s = *ws;
        transport::mux::SessionPtr session;
        if (mux) {
          transport::mux::SessionOptions so;
          so.client = false;
          session = transport::mux::NewSmuxSession(*ws, so);
          s = co_await session->Accept();
          if (!s) co_return;
        }
        Bytes buf(4096);
        while (got->size() < want) {
          auto n = co_await (*s)->Read(buf);
          if (!n) break;
          got->insert(got->end(), buf.begin(), buf.begin() + long(*n));
        }
        const uint8_t pong[] = {'p', 'o', 'n', 'g'};
        (void)co_await (*s)->Write(pong);
        Bytes rest(16);
        (void)co_await (*s)->Read(rest);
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

}  // namespace
}  // namespace engine::adapter::outbound

// The Shadowsocks outbound's plug-ins against Debian's servers. The v2ray-plugin carrier
// against ss-server running the Debian v2ray-plugin in server mode: WebSocket plain and inside
// TLS (a self-signed certificate, pinned by fingerprint or not checked), with the multiplexing
// framing. This server reads every tunnel as the framing (its own client with mux=0 fails there
// with "invalid metalen"), so the bare tunnel is checked against the carrier's own server side
// in the adapter's tests. The kcptun plug-in against Debian's kcptun-server in front of
// ss-server, over a table of the tunnel's settings. gost-plugin against the relay Go peer's
// plug-in server side (Debian's WebSocket, smux and TLS libraries) in front of ss-server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/shadowsocks/core/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using transport::shadowsocks::interop::Echo;
using transport::shadowsocks::interop::FreePort;
using transport::shadowsocks::interop::Pattern;
using transport::shadowsocks::interop::Peer;
using zup::interop::dialer::LogTail;
namespace pki = zup::interop::dialer;

const IP kLoop = IP::V4(127, 0, 0, 1);
constexpr std::string_view kMethod = "chacha20-ietf-poly1305";

// ss-server with the plug-in in front on port; pluginOpts as the plug-in reads them.
std::vector<std::string> SsServerWithPlugin(uint16_t port, const std::string& pluginOpts) {
  return {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "plugin-pass", "-m", std::string(kMethod),
          "--plugin", "ss-v2ray-plugin", "--plugin-opts", pluginOpts};
}

ShadowSocksOption PluginOpt(uint16_t port, common::structure::Map opts) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = std::string(kMethod);
  o.Password = "plugin-pass";
  o.Plugin = "v2ray-plugin";
  o.PluginOpts = std::move(opts);
  return o;
}

awaitable<void> EchoThrough(std::shared_ptr<ShadowSocks> a, uint16_t echoPort, size_t size) {
  auto m = std::make_shared<Metadata>();
  m->DstIP = kLoop;
  m->DstPort = echoPort;
  auto c = co_await a->DialContext({}, m);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return;
  ConnPtr conn = *c;
  auto data = Pattern(size);
  Spawn([](ConnPtr c, std::vector<uint8_t> data) -> awaitable<void> {
    // A first small write, then one over the framing's 65,535-byte frame limit.
    EXPECT_TRUE(co_await c->Write(std::span(data).first(100)));
    EXPECT_TRUE(co_await c->Write(std::span(data).subspan(100)));
  }(conn, data));
  std::vector<uint8_t> back(data.size());
  auto r = co_await ReadFull(*conn, back);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  EXPECT_TRUE(back == data);
  (void)conn->Close();
}

// A target that answers once and closes: its end must reach our reader as the end of the
// stream, not as a tunnel waiting for more (the plug-in servers keep their tunnels open).
struct Farewell {
  std::shared_ptr<TCPListener> ln;
  uint16_t port = 0;
  Farewell() {
    auto l = ListenTCP(AddrPort(kLoop, 0));
    if (!l) return;
    ln = std::move(*l);
    port = ln->Addr().Port();
    Spawn([](std::shared_ptr<TCPListener> ln) -> awaitable<void> {
      for (;;) {
        auto c = co_await ln->Accept();
        if (!c) co_return;
        Spawn([](ConnPtr c) -> awaitable<void> {
          uint8_t b[16];
          (void)co_await c->Read(b);
          const uint8_t bye[] = {'b', 'y', 'e'};
          (void)co_await c->Write(bye);
          (void)c->Close();
        }(*c));
      }
    }(ln));
  }
  ~Farewell() {
    if (ln) (void)ln->Close();
  }
};

awaitable<void> EndThrough(std::shared_ptr<ShadowSocks> a) {
  Farewell target;
  auto m = std::make_shared<Metadata>();
  m->DstIP = kLoop;
  m->DstPort = target.port;
  auto c = co_await a->DialContext({}, m);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return;
  const uint8_t hi[] = {'h', 'i'};
  EXPECT_TRUE(co_await (*c)->Write(hi));
  std::string got;
  std::vector<uint8_t> buf(64);
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
      break;
    }
    got.append(buf.begin(), buf.begin() + long(*n));
  }
  EXPECT_EQ(got, "bye");
  (void)(*c)->Close();
}

TEST(V2rayPluginInterop, ThroughSsServer) {
  pki::TempDir dir;
  auto cert = pki::MakeCert({.common_name = "h.test", .dns = {"h.test"}}, nullptr);
  const std::string certFile = dir.Write("cert.pem", cert.cert_pem);
  const std::string keyFile = dir.Write("key.pem", cert.key_pem);
  const std::string pin = component::ca::CalculateFingerprint(cert.Der());
  struct Case {
    std::string name;
    bool tls;
    common::structure::Value mux;  // null: the default (on)
    bool pinned;
  };
  const Case cases[] = {
      {"plain, mux by default", false, {}, false},
      {"plain, mux on", false, true, false},
      {"tls pinned", true, {}, true},
      {"tls unchecked", true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = FreePort();
    std::string serverOpts = "server;path=/ws;host=h.test";
    if (c.tls) serverOpts += ";tls;cert=" + certFile + ";key=" + keyFile;
    Peer ss(SsServerWithPlugin(port, serverOpts), port);
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    auto o = PluginOpt(port, {{"mode", "websocket"}, {"host", "h.test"}, {"path", "/ws"}});
    if (!c.mux.IsNull()) o.PluginOpts.Set("mux", c.mux);
    if (c.tls) {
      o.PluginOpts.Set("tls", true);
      if (c.pinned) o.PluginOpts.Set("fingerprint", pin);
      else o.PluginOpts.Set("skip-cert-verify", true);
    }
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Echo echo;
      // Two streams one after the other: the server keeps no state between them.
      co_await EchoThrough(*a, echo.port, 200000);
      co_await EchoThrough(*a, echo.port, 3000);
      co_await EndThrough(*a);
    }));
  }
}

// A wrong pin fails the TLS handshake with the carrier's error.
TEST(V2rayPluginInterop, WrongPinFails) {
  pki::TempDir dir;
  auto cert = pki::MakeCert({.common_name = "h.test", .dns = {"h.test"}}, nullptr);
  const uint16_t port = FreePort();
  Peer ss(SsServerWithPlugin(port, "server;path=/ws;host=h.test;tls;cert=" + dir.Write("c.pem", cert.cert_pem) +
                                       ";key=" + dir.Write("k.pem", cert.key_pem)),
          port);
  ZUP_NEED_PEER(ss.Ready(), ss.Why());
  auto a = NewShadowSocks(
      PluginOpt(port, {{"mode", "websocket"}, {"host", "h.test"}, {"tls", true}, {"fingerprint", std::string(64, 'a')}}));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto m = std::make_shared<Metadata>();
    m->DstIP = kLoop;
    m->DstPort = 9;
    auto c = co_await (*a)->DialContext({}, m);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(c.error().Message().starts_with("127.0.0.1:" + std::to_string(port) + " connect error: "))
          << c.error().Message();
    }
  }));
}

bool LogHas(const std::string& file, const std::string& what) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(what) != std::string::npos;
}

// Streams through Debian's kcptun-server (UDP) in front of ss-server (TCP), with the same
// settings on both ends given as kcptun's flags and as the plug-in block.
TEST(KcptunPluginInterop, ThroughKcptunServer) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // kcptun-server's
    common::structure::Map opts;     // the plug-in block
  };
  const Case cases[] = {
      {"aes, fast, compressed, smux 1",
       {"--key", "tunnel key", "--crypt", "aes", "--mode", "fast"},
       {{"key", "tunnel key"}, {"crypt", "aes"}, {"mode", "fast"}}},
      {"salsa20, fast3, nocomp, smux 2",
       {"--key", "k2", "--crypt", "salsa20", "--mode", "fast3", "--nocomp", "--smuxver", "2"},
       {{"key", "k2"}, {"crypt", "salsa20"}, {"mode", "fast3"}, {"nocomp", true}, {"smuxver", "2"}}},
      {"twofish, normal, own shards and mtu, two sessions",
       {"--key", "k3", "--crypt", "twofish", "--mode", "normal", "--ds", "4", "--ps", "2", "--mtu", "1200"},
       {{"key", "k3"}, {"crypt", "twofish"}, {"mode", "normal"}, {"datashard", 4}, {"parityshard", 2}, {"mtu", 1200},
        {"conn", 2}}},
      {"none, fast2, nocomp, small frames",
       {"--key", "k4", "--crypt", "none", "--mode", "fast2", "--nocomp", "--smuxver", "2"},
       {{"key", "k4"}, {"crypt", "none"}, {"mode", "fast2"}, {"nocomp", 1}, {"smuxver", 2}, {"framesize", 4096},
        {"streambuf", 1048576}, {"smuxbuf", 2097152}}},
  };
  pki::TempDir logs;
  int started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t ssPort = FreePort(), kcpPort = FreePort();
    Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "plugin-pass", "-m",
             std::string(kMethod)},
            ssPort);
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    std::vector<std::string> argv = {"kcptun-server", "-t", "127.0.0.1:" + std::to_string(ssPort), "-l",
                                     "127.0.0.1:" + std::to_string(kcpPort)};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    const std::string log = logs.path() + "/kcptun-server." + std::to_string(++started) + ".log";
    std::string why;
    auto kcp = pki::Peer::Start(argv, [log] { return LogHas(log, "listening on:"); }, "its listening line", log, &why);
    ZUP_NEED_PEER(kcp != nullptr, why);
    auto o = PluginOpt(kcpPort, c.opts);
    o.Plugin = "kcptun";
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Echo echo;
      // Streams one after the other on the tunnel's sessions.
      co_await EchoThrough(*a, echo.port, 200000);
      co_await EchoThrough(*a, echo.port, 3000);
      co_await EchoThrough(*a, echo.port, 70000);
      co_await EndThrough(*a);
    }));
    (void)(*a)->Close();
  }
}

// gost-plugin through the relay peer's WebSocket server in front of ss-server: smux on (the
// default) and off, plain and in TLS, the peer logging the Host and path it was asked for.
TEST(GostPluginInterop, ThroughSsServer) {
  const char* relayPeer = std::getenv("ZUP_RELAY_PEER");
  ASSERT_TRUE(relayPeer && access(relayPeer, X_OK) == 0)
      << "the relay Go peer was not built (golang-go, golang-github-xtaci-smux-dev and "
         "golang-github-gorilla-websocket-dev)";
  pki::TempDir dir;
  auto cert = pki::MakeCert({.common_name = "g.test", .dns = {"g.test"}}, nullptr);
  const std::string certFile = dir.Write("cert.pem", cert.cert_pem);
  const std::string keyFile = dir.Write("key.pem", cert.key_pem);
  const std::string pin = component::ca::CalculateFingerprint(cert.Der());
  struct Case {
    std::string name;
    bool tls;
    common::structure::Value muxKey;  // null: absent
    bool mux;                          // what the adapter makes of it
    bool pinned;
  };
  const Case cases[] = {
      {"plain, smux by default", false, {}, true, false},
      {"plain, bare", false, false, false, false},
      {"tls pinned, smux", true, true, true, true},
      {"tls unchecked, bare", true, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t ssPort = FreePort(), wsPort = FreePort();
    Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "plugin-pass", "-m",
             std::string(kMethod)},
            ssPort);
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    const bool mux = c.mux;
    std::vector<std::string> argv = {relayPeer, "-ws", "127.0.0.1:" + std::to_string(wsPort), "-ss",
                                     "127.0.0.1:" + std::to_string(ssPort), "-path", "/gost"};
    if (c.tls) argv.insert(argv.end(), {"-cert", certFile, "-key", keyFile});
    if (mux) argv.push_back("-mux");
    const std::string log = dir.path() + "/relaypeer-" + std::to_string(wsPort) + ".log";
    std::string why;
    auto p = pki::Peer::Start(argv, "127.0.0.1", wsPort, log, &why);
    ASSERT_TRUE(p) << why;
    auto o = PluginOpt(wsPort, {{"mode", "websocket"}, {"host", "g.test"}, {"path", "/gost"}});
    o.Plugin = "gost-plugin";
    if (!c.muxKey.IsNull()) o.PluginOpts.Set("mux", c.muxKey);
    if (c.tls) {
      o.PluginOpts.Set("tls", true);
      if (c.pinned) o.PluginOpts.Set("fingerprint", pin);
      else o.PluginOpts.Set("skip-cert-verify", true);
    }
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->Websocket()->mux, mux);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Echo echo;
      co_await EchoThrough(*a, echo.port, 200000);
      co_await EchoThrough(*a, echo.port, 3000);
      co_await EndThrough(*a);
    }));
    const std::string want = "websocket host=g.test path=/gost mux=" + std::string(mux ? "true" : "false");
    EXPECT_NE(LogTail(log, 1 << 16).find(want), std::string::npos) << LogTail(log);
  }
}

}  // namespace
}  // namespace engine::adapter::outbound

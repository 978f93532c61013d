// The WebSocket carrier against python3-websockets: through nginx with TLS (header and path
// early data, fragments with pings between them, the peer's close), and the websockets client
// against our server side with early data.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/vmess/websocket.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::vmess {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;

// The constant exists for its initialiser, which sets the variable during static initialisation,
// before main starts the tests. The last argument, 1, replaces a value already in the environment.
const bool kWsInteropSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

// The span borrows the string's memory, so the string has to live until the awaited write is done.
// A temporary in the same co_await expression does.
std::span<const uint8_t> WsInteropBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The servers the tests share. The Python peer starts first because nginx is configured with its
// port. If a step fails, the constructor stops with the later pointers still null and the reason
// in why, so each test checks the pointer it needs.
struct WsInteropPeers {
  idl::TempDir dir;
  uint16_t py = 0, tls = 0;
  std::unique_ptr<idl::Peer> python;
  std::unique_ptr<carrier_interop::NginxFront> nginx;
  std::string why;

  WsInteropPeers() {
    why = idl::MissingPrograms({"nginx", "/usr/bin/python3"});
    if (!why.empty()) return;
    if (!idl::HavePythonModule("websockets")) {
      why = idl::MissingPackage("python3's websockets module", "python3-websockets");
      return;
    }
    py = idl::FreePort();
    python = idl::Peer::Start({"/usr/bin/python3", idl::SourcePath("core/engine/transport/vmess/interop/ws_peer.py"),
                               "server", std::to_string(py)},
                              "127.0.0.1", py, dir.path() + "/ws_peer.log", &why);
    if (!python) return;
    // The same port goes into the server block and into the wait, so construction goes on only
    // once nginx accepts there or has failed.
    tls = idl::FreePort();
    // nginx does not pass Upgrade and Connection on to a proxied server by itself, and it speaks
    // HTTP/1.0 to it unless told otherwise. Without those three settings the WebSocket handshake
    // would not get through to the Python peer.
    nginx = std::make_unique<carrier_interop::NginxFront>(
        "WS Interop Root",
        " server {\n  listen 127.0.0.1:" + std::to_string(tls) + " ssl;\n  location /ws {\n   proxy_pass http://127.0.0.1:" +
            std::to_string(py) +
            ";\n   proxy_http_version 1.1;\n   proxy_set_header Upgrade $http_upgrade;\n"
            "   proxy_set_header Connection \"upgrade\";\n   proxy_read_timeout 60s;\n  }\n }\n",
        tls, &why);
    // The front object exists even when nginx did not start, so it is dropped here to let a null
    // nginx mean "not available".
    if (!nginx->peer) nginx.reset();
  }
};

// The first call starts the peers and later calls reuse them, so the tests do not each pay for a
// start. The object is never deleted.
WsInteropPeers& WsPeers() {
  static WsInteropPeers* p = new WsInteropPeers();
  return *p;
}

awaitable<Result<ConnPtr>> WsInteropDial(WebsocketConfig cfg) {
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), WsPeers().tls));
  if (!raw) co_return raw.error();
  auto c = co_await StreamWebsocketConn({}, *raw, cfg);
  // The caller gets only the error in this case, so the raw connection is closed here.
  if (!c) (void)(*raw)->Close();
  co_return c;
}

// Reads until want bytes arrived; the text read.
awaitable<std::string> WsInteropRead(ConnPtr c, size_t want) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  // An error ends the loop early and returns the shorter text, which then fails the caller's
  // comparison. The result can also be longer than want, since the last read is not capped.
  while (got.size() < want) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got.append(buf.begin(), buf.begin() + *n);
  }
  co_return got;
}

TEST(WebsocketInterop, ThroughNginx) {
  auto& p = WsPeers();
  ZUP_NEED_PEER(p.nginx, p.why);
  // nginx presents a certificate issued by a test CA. Its root has to be in the store before
  // GetTLSConfig below prepares the settings.
  ASSERT_TRUE(component::ca::AddCertificate(p.nginx->root.cert_pem).has_value());
  struct Case {
    std::string name, path;
    int max_early;
    std::string first;
  };
  // The three ways a first write can travel: in a header, asked for by ed=2048 in the path; in the
  // path, with a limit of 64; or as an ordinary message. The early texts are 15 and 13 bytes, so
  // both fit their limits whole.
  const Case cases[] = {
      {"header early data", "/ws?ed=2048", 0, "early-in-header"},
      {"path early data", "/ws", 64, "early-in-path"},
      {"no early data", "/ws", 0, "plain-first"},
  };
  for (const auto& c : cases) {
    WebsocketConfig cfg;
    cfg.Host = "localhost";
    cfg.Port = std::to_string(p.tls);
    cfg.Path = c.path;
    cfg.TLS = true;
    // The adapters complete the WebSocket's TLS settings with the certificate store.
    auto base = std::make_shared<component::tls::stdtls::Config>();
    // Matches the DNS name in the certificate that the nginx fixture makes.
    base->server_name = "localhost";
    // The upgrade handshake used here belongs to HTTP/1.1, so nothing else is offered.
    base->next_protos = {"http/1.1"};
    auto full = component::ca::GetTLSConfig({base, "", "", false, "", ""});
    ASSERT_TRUE(full);
    cfg.TLSConfig = *full;
    cfg.MaxEarlyData = c.max_early;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto ws = co_await WsInteropDial(cfg);
      EXPECT_TRUE(ws) << c.name << ": " << (ws ? "" : ws.error().Message());
      if (!ws) co_return;
      auto first = co_await (*ws)->Write(WsInteropBytes(c.first));
      EXPECT_TRUE(first) << c.name << ": " << (first ? "" : first.error().Message());
      if (!first) co_return;
      // Early data comes back as its own message; without early data the first write is an
      // ordinary message, echoed in two fragments around a ping.
      std::string got1 = co_await WsInteropRead(*ws, c.first.size());
      EXPECT_EQ(got1, c.first) << c.name;
      std::string big(100000, 'q');
      // A changing pattern lets the comparison catch reordered or repeated pieces, which a single
      // repeated letter would hide.
      for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
      EXPECT_TRUE(co_await (*ws)->Write(WsInteropBytes(big)));
      std::string got2 = co_await WsInteropRead(*ws, big.size());
      EXPECT_EQ(got2, big) << c.name;
      // The peer's close: the read ends with an error once the close frame came.
      EXPECT_TRUE(co_await (*ws)->Write(WsInteropBytes("close-me")));
      std::vector<uint8_t> buf(64);
      auto n = co_await (*ws)->Read(buf);
      EXPECT_FALSE(n) << c.name;
      (void)(*ws)->Close();
    }));
  }
}

// Swaps the roles: our side accepts the connection, and the Python client sends "hi", with a
// header value that may hold early data.
TEST(WebsocketInterop, PythonClientAgainstOurServer) {
  auto& p = WsPeers();
  ZUP_NEED_PEER(p.python, p.why);
  // Port 0 lets the system choose a free port, which is read back for the client's command line.
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  uint16_t port = (*l)->Addr().Port();
  struct Case {
    std::string early;  // header value sent
    std::string want;
  };
  // Early data that decodes is delivered ahead of the first message, so "early:" and "hi" read as
  // "early:hi". The second value contains "!", which is outside the base64 alphabet; it must
  // neither fail the handshake nor appear in the data.
  const Case cases[] = {
      {common::encoding::base64::RawURLEncoding.EncodeToString(std::string_view("early:")), "early:hi"},
      {"not-base64-at-all!", "hi"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      bool client_done = false;
      WaitQueue wq;
      auto client = [&]() -> awaitable<void> {
        // With 2>&1 the client's error output lands in out too, so a failed client shows its
        // message in the final comparison.
        std::string cmd = "/usr/bin/python3 " + idl::SourcePath("core/engine/transport/vmess/interop/ws_peer.py") +
                          " client " + std::to_string(port) + " hi '" + c.early + "' 2>&1";
        auto run = [cmd] { return idl::CommandOutput(cmd); };
        // The command blocks until the client exits, and the client waits for the server side
        // below. Running it directly in this coroutine would keep that side from accepting.
        out = co_await RunBlocking(run);
        client_done = true;
        wq.NotifyAll();
      };
      Spawn(client());
      auto accepted = co_await (*l)->Accept();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      auto ex = co_await Http1Exchange::Read(*accepted);
      EXPECT_TRUE(ex);
      if (!ex) co_return;
      auto sc = co_await StreamUpgradedWebsocketConn(**ex, **ex);
      EXPECT_TRUE(sc);
      if (!sc) co_return;
      std::string got = co_await WsInteropRead(*sc, c.want.size());
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(co_await (*sc)->Write(WsInteropBytes(got)));
      // The client closes after the echo; reading answers its close frame.
      std::vector<uint8_t> buf(64);
      auto end = co_await (*sc)->Read(buf);
      EXPECT_FALSE(end);
      while (!client_done) (void)co_await wq.Wait();
      (void)(*sc)->Close();
    }));
    // The client's output is the echo it received, so this checks the direction from our server to
    // the client.
    EXPECT_EQ(out, c.want) << c.early;
  }
}

}  // namespace
}  // namespace engine::transport::vmess

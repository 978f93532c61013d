// Our HTTP/3 side against real HTTP/3 stacks: ngtcp2's gtlsclient GETs from our server and
// is answered by the masquerade (404 without one, the handler's page with one); caddy answers
// our login with a status of its own, which our client reports as a failed authentication.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/quic/interop/udp_port.h"
#include "core/engine/component/quic/serve/child_process_test.h"
#include "core/engine/transport/hysteria2/testpeer_test.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace t = testing;
using zup::interop::dialer::TempDir;

// A page for every request, with the path it was asked for.
class Page final : public MasqueradeHandler {
 public:
  // The test keeps its own shared pointer to the page, so it can read these after the request is
  // over.
  std::vector<std::string> paths;
  awaitable<void> ServeHTTP(const HTTPRequest& req, HTTPResponseWriter& w) override {
    paths.push_back(req.path);
    const std::string body = "masquerade page for " + req.path + "\n";
    std::vector<http3::Field> h;
    h.push_back({"content-type", "text/plain"});
    (void)co_await w.WriteHeader(200, std::move(h));
    (void)co_await w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }
};

// A file that can't be opened reads as an empty string, so a missing log or download shows up as a
// failed comparison in the test.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Hysteria2Peers, Ngtcp2ClientGetsTheMasquerade) {
  ZUP_NEED_PROGRAMS("gtlsclient");
  struct Case {
    const char* name;
    bool page;
    std::string status, body;
  };
  // Each expected body is matched in full; the second is what Page builds for the path
  // /index.html.
  const Case cases[] = {{"no masquerade handler", false, "404", "404 page not found\n"},
                        {"a masquerade page", true, "200", "masquerade page for /index.html\n"}};
  for (const auto& c : cases) {
    auto page = std::make_shared<Page>();
    ServerOptions o;
    o.tls = t::ServerTLS();
    o.users = {{"pw", "alice"}};
    o.handler = std::make_shared<t::EchoHandler>();
    if (c.page) o.masquerade = page;
    auto srv = NewServer(o);
    ASSERT_TRUE(srv);
    // Port 0 lets the system choose a free port, which is read back below for the client's command
    // line.
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(u);
    ASSERT_TRUE((*srv)->Start(*u));
    const std::string port = std::to_string((*u)->LocalAddr().Port());
    TempDir dir;
    const std::string log = dir.path() + "/gtlsclient.log";
    // A value the checks below reject, so a client that never starts or never finishes can't pass
    // for an exit code of 0.
    int exit = -2;
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      component::quic::serve_test::ChildProcess client(
          {"gtlsclient", "--exit-on-all-streams-close", "--no-quic-dump", "--download", dir.path(), "--timeout=30s",
           "127.0.0.1", port, "https://127.0.0.1:" + port + "/index.html"},
          log);
      EXPECT_TRUE(client.Started());
      // EXPECT_TRUE records the failure but carries on, so the coroutine has to leave by itself
      // before waiting on a process that isn't there.
      if (!client.Started()) co_return;
      exit = co_await client.Exit();
    }));
    const std::string out = ReadText(log);
    EXPECT_EQ(exit, 0) << c.name << "\n" << out;
    EXPECT_NE(out.find(":status: " + c.status), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(ReadText(std::filesystem::path(dir.path()) / "index.html"), c.body) << c.name;
    // The built-in 404 counts as masqueraded just as the handler's page does, so both cases expect
    // 1.
    EXPECT_EQ((*srv)->GetStats().masqueraded, 1u) << c.name;
    EXPECT_EQ((*srv)->GetStats().authenticated, 0u);
    if (c.page) {
      EXPECT_EQ(page->paths, std::vector<std::string>{"/index.html"});
    }
    (void)(*srv)->Close();
    (void)(*u)->Close();
  }
}

TEST(Hysteria2Peers, CaddysAnswerIsAFailedLogin) {
  ZUP_NEED_PROGRAMS("caddy");
  TempDir dir;
  // The port has to be known before caddy starts, because it is written into the Caddyfile and
  // polled for readiness.
  const uint16_t port = zup::interop::dialer::FreePort();
  const std::filesystem::path d = dir.path();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before caddy reads it.
  std::ofstream(d / "Caddyfile") << "{\n  admin off\n  skip_install_trust\n  local_certs\n  servers {\n    protocols h1 h2 h3\n"
                                 << "  }\n}\n"
                                 << "https://hy2.test:" << port << " {\n  bind 127.0.0.1\n  tls internal\n  respond \"caddy here\" 200\n}\n";
  std::string why;
  // HOME and the XDG directories point into the temporary directory, so the certificates and state
  // caddy creates stay out of the user's own. Readiness is judged by the UDP port, since HTTP/3
  // runs over QUIC.
  auto caddy = zup::interop::dialer::Peer::Start(
      {"env", "HOME=" + d.string(), "XDG_DATA_HOME=" + d.string(), "XDG_CONFIG_HOME=" + d.string(), "caddy", "run",
       "--config", (d / "Caddyfile").string(), "--adapter", "caddyfile"},
      [port] { return component::quic::udpport::Bound(port); }, "caddy on UDP port " + std::to_string(port),
      (d / "caddy.log").string(), &why);
  ASSERT_TRUE(caddy) << why;
  ClientOptions o;
  o.quicDialer = t::DirectQuicDial();
  o.packetDialer = std::make_shared<t::LoopbackDialer>();
  o.serverAddr = "127.0.0.1:" + std::to_string(port);
  o.password = "pw";
  auto tls = t::ClientTLS();
  // The dial goes to the loopback address, so the name of caddy's site has to be given separately
  // for TLS.
  tls->server_name = "hy2.test";
  o.tls = tls;
  o.handshakeTimeout = 30s;
  auto client = NewClient(o);
  ASSERT_TRUE(client);
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    // caddy may bind before it serves: a few tries.
    Result<ConnPtr> r = NewError("not tried");
    // Only an authentication failure ends the loop early; any other outcome is tried again after
    // 250 ms, and the last one stays in r for the checks below. The pauses add up to 5 s at most,
    // but each dial may take 30 s, so the 120 s limit around the loop can cut it short.
    for (int i = 0; i < 20; i++) {
      r = co_await (*client)->DialConn(WithTimeout(Context(), 30s).first, "example.com:80");
      if (!r && r.error().Message().find("authentication failed") != std::string::npos) break;
      co_await SleepFor(250ms);
    }
    EXPECT_FALSE(r);
    if (!r) {
      const std::string m = r.error().Message();
      EXPECT_NE(m.find("hysteria2: authentication failed, status code: "), std::string::npos) << m;
      // 233 is the status that means a successful login, and a code starting with 0 would mean no
      // real HTTP status was reported. The exact status caddy chooses is left open.
      EXPECT_EQ(m.find("code: 233"), std::string::npos) << m;
      EXPECT_EQ(m.find("code: 0"), std::string::npos) << m;
    }
  }));
  (void)(*client)->CloseWithError(NewError("test over"));
}

}  // namespace
}  // namespace engine::transport::hysteria2

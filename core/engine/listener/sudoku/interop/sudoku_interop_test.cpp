#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/sudoku/sudoku.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener::sudoku {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace dialer = zup::interop::dialer;

constexpr const char* kPage = "the page behind the sudoku port";

// Runs fn on the blocking pool while the loop serves the server.
std::string Blocking(std::function<std::string()> fn) {
  std::string out;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto f = fn;
    out = co_await RunBlocking(f);
  }));
  return out;
}

TEST(SudokuServerInterop, CurlGetsTheNginxFallbackPage) {
  ZUP_NEED_PROGRAMS("nginx", "curl");
  carriers::PeerPKI pki("Sudoku Server Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  auto t = std::make_shared<testing::FakeTunnel>();
  t->direct = true;
  struct Case {
    std::string what;
    bool disableMask;
    std::string path;
  };
  // With the legacy mask the request head is taken as a mask header and the silence after it
  // times out; without it the head itself fails the grid decoding. Either way nginx sees the
  // request exactly as curl sent it.
  const Case cases[] = {
      {"legacy mask", false, "/"},
      {"legacy mask, deep path", false, "/some/where.html?q=1"},
      {"no mask", true, "/"},
  };
  for (const auto& c : cases) {
    SudokuServer r;
    r.Enable = true;
    r.Listen = "127.0.0.1:0";
    r.Key = "interop key";
    r.HandshakeTimeoutSecond = 1;
    r.DisableHTTPMask = c.disableMask;
    r.Fallback = "127.0.0.1:" + std::to_string(page.port);
    auto s = New(inbound::ListenConfig(), t, {}, r);
    ASSERT_TRUE(s) << s.error().Message();
    const std::string port = std::to_string(AddrPort::Parse((*s)->AddrList().at(0))->Port());
    const std::string got = Blocking([&] {
      return dialer::CommandOutput("curl -s --max-time 20 http://127.0.0.1:" + port + c.path + " 2>&1");
    });
    EXPECT_EQ(got, kPage) << c.what << "\n" << page.LogTails();
    EXPECT_TRUE((*s)->Close());
  }
}


// curl checks the tunnel front door's answers byte for byte where they are fixed.
TEST(SudokuServerInterop, CurlSeesTheTunnelFrontDoor) {
  ASSERT_EQ(dialer::MissingPrograms({"curl"}), "") << "curl is a required peer";
  auto t = std::make_shared<testing::FakeTunnel>();
  SudokuServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Key = "interop key";
  r.HTTPMaskMode = "poll";
  r.PathRoot = "edge";
  auto s = New(inbound::ListenConfig(), t, {}, r);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string base = "http://127.0.0.1:" + std::to_string(AddrPort::Parse((*s)->AddrList().at(0))->Port());
  struct Case {
    std::string what, args, want;
    bool prefix;
  };
  const Case cases[] = {
      {"authorize", "-H 'X-Sudoku-Tunnel: poll' " + base + "/edge/session", "HTTP/1.1 200 OK\r\n", true},
      {"pull without token", "-H 'X-Sudoku-Tunnel: poll' " + base + "/edge/stream",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden",
       false},
      {"stream word on a poll server", "-H 'X-Sudoku-Tunnel: stream' " + base + "/edge/session",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found",
       false},
      {"close of an unknown session", "-X POST -H 'X-Sudoku-Tunnel: poll' '" + base + "/edge/api/v1/upload?token=x&close=1'",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK", false},
  };
  for (const auto& c : cases) {
    const std::string got =
        Blocking([&] { return dialer::CommandOutput("curl -s -i --http1.1 --max-time 10 " + c.args + " 2>&1"); });
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
      const std::string body = got.substr(got.find("\r\n\r\n") + 4);
      EXPECT_EQ(body.size(), 6 + 22 + 15u) << c.what << ": " << body;
      EXPECT_TRUE(body.starts_with("token=") && body.ends_with("\ncap=upload-seq")) << c.what << ": " << body;
      EXPECT_NE(got.find("Content-Length: 43\r\n"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
  EXPECT_TRUE((*s)->Close());
}

// caddy as a real front: https with our test CA towards the outbound, HTTP/1.1 to the Sudoku
// port behind it, so the tunnel's requests, the held downloads and their end trailer cross a
// proxy that is not ours. The same cases run without caddy.
TEST(SudokuServerInterop, TunnelThroughCaddy) {
  ASSERT_EQ(dialer::MissingPrograms({"caddy"}), "") << "caddy is a required peer";
  carriers::PeerPKI pki("Sudoku Tunnel Caddy Root");
  testing::Echo echo(IP::V4(127, 0, 0, 1));
  echo.Start();
  auto t = std::make_shared<testing::FakeTunnel>();
  t->direct = true;
  SudokuServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Key = "interop tunnel key";
  r.HTTPMaskMode = "auto";
  r.PathRoot = "edge";
  auto s = New(inbound::ListenConfig(), t, {}, r);
  ASSERT_TRUE(s) << s.error().Message();
  const uint16_t sudokuPort = AddrPort::Parse((*s)->AddrList().at(0))->Port();
  const uint16_t caddyPort = dialer::FreePort();
  const std::string dir = pki.dir().path();
  std::ofstream(dir + "/Caddyfile") << "{\n  admin off\n  auto_https disable_redirects\n  skip_install_trust\n}\n"
                                    << "https://localhost:" << caddyPort << " {\n  tls " << pki.Cert() << " "
                                    << pki.Key() << "\n  reverse_proxy 127.0.0.1:" << sudokuPort
                                    << " {\n    flush_interval -1\n  }\n}\n";
  std::string why;
  auto caddy = dialer::Peer::Start({"env", "HOME=" + dir, "XDG_DATA_HOME=" + dir, "XDG_CONFIG_HOME=" + dir, "caddy",
                                    "run", "--adapter", "caddyfile", "--config", dir + "/Caddyfile"},
                                   "127.0.0.1", caddyPort, dir + "/caddy.log", &why);
  ASSERT_TRUE(caddy) << why;
  struct Case {
    std::string mode, mux;
    bool viaCaddy;
  };
  const Case cases[] = {
      {"stream", "", true}, {"poll", "", true}, {"auto", "", true}, {"auto", "auto", true},
      {"stream", "", false}, {"poll", "", false}, {"auto", "auto", false},
  };
  for (const auto& c : cases) {
    const std::string what = c.mode + (c.mux.empty() ? "" : " shared") + (c.viaCaddy ? " via caddy" : " direct");
    adapter::outbound::SudokuOption o;
    o.Name = "tunnel";
    o.Server = "127.0.0.1";
    o.Port = c.viaCaddy ? caddyPort : sudokuPort;
    o.Key = r.Key;
    o.HTTPMaskMode = c.mode;
    o.PathRoot = "edge";
    o.HTTPMaskMultiplex = c.mux;
    if (c.viaCaddy) {
      o.HTTPMaskTLS = true;
      o.HTTPMaskHost = "localhost";
    }
    auto a = adapter::outbound::NewSudoku(o);
    ASSERT_TRUE(a) << what << ": " << a.error().Message();
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = IP::V4(127, 0, 0, 1);
        m->DstPort = echo.Port();
        auto conn = co_await (*a)->DialContext({}, m);
        EXPECT_TRUE(conn) << what << ": " << (conn ? "" : conn.error().Message());
        if (!conn) co_return;
        std::vector<uint8_t> msg(200000);
        for (size_t k = 0; k < msg.size(); ++k) msg[k] = uint8_t(k * 7 + i);
        EXPECT_TRUE(co_await (*conn)->Write(msg)) << what;
        std::vector<uint8_t> back(msg.size());
        EXPECT_TRUE(co_await ReadFull(**conn, back)) << what;
        EXPECT_TRUE(back == msg) << what;
        (void)(*conn)->Close();
      }
      if (!c.mux.empty()) {
        EXPECT_TRUE((*a)->SharedTunnelClient()) << what;
      }
    })) << what << "\n" << dialer::CommandOutput("tail -20 " + dir + "/caddy.log");
  }
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace engine::listener::sudoku

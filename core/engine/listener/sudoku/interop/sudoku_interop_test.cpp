#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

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

// The requests caddy logged from offset on, by the protocol they came in, and the client
// ports (with the request targets, for the failure message) they came from.
struct ProtoCount {
  int h2 = 0, h1 = 0;
  std::set<std::string> ports;  // the client ports: one per connection to caddy
  std::string lines;
};
ProtoCount LoggedProtocols(const std::string& path, std::streamoff from) {
  ProtoCount n;
  std::ifstream in(path);
  in.seekg(from);
  bool seenSession = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"proto\":\"HTTP/2.0\"") != std::string::npos) ++n.h2;
    if (line.find("\"proto\":\"HTTP/1.1\"") != std::string::npos) ++n.h1;
    // The previous case's last close request goes out when the loop runs again, so the
    // connections are counted from this case's first authorize request.
    if (!seenSession && line.find("\"uri\":\"/edge/session") == std::string::npos) continue;
    seenSession = true;
    const std::string key = "\"remote_port\":\"";
    if (size_t at = line.find(key); at != std::string::npos) {
      at += key.size();
      n.ports.insert(line.substr(at, line.find('"', at) - at));
      const size_t u = line.find("\"uri\":\"");
      n.lines += line.substr(at, line.find('"', at) - at) + " " + (u == std::string::npos ? "" : line.substr(u, 60)) + "\n";
    }
  }
  return n;
}

std::streamoff FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::ate);
  return in ? std::streamoff(in.tellg()) : 0;
}

// caddy as a real front: https with our test CA towards the outbound, HTTP/1.1 to the Sudoku
// port behind it, so the tunnel's requests, the held downloads and their end trailer cross a
// proxy that is not ours. caddy picks h2 by ALPN, so the tunnel runs over HTTP/2 streams
// (its access log shows the protocol of every request); a second caddy that speaks HTTP/1.1
// only has the client fall back to it. The same cases run without caddy.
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
  const std::string dir = pki.dir().path();
  struct Front {
    uint16_t port;
    std::string log, accessLog;
    std::unique_ptr<dialer::Peer> peer;
  };
  // Starts a caddy in front of the Sudoku port; protocols limits what it speaks.
  auto startCaddy = [&](const std::string& name, const std::string& protocols) -> Front {
    Front f;
    f.port = dialer::FreePort();
    f.log = dir + "/" + name + ".log";
    f.accessLog = dir + "/" + name + "-access.log";
    const std::string conf = dir + "/" + name + ".Caddyfile";
    std::ofstream(conf) << "{\n  admin off\n  auto_https disable_redirects\n  skip_install_trust\n"
                        << (protocols.empty() ? "" : "  servers {\n    protocols " + protocols + "\n  }\n") << "}\n"
                        << "https://localhost:" << f.port << " {\n  bind 127.0.0.1\n  tls " << pki.Cert() << " " << pki.Key()
                        << "\n  log {\n    output file " << f.accessLog << "\n    format json\n  }\n"
                        << "  reverse_proxy 127.0.0.1:" << sudokuPort << " {\n    flush_interval -1\n  }\n}\n";
    std::string why;
    f.peer = dialer::Peer::Start({"env", "HOME=" + dir, "XDG_DATA_HOME=" + dir, "XDG_CONFIG_HOME=" + dir, "caddy", "run",
                                  "--adapter", "caddyfile", "--config", conf},
                                 "127.0.0.1", f.port, f.log, &why);
    EXPECT_TRUE(f.peer) << name << ": " << why;
    return f;
  };
  Front h2 = startCaddy("caddy-h2", "");
  Front h1 = startCaddy("caddy-h1", "h1");
  ASSERT_TRUE(h2.peer && h1.peer);
  enum class Via { kDirect, kCaddyH2, kCaddyH1 };
  struct Case {
    std::string mode, mux;
    Via via;
  };
  const Case cases[] = {
      {"stream", "", Via::kCaddyH2}, {"poll", "", Via::kCaddyH2}, {"auto", "", Via::kCaddyH2},
      {"auto", "auto", Via::kCaddyH2}, {"stream", "", Via::kCaddyH1}, {"poll", "", Via::kCaddyH1},
      {"auto", "auto", Via::kCaddyH1}, {"stream", "", Via::kDirect}, {"poll", "", Via::kDirect},
      {"auto", "auto", Via::kDirect},
  };
  for (const auto& c : cases) {
    Front* front = c.via == Via::kCaddyH2 ? &h2 : c.via == Via::kCaddyH1 ? &h1 : nullptr;
    const std::string what = c.mode + (c.mux.empty() ? "" : " shared") +
                             (c.via == Via::kCaddyH2   ? " via caddy (h2)"
                              : c.via == Via::kCaddyH1 ? " via caddy (http/1.1 only)"
                                                       : " direct");
    const std::streamoff logFrom = front ? FileSize(front->accessLog) : 0;
    adapter::outbound::SudokuOption o;
    o.Name = "tunnel";
    o.Server = "127.0.0.1";
    o.Port = front ? front->port : sudokuPort;
    o.Key = r.Key;
    o.HTTPMaskMode = c.mode;
    o.PathRoot = "edge";
    o.HTTPMaskMultiplex = c.mux;
    if (front) {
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
        // The upstream's end crosses as the end trailer: the echo's close arrives as EOF.
        EXPECT_TRUE((*conn)->CloseWrite()) << what;
        uint8_t one[1];
        auto end = co_await (*conn)->Read(one);
        EXPECT_TRUE(!end && Is(end.error(), ErrEOF)) << what << ": " << (end ? "a byte" : end.error().Message());
        (void)(*conn)->Close();
      }
      if (!c.mux.empty()) {
        const auto& shared = (*a)->SharedTunnelClient();
        EXPECT_TRUE(shared) << what;
        if (shared && front) {
          const bool wantH2 = c.via == Via::kCaddyH2;
          EXPECT_EQ(shared->client()->negotiatedProtocol(), wantH2 ? "h2" : "http/1.1") << what;
          EXPECT_EQ(shared->client()->h2Requests() > 0, wantH2) << what;
        }
      }
    })) << what << "\n" << (front ? dialer::CommandOutput("tail -20 " + front->log) : "");
    if (front) {
      // caddy writes a request's line when it ends, and the sessions' close requests end
      // after the dials: the log is read once it has stopped growing.
      std::streamoff size = FileSize(front->accessLog);
      for (int wait = 0, still = 0; wait < 50 && still < 5; ++wait) {
        std::this_thread::sleep_for(100ms);
        const std::streamoff now = FileSize(front->accessLog);
        still = now == size && now > logFrom ? still + 1 : 0;
        size = now;
      }
      const ProtoCount n = LoggedProtocols(front->accessLog, logFrom);
      if (c.via == Via::kCaddyH2) {
        EXPECT_GE(n.h2, 4) << what;
        EXPECT_EQ(n.h1, 0) << what;
        // Every request of a tunnel client rides its one HTTP/2 connection: one client per
        // dial, or one for both when they share it.
        EXPECT_EQ(n.ports.size(), c.mux.empty() ? 2u : 1u) << what << "\n" << n.lines;
      } else {
        EXPECT_GE(n.h1, 4) << what;
        EXPECT_EQ(n.h2, 0) << what;
      }
    }
  }
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace engine::listener::sudoku

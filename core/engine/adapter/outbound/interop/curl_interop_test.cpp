// curl's SOCKS clients against our SOCKS4/4a/5 server handshakes: the server answers the
// CONNECT itself with a small HTTP response that names the destination it was asked for.

#include <gtest/gtest.h>

#include <cstdio>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/socks4/socks4.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace s5 = transport::socks5;
namespace s4 = transport::socks4;

// Checks the SOCKS server handshakes with the real curl program. Serve accepts connections and
// runs the SOCKS4 or SOCKS5 handshake, then starts Answer, which plays the destination itself and
// returns the requested address and user as the HTTP body. Nothing is dialed onward, so names such
// as name.test need not resolve. The test compares curl's output with that body.
awaitable<void> Answer(TCPConnPtr c, std::string dest, std::string user) {
  uint8_t buf[2048];
  (void)co_await c->Read(buf);  // the request
  std::string body = dest + " " + user;
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
  (void)c->Close();
}

// Runs until Accept fails, which closing the listener brings about. A failed handshake drops only
// its own connection, so the refused logins do not stop later cases.
awaitable<void> Serve(std::shared_ptr<TCPListener> l, bool v4) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto verify = [](std::string_view u, std::string_view p) { return u == "bob" && (p == "pw" || p.empty()); };
    if (v4) {
      auto hs = co_await s4::ServerHandshake(**c, {});
      if (hs.err) {
        (void)(*c)->Close();
        continue;
      }
      Spawn(Answer(*c, hs.addr, hs.user));
    } else {
      auto hs = co_await s5::ServerHandshake(**c, verify);
      if (hs.err) {
        (void)(*c)->Close();
        continue;
      }
      Spawn(Answer(*c, s5::AddrString(hs.addr), hs.user));
    }
  }
}

// Errors are silenced, so a refused handshake yields an empty string. Six cases of at most 5s each
// fit the 40s limit.
std::string Curl(const std::string& args) {
  return zup::interop::dialer::CommandOutput("curl -s --max-time 5 " + args + " 2>/dev/null");
}

TEST(CurlInterop, SocksServerHandshakes) {
  ZUP_NEED_PROGRAMS("curl");
  auto l5r = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  auto l4r = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(l5r && l4r);
  std::shared_ptr<TCPListener> l5 = std::move(*l5r), l4 = std::move(*l4r);
  std::string p5 = std::to_string(l5->Addr().Port()), p4 = std::to_string(l4->Addr().Port());
  struct Case {
    std::string args, want;
  } cases[] = {
      {"-U bob:pw --socks5 127.0.0.1:" + p5 + " http://127.0.0.1:81/", "127.0.0.1:81 bob"},
      {"-U bob:pw --socks5-hostname 127.0.0.1:" + p5 + " http://name.test:82/", "name.test:82 bob"},
      {"-U bob:bad --socks5-hostname 127.0.0.1:" + p5 + " http://name.test:82/", ""},
      {"--socks5-hostname 127.0.0.1:" + p5 + " http://name.test:82/", ""},  // no method acceptable
      {"--socks4 127.0.0.1:" + p4 + " http://127.0.0.1:83/", "127.0.0.1:83 "},
      {"--socks4a 127.0.0.1:" + p4 + " http://name4.test:84/", "name4.test:84 "},
  };
  EXPECT_TRUE(RunFor(40s, [&]() -> awaitable<void> {
    Spawn(Serve(l5, false));
    Spawn(Serve(l4, true));
    for (const auto& c : cases) {
      const std::string* args = &c.args;
      // Curl waits for the servers that run as coroutines here, so it runs as blocking work and
      // leaves them free to answer.
      std::string got = co_await RunBlocking([args] { return Curl(*args); });
      EXPECT_EQ(got, c.want) << c.args;
    }
  }));
  (void)l5->Close();
  (void)l4->Close();
}

}  // namespace
}  // namespace engine::adapter::outbound

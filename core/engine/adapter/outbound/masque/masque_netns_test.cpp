// The MASQUE outbound against the quic-go harness's MASQUE server (quicpeer -masque): the test
// moves into a network namespace of its own, where the harness moves the tunnel's packets
// to and from a TUN device (10.99.N.1/24) with nginx and a UDP echo behind it. curl reaches
// nginx through a SOCKS5 front of the test that dials through our outbound: over the IP
// tunnel on HTTP/3 and on HTTP/2, and in the layer-4 mode whose CONNECT streams the harness
// relays to TCP. Refused tunnels (status 201 and 403, a server without the datagram
// setting) give their texts. Needs root, nginx, curl and the harness; without them it fails.

#include <signal.h>

#include <gtest/gtest.h>

#include <optional>

#include "core/engine/adapter/outbound/masque.h"
#include "core/engine/adapter/outbound/masque/harness.h"
#include "core/engine/adapter/outbound/masque/udp_echo_test.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/masque/test_server.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {
namespace harness {

using namespace masque_harness;

using namespace std::chrono_literals;
namespace tp = transport::masque::testpeer;
namespace s5 = transport::socks5;
namespace idl = zup::interop::dialer;
using Bytes = std::vector<uint8_t>;

// A SOCKS5 server whose connections go out through the outbound.
awaitable<void> SocksFront(std::shared_ptr<TCPListener> l, std::shared_ptr<Masque> m) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn([](TCPConnPtr c, std::shared_ptr<Masque> m) -> awaitable<void> {
      auto hs = co_await s5::ServerHandshake(*c, {});
      auto to = hs.err ? std::nullopt : s5::AddrUDPAddr(hs.addr);
      if (!to) {
        (void)c->Close();
        co_return;
      }
      auto md = std::make_shared<Metadata>();
      md->DstIP = to->Addr();
      md->DstPort = to->Port();
      auto out = co_await m->DialContext(Context(), md);
      if (!out) {
        (void)c->Close();
        co_return;
      }
      co_await common::net::Relay(c, ConnPtr(*out));
    }(*c, m));
  }
}

awaitable<std::string> Curl(uint16_t socks, const std::string& url, int max_seconds = 60) {
  const std::string cmd = "curl -s --max-time " + std::to_string(max_seconds) + " --socks5 127.0.0.1:" +
                          std::to_string(socks) + " " + url + " 2>&1";
  // Named first: temporaries in a co_await's arguments are not safe with this compiler.
  const std::string* c = &cmd;
  auto run = [c] { return idl::CommandOutput(*c); };
  std::string out = co_await RunBlocking(run);
  co_return out;
}

#define NEED_NAMESPACE()                                   \
  do {                                                     \
    std::string why_ns;                                    \
    ASSERT_TRUE(EnterNamespace(&why_ns)) << why_ns;        \
  } while (0)

TEST(MasqueHarness, CurlAndUdpEchoThroughTheIPTunnel) {
  ZUP_NEED_PROGRAMS("nginx", "curl");
  NEED_NAMESPACE();
  Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.why;
  struct Case {
    const char* mode;     // the harness's
    const char* network;  // the outbound's
    int subnet;
  } cases[] = {{"h3", "", 1}, {"h2", ", network: h2", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string net = "10.99." + std::to_string(c.subnet) + ".";
    Harness h;
    ASSERT_TRUE(h.Start({"-masque", c.mode, "-tun", std::string("mq") + c.mode, "-tun-addr", net + "1/24", "-udp-echo",
                         ":7001"}))
        << h.why;
    // quic-go takes DATAGRAM frames of at most 1220 bytes: the tunnel's MTU is 1200 here (the
    // harness's TUN has the same).
    auto m = MakeOutbound(h.port, ", ip: " + net + "2, udp: true, mtu: 1200" + std::string(c.network));
    ASSERT_TRUE(m) << m.error().Message();
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    std::shared_ptr<TCPListener> front = std::move(*l);
    const uint16_t socks = front->Addr().Port();
    EXPECT_TRUE(RunFor(240s, [&]() -> awaitable<void> {
      Spawn(SocksFront(front, *m));
      EXPECT_EQ(co_await Curl(socks, "http://" + net + "1/index.html"), "served-through-masque") << h.Log();
      // Full-size packets: 2 MiB down.
      const std::string big = co_await Curl(socks, "http://" + net + "1/big.bin");
      EXPECT_EQ(big.size(), nginx.big.size());
      EXPECT_TRUE(big == nginx.big) << "the 2 MiB body came back altered";
      auto e = co_await masque_testing::UdpEcho(**m, AddrPort(IP::MustParse(net + "1"), 7001), "ping through " + std::string(c.mode));
      EXPECT_TRUE(e && *e == "ping through " + std::string(c.mode)) << (e ? *e : e.error().Message()) << "\n" << h.Log();
      // A datagram that fills the tunnel's MTU both ways.
      const std::string full(1200 - 28, 'f');
      auto fe = co_await masque_testing::UdpEcho(**m, AddrPort(IP::MustParse(net + "1"), 7001), full);
      EXPECT_TRUE(fe && *fe == full) << (fe ? std::to_string(fe->size()) : fe.error().Message()) << "\n" << h.Log();
      // The server ends the tunnel under a slow download: the outbound notices, and the next
      // dial opens a new tunnel over the same stack.
      auto slow = std::make_shared<std::optional<std::string>>();
      Spawn([](uint16_t socks, std::string url, std::shared_ptr<std::optional<std::string>> out) -> awaitable<void> {
        *out = co_await Curl(socks, url, 3);
      }(socks, "http://" + net + "1/slow/big.bin", slow));
      // 2 MiB at 100 kB/s: a second in, the download is under way.
      (void)co_await Sleep(Context(), 1s);
      ::kill(h.peer->pid(), SIGUSR1);
      for (int i = 0; i < 300 && (*m)->Running(); i++) (void)co_await Sleep(Context(), 100ms);
      EXPECT_FALSE((*m)->Running()) << h.Log();
      for (int i = 0; i < 300 && !slow->has_value(); i++) (void)co_await Sleep(Context(), 100ms);
      EXPECT_TRUE(slow->has_value() && (*slow)->size() < nginx.big.size());
      EXPECT_EQ(co_await Curl(socks, "http://" + net + "1/index.html"), "served-through-masque") << h.Log();
      EXPECT_TRUE((*m)->Running());
      (void)front->Close();
      (void)(*m)->Close();
    })) << h.Log();
    const std::string log = h.Log();
    EXPECT_NE(log.find("masque: tunnel open 2"), std::string::npos) << log;
    EXPECT_NE(log.find("masque: closed 1 connections"), std::string::npos) << log;
    if (std::string_view(c.mode) == "h3") {
      EXPECT_NE(log.find("masque: settings h3-datagram=1 provider-datagram=1"), std::string::npos) << log;
      EXPECT_NE(log.find("masque: routes ok"), std::string::npos) << log;
      EXPECT_NE(log.find("protocol=\"cf-connect-ip\""), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("authority=masque.test:443 cf-connect-proto=\"cf-connect-ip\" pq-enabled=\"false\""),
                std::string::npos)
          << log;
    }
  }
}

TEST(MasqueHarness, LayerFourStreamsRelayedToTcp) {
  ZUP_NEED_PROGRAMS("nginx", "curl");
  NEED_NAMESPACE();
  Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.why;
  Harness h;
  ASSERT_TRUE(h.Start({"-masque", "l4"})) << h.why;
  auto m = MakeOutbound(h.port, ", network: h3-l4proxy");
  ASSERT_TRUE(m) << m.error().Message();
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  std::shared_ptr<TCPListener> front = std::move(*l);
  const uint16_t socks = front->Addr().Port();
  EXPECT_TRUE(RunFor(240s, [&]() -> awaitable<void> {
    Spawn(SocksFront(front, *m));
    // Two transfers on streams of one connection, one of them full size.
    EXPECT_EQ(co_await Curl(socks, "http://127.0.0.1/index.html"), "served-through-masque") << h.Log();
    const std::string big = co_await Curl(socks, "http://127.0.0.1/big.bin");
    EXPECT_TRUE(big == nginx.big) << big.size();
    // Nothing listens on port 81: the relay answers 502.
    auto md = std::make_shared<Metadata>();
    md->DstIP = IP::V4(127, 0, 0, 1);
    md->DstPort = 81;
    auto refused = co_await (*m)->DialContext(Context(), md);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().Message(), "CONNECT rejected with status 502");
    }
    (void)front->Close();
    (void)(*m)->Close();
  })) << h.Log();
  const std::string log = h.Log();
  EXPECT_NE(log.find("masque: relay 127.0.0.1:80"), std::string::npos) << log;
  EXPECT_EQ(log.find("tunnel open"), std::string::npos) << log;
}

TEST(MasqueHarness, RefusedTunnels) {
  NEED_NAMESPACE();
  struct Case {
    std::vector<std::string> flags;
    std::string text;  // a part of the dial's error
  } cases[] = {
      {{"-status", "201"}, "failed to dial connect-ip: 201 Created"},
      {{"-status", "403"}, "connect-ip: server responded with 403"},
      {{"-no-datagram-setting"}, "connect-ip: server didn't enable datagrams"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string net = "10.99." + std::to_string(10 + n) + ".";
    std::vector<std::string> flags = {"-masque", "h3", "-tun", "mqr" + std::to_string(n++), "-tun-addr", net + "1/24"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Harness h;
    ASSERT_TRUE(h.Start(flags)) << h.why;
    auto m = MakeOutbound(h.port, ", ip: " + net + "2");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      auto md = std::make_shared<Metadata>();
      md->DstIP = IP::MustParse(net + "1");
      md->DstPort = 80;
      auto r = co_await (*m)->DialContext(Context(), md);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << r.error().Message();
      }
      EXPECT_FALSE((*m)->Running());
      (void)(*m)->Close();
    })) << h.Log();
  }
}

}  // namespace harness
}  // namespace
}  // namespace engine::adapter::outbound

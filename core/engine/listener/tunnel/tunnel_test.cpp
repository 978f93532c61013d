/*
 * Runs the fixed-target listener on loopback sockets against a fake tunnel that records what it is
 * handed. The tests check the metadata of a TCP connection, the refusal of a target without a
 * port, and that replies to two UDP clients do not mix. Listeners that should start bind port 0,
 * and the tests read the real port back from Address(), so they need no fixed port.
 */
#include "core/engine/listener/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "core/engine/listener/inbound/fake_tunnel_test.h"

namespace engine::listener::tunnel {
namespace {

using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;

TEST(TunnelListener, TCPRecords) {
  struct Case {
    std::string proxy;
    Additions additions;
    std::string want_proxy, want_name;
  };
  // The last case shows the precedence: a special proxy in the additions beats the proxy argument.
  const Case cases[] = {
      {"", {}, "", ""},
      {"proxy-a", {}, "proxy-a", ""},
      {"proxy-a", {inbound::WithSpecialProxy("proxy-b"), inbound::WithInName("t")}, "proxy-b", "t"},
  };
  for (const auto& c : cases) {
    // The body is a coroutine, where the plain return inside the ASSERT macros does not compile,
    // so it uses EXPECT and leaves with co_return.
    EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      auto t = std::make_shared<FakeTunnel>();
      auto l = New("127.0.0.1:0", "192.0.2.10:53", c.proxy, inbound::ListenConfig(), t, c.additions);
      EXPECT_TRUE(l);
      if (!l) co_return;
      auto at = *AddrPort::Parse((*l)->Address());
      auto conn = co_await DialTCP({}, at);
      EXPECT_TRUE(conn);
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen);
      if (seen) {
        const auto& m = *seen->metadata;
        EXPECT_EQ(m.DstIP.String(), "192.0.2.10");
        EXPECT_EQ(m.DstPort, 53);
        EXPECT_EQ(m.Type, constant::Type::TUNNEL);
        EXPECT_EQ(m.SpecialProxy, c.want_proxy) << c.proxy;
        EXPECT_EQ(m.InName, c.want_name) << c.proxy;
        // The port the system chose, not the 0 that was asked for.
        EXPECT_EQ(m.InPort, at.Port());
        EXPECT_EQ(m.SrcIP.String(), "127.0.0.1");
        (void)seen->conn->Close();
      }
      (void)(*l)->Close();
    }));
  }
}

TEST(TunnelListener, TargetWithoutPortLeavesThePortFree) {
  // Borrows a port from the system and gives it back, to have a concrete address that should be
  // free.
  auto probe = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(probe);
  std::string addr = (*probe)->Addr().String();
  (void)(*probe)->Close();
  probe->reset();
  auto t = std::make_shared<FakeTunnel>();
  auto l = New(addr, "192.0.2.10", "", inbound::ListenConfig(), t);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "invalid target address 192.0.2.10");
  auto u = NewUDP(addr, "192.0.2.10", "", inbound::ListenConfig(), t);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "invalid target address 192.0.2.10");
  // Binds only if New closed the socket it had opened before it refused the target.
  EXPECT_TRUE(ListenTCP(*AddrPort::Parse(addr)));
}

TEST(TunnelListener, TwoUDPClientsStayApart) {
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->echo_udp = true;
    // The listener ignores this address when it sends a reply, so both clients must still get
    // theirs.
    t->reply_from = NetAddr("udp", *AddrPort::Parse("9.9.9.9:5353"));
    auto pc = NewUDP("127.0.0.1:0", "dns.example:53", "px", inbound::ListenConfig(), t);
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    NetAddr at("udp", *AddrPort::Parse((*pc)->Address()));
    auto a = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto b = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    (void)co_await (*a)->WriteTo(AsBytes("from-a"), at);
    (void)co_await (*b)->WriteTo(AsBytes("from-b"), at);
    for (int i = 0; i < 2; i++) {
      UDPConnPtr c = i == 0 ? *a : *b;
      std::vector<uint8_t> buf(64);
      (void)c->SetReadDeadline(SteadyClock::now() + std::chrono::seconds(10));
      auto r = co_await c->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (!r) continue;
      // The bare payload, no header; each client gets its own.
      std::string got(buf.begin(), buf.begin() + r->n);
      EXPECT_EQ(got, i == 0 ? "from-a" : "from-b");
    }
    // Either client's datagram may come first, so the payload decides whose port is expected.
    for (int i = 0; i < 2; i++) {
      auto p = co_await NextOf(t->udp);
      EXPECT_TRUE(p);
      if (!p) continue;
      // A target given by name reaches the tunnel as a name, not as an address.
      EXPECT_EQ(p->metadata->Host, "dns.example");
      EXPECT_EQ(p->metadata->Type, constant::Type::TUNNEL);
      EXPECT_EQ(p->metadata->SpecialProxy, "px");
      uint16_t want = (std::string(p->data.begin(), p->data.end()) == "from-a" ? *a : *b)->LocalAddr().Port();
      EXPECT_EQ(p->packet->LocalAddr().Port(), want);
      EXPECT_EQ(p->metadata->SrcPort, want);
    }
    (void)(*pc)->Close();
  }));
}

}  // namespace
}  // namespace engine::listener::tunnel

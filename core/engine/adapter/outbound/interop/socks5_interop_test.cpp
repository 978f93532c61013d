/*
 * Runs the SOCKS5 outbound against microsocks for password login and dante for CONNECT and UDP
 * ASSOCIATE, and checks the error text when no proxy listens. Data travels from the adapter
 * through the proxy to an echo service on loopback and back, where it is compared with what was
 * sent. The sockets are bound before the coroutine starts, because their ports go into the dial
 * targets, and closing them ends the echo loops.
 */
#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using interop::Peer;

using interop::EchoTCP;
using interop::EchoUDP;
using interop::Transfer;

// Returns null when NewSocks5 rejects the option. Leaving user and pass out gives the login-free
// setup used with dante.
std::shared_ptr<Socks5> Adapter(uint16_t port, std::string user = {}, std::string pass = {}, bool udp = false) {
  Socks5Option o;
  o.Name = "s5";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  o.UDP = udp;
  auto a = NewSocks5(std::move(o));
  return a ? *a : nullptr;
}

using interop::Target;

TEST(Socks5Interop, MicrosocksUserPassword) {
  Peer peer = interop::StartMicrosocks("alice", "s3cret");
  ZUP_NEED_PEER(peer.Ready(), peer.Why());
  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(lr);
  std::shared_ptr<TCPListener> l0 = std::move(*lr);
  auto* l = &l0;
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Spawn(EchoTCP(l0));
    auto good = Adapter(peer.Port(), "alice", "s3cret");
    auto c = co_await good->DialContext({}, Target((*l)->Addr().Port()));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) {
      EXPECT_EQ((*c)->Chains(), (constant::Chain{"s5"}));
      EXPECT_TRUE(co_await Transfer(**c));
      (void)(*c)->Close();
    }
    // A wrong password, a missing one and no credentials at all: each must already fail the dial,
    // since login is part of the SOCKS5 negotiation.
    struct Case {
      std::string user, pass;
    } bad[] = {{"alice", "wrong"}, {"alice", ""}, {"", ""}};
    for (const auto& b : bad) {
      auto r = co_await Adapter(peer.Port(), b.user, b.pass)->DialContext({}, Target((*l)->Addr().Port()));
      EXPECT_FALSE(r.has_value()) << b.user << "/" << b.pass;
    }
    (void)(*l)->Close();
  }));
}

TEST(Socks5Interop, DanteConnectAndUDPAssociate) {
  Peer peer = interop::StartDante();
  ZUP_NEED_PEER(peer.Ready(), peer.Why());
  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(lr);
  std::shared_ptr<TCPListener> l0 = std::move(*lr);
  auto* l = &l0;
  auto u = ListenUDP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(u);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Spawn(EchoTCP(l0));
    Spawn(EchoUDP(*u));
    auto a = Adapter(peer.Port(), {}, {}, true);
    EXPECT_TRUE(a->SupportUDP());
    auto c = co_await a->DialContext({}, Target((*l)->Addr().Port()));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) {
      EXPECT_TRUE(co_await Transfer(**c));
      (void)(*c)->Close();
    }

    // The second argument marks the target as UDP; the port is the UDP echo's, which is chosen
    // separately from the TCP listener's.
    auto pc = co_await a->ListenPacketContext({}, Target((*u)->LocalAddr().Port(), true));
    EXPECT_TRUE(pc.has_value()) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    // Serves as destination and as expected source: replies must carry the echo's address, not
    // that of dante's relay.
    NetAddr echo("udp", AddrPort(IP::MustParse("127.0.0.1"), (*u)->LocalAddr().Port()));
    std::vector<uint8_t> payload(100, 0x5a), back(2048);
    for (int i = 0; i < 3; ++i) {
      // Bytes 0, 1 and 2 tell the rounds apart, so a late reply from an earlier round would fail
      // the comparison.
      payload[0] = static_cast<uint8_t>(i);
      (void)(*pc)->SetReadDeadline(SteadyClock::now() + 2s);
      auto w = co_await (*pc)->WriteTo(payload, echo);
      EXPECT_TRUE(w && *w == 100);  // the payload's length, not the datagram's
      auto r = co_await (*pc)->ReadFrom(back);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
      if (!r) co_return;
      EXPECT_EQ(r->n, 100u);
      EXPECT_EQ(r->addr.String(), echo.String());
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back.begin()));
    }
    (void)(*pc)->Close();
    (void)(*l)->Close();
    (void)(*u)->Close();
  }));
}

TEST(Socks5Interop, ConnectErrorNamesTheServer) {
  // Nothing is started on this port, so the connection to the proxy itself fails and the target
  // port 80 plays no part.
  uint16_t closedPort = interop::FreePort();
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await Adapter(closedPort)->DialContext({}, Target(80));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      // Compares the prefix alone, because the text after it depends on the system's connect
      // error.
      EXPECT_TRUE(r.error().Message().starts_with("127.0.0.1:" + std::to_string(closedPort) + " connect error: "));
    }
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound

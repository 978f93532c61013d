/*
 * Checks the relay adapter's construction and its traffic against small relays run on loopback.
 * Each network test listens on a port chosen by the system, spawns a one-connection relay on the
 * same loop, and dials it through the adapter. One relay accepts and echoes, which shows the
 * request bytes and the datagram path; the other refuses, which shows the error text.
 */
#include "core/engine/adapter/outbound/gostrelay.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The name is fixed because the refusal message checked in the construction test contains it.
GostRelayOption RelayOpt(std::string server, int port) {
  GostRelayOption o;
  o.Name = "relay";
  o.Server = std::move(server);
  o.Port = port;
  o.UDP = true;
  return o;
}

TEST(GostRelayAdapter, Construction) {
  struct Case {
    std::string server;
    int port;
    bool ok;
    std::string addr;
  };
  // Covers both sides of the port limits: 1 and 65535 pass, while 0, -1 and 65536 fail. An IPv6
  // server gets brackets in the address, so "::1" with port 1 gives "[::1]:1".
  const Case cases[] = {
      {"relay.test", 65535, true, "relay.test:65535"}, {"::1", 1, true, "[::1]:1"}, {"relay.test", 65536, false, ""},
      {"relay.test", 0, false, ""},                    {"relay.test", -1, false, ""}, {"", 80, false, ""},
  };
  for (const auto& c : cases) {
    auto a = NewGostRelay(RelayOpt(c.server, c.port));
    if (c.ok) {
      ASSERT_TRUE(a) << c.server << ":" << c.port << ": " << a.error().Message();
      EXPECT_EQ((*a)->Addr(), c.addr);
      EXPECT_EQ((*a)->Type(), AdapterType::GostRelay);
      EXPECT_FALSE((*a)->ProxyInfo().SMUX);
    } else {
      EXPECT_TRUE(!a && a.error().Message() == "gost-relay relay requires a valid server and port")
          << c.server << ":" << c.port;
    }
  }
  // Mux and the dialer proxy reach ProxyInfo from the options, so setting them here must show
  // there.
  auto o = RelayOpt("relay.test", 1);
  o.Mux = true;
  o.basic.DialerProxy = "front";
  auto a = NewGostRelay(o);
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->ProxyInfo().SMUX);
  EXPECT_EQ((*a)->ProxyInfo().DialerProxy, "front");
}

// A relay that answers status 0 and echoes: the UDP request names the mapped target as IPv4,
// and the datagram comes back from it.
TEST(GostRelayAdapter, UdpToAMappedTargetThroughARelay) {
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  std::shared_ptr<TCPListener> ln = std::move(*l);
  // The relay reads exactly this many bytes before it answers. If the request changes length, this
  // must change too, or the relay waits for more or echoes the surplus as if it were a datagram.
  const Bytes want = {1, 0x81, 0, 15, 2, 0, 7, 1, 10, 0, 0, 1, 0, 53, 4, 0, 2, 0, 1};
  Bytes got(want.size());
  auto a = NewGostRelay(RelayOpt("127.0.0.1", ln->Addr().Port()));
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // The listener and buffer are parameters, not captures: parameters live in the coroutine's
    // frame, while the lambda object is gone once Spawn's statement ends.
    Spawn([](std::shared_ptr<TCPListener> ln, Bytes* got) -> awaitable<void> {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      if (!co_await ReadFull(**c, *got)) co_return;
      const uint8_t resp[] = {1, 0, 0, 0};
      if (!co_await (*c)->Write(resp)) co_return;
      Bytes buf(4096);
      // Echoes raw bytes, framing included, until a read or write fails, as happens once the
      // client closes.
      for (;;) {
        auto r = co_await (*c)->Read(buf);
        if (!r || !co_await (*c)->Write(std::span(buf).first(*r))) break;
      }
    }(ln, &got));
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IP::MustParse("::ffff:10.0.0.1");
    m->DstPort = 53;
    auto pc = co_await (*a)->ListenPacketContext({}, m);
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    const uint8_t q[] = {'d', 'n', 's'};
    EXPECT_TRUE(co_await (*pc)->WriteTo(q, NetAddr("udp", AddrPort(IP::V4(10, 0, 0, 1), 53))));
    Bytes buf(64);
    auto d = co_await (*pc)->ReadFrom(buf);
    // Three is the length of "dns": the caller gets the payload alone, without the relay's
    // framing.
    EXPECT_TRUE(d && d->n == 3);
    (void)(*pc)->Close();
  }));
  EXPECT_EQ(got, want);
  (void)ln->Close();
}

// The relay's second reply byte, 3, must surface as "status 0x03 (forbidden)", after the relay's
// own address and not the target's.
TEST(GostRelayAdapter, RefusedRelayNamesTheAdapter) {
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  std::shared_ptr<TCPListener> ln = std::move(*l);
  auto a = NewGostRelay(RelayOpt("127.0.0.1", ln->Addr().Port()));
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Spawn([](std::shared_ptr<TCPListener> ln) -> awaitable<void> {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      // Four bytes are enough to know that a request has begun; its content is not checked here.
      Bytes req(4);
      if (!co_await ReadFull(**c, req)) co_return;
      const uint8_t resp[] = {1, 3, 0, 0};
      (void)co_await (*c)->Write(resp);
    }(ln));
    auto m = std::make_shared<Metadata>();
    m->Host = "example.com";
    m->DstPort = 443;
    auto c = co_await (*a)->DialContext({}, m);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Message(), "127.0.0.1:" + std::to_string(ln->Addr().Port()) +
                                         " connect error: gost relay connect failed with status 0x03 (forbidden)");
    }
  }));
  (void)ln->Close();
}

}  // namespace
}  // namespace engine::adapter::outbound

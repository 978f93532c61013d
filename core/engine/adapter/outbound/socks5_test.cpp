#include "core/engine/adapter/outbound/socks5.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace s5 = transport::socks5;

// Answers one UDP ASSOCIATE with the control connection's own address, so the relay is the
// UDP socket bound to the same port; then holds the control connection until told to drop it.
awaitable<void> AssociateServer(std::shared_ptr<TCPListener> l, std::shared_ptr<TCPConnPtr> control) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto hs = co_await s5::ServerHandshake(**c, {});
  if (hs.err) co_return;
  *control = *c;
  uint8_t b[64];
  while (co_await (*c)->Read(b)) {
  }
}

TEST(Socks5, RelayOnlyDatagramsAndControlLoss) {
  // The relay is the UDP socket of the listener's port number, which another program can hold:
  // another listener then.
  std::shared_ptr<TCPListener> l;
  Result<UDPConnPtr> relay = NewError("no port free for both");
  for (int i = 0; i < 50 && !relay; i++) {
    auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
    ASSERT_TRUE(lr);
    l = std::move(*lr);
    relay = ListenUDP(AddrPort(IP::MustParse("127.0.0.1"), l->Addr().Port()));
    if (!relay) (void)l->Close();
  }
  auto stranger = ListenUDP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(relay && stranger);
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = l->Addr().Port();
  o.UDP = true;
  auto a = NewSocks5(o);
  ASSERT_TRUE(a);
  auto control = std::make_shared<TCPConnPtr>();
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Spawn(AssociateServer(l, control));
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IP::MustParse("192.0.2.7");
    m->DstPort = 53;
    auto pc = co_await (*a)->ListenPacketContext({}, m);
    EXPECT_TRUE(pc.has_value()) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    std::vector<uint8_t> payload(100, 1), buf(2048);
    auto w = co_await (*pc)->WriteTo(payload, NetAddr("udp", AddrPort(m->DstIP, 53)));
    EXPECT_TRUE(w && *w == 100);
    auto got = co_await (*relay)->ReadFrom(buf);
    EXPECT_TRUE(got && got->n == 110);  // 3 header bytes, a 7-byte IPv4 address, the payload
    if (!got) co_return;
    NetAddr client = got->addr;

    auto src = s5::ParseAddr("198.51.100.1:5353");
    auto forged = s5::EncodeUDPPacket(src, std::vector<uint8_t>{'x'});
    auto genuine = s5::EncodeUDPPacket(src, std::vector<uint8_t>{'o', 'k'});
    std::vector<uint8_t> shortPacket = {0, 0};
    (void)co_await (*stranger)->WriteTo(*forged, client);  // not from the relay: ignored
    (void)co_await (*relay)->WriteTo(*genuine, client);
    auto r = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(r && r->n == 2 && buf[0] == 'o' && r->addr.String() == "198.51.100.1:5353");
    (void)co_await (*relay)->WriteTo(shortPacket, client);
    auto bad = co_await (*pc)->ReadFrom(buf);
    EXPECT_FALSE(bad.has_value());  // shorter than its header

    // The server drops the control connection: a pending read fails.
    Spawn([](std::shared_ptr<TCPConnPtr> c) -> awaitable<void> {
      co_await Yield();
      (void)(*c)->Close();
    }(control));
    auto after = co_await (*pc)->ReadFrom(buf);
    EXPECT_FALSE(after.has_value());
    (void)(*pc)->Close();
  }));
  (void)l->Close();
}

}  // namespace
}  // namespace engine::adapter::outbound

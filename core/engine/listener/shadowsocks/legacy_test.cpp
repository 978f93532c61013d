/*
 * Tests the legacy server at three depths: whole listeners reached through shadowsocks::New, New
 * called directly for its errors and its clean-up, and handleSocksUDP fed by hand with decrypted
 * datagrams. FakeTunnel stands behind the server and records what is handed over, so a test can
 * check the target and also that nothing arrived. Tests that go through shadowsocks::New register
 * the legacy constructor first and clear it at the end, as the registration is shared by the
 * process. Sockets are served only while RunFor runs the loop.
 */
#include "core/engine/listener/shadowsocks/legacy.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/transport/shadowsocks/shadowstream/stream.h"
#include "tests/interop/dialer/peer.h"

namespace engine::listener::shadowsocks::legacy {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunnel;
using testing::NextOf;

// The port is chosen before the server starts, because one Listen string has to serve TCP and UDP
// and a test may want to open the same port again. The password is the one the client side gives
// to PickCipher.
config::ShadowsocksServer LegacyRecord(std::string cipher, bool udp = true) {
  config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(zup::interop::dialer::FreePort());
  r.Cipher = std::move(cipher);
  r.Password = "legacy-pass";
  r.Udp = udp;
  return r;
}

// AddrList puts the TCP addresses first, so this is the stream address; UDP listens on the same
// port.
AddrPort FirstAddr(const MultiAddrListenerPtr& l) { return *AddrPort::Parse(l->AddrList().at(0)); }

// Streams and datagrams of every kind of method the table has, through our own client side
// of the table's ciphers.
TEST(LegacyShadowsocks, StreamsAndDatagramsForEachKindOfMethod) {
  SetLegacyConstructor(New);
  auto echoes = testing::StartEchoes();
  // The upper-case name must be found in the server and in the client's PickCipher alike.
  for (const char* cipher : {"aes-256-cfb", "RC4-MD5", "chacha20-ietf", "dummy", "aes-128-gcm"}) {
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    auto record = LegacyRecord(cipher);
    // The KCP settings are not read here: plain TCP and UDP sockets serve the method.
    record.KcpTun.Enable = std::string_view(cipher) == "RC4-MD5";
    auto l = shadowsocks::New(inbound::ListenConfig(), record, t, {});
    ASSERT_TRUE(l) << cipher << ": " << l.error().Message();
    auto c = transport::shadowsocks::core::PickCipher(cipher, {}, "legacy-pass");
    ASSERT_TRUE(c);
    const AddrPort server = FirstAddr(*l);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto tcp = co_await DialTCP({}, server);
      EXPECT_TRUE(tcp);
      if (!tcp) co_return;
      ConnPtr s = (*c)->StreamConn(*tcp);
      // Type 1, four address bytes, then the port with its high byte first: port 8080 is 0x1f90
      // and goes out as 0x1f, 0x90.
      std::vector<uint8_t> head = {0x01, 127, 0, 0, 1, uint8_t(echoes.tcpPort >> 8), uint8_t(echoes.tcpPort)};
      // The target goes out before any payload, as the server reads it first and passes on only
      // what follows.
      EXPECT_TRUE(co_await s->Write(head));
      EXPECT_EQ(co_await testing::EchoThrough(s, "through the legacy server"), "through the legacy server") << cipher;
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen) << cipher;
      // EXPECT does not stop the coroutine, so an empty result must be kept from being
      // dereferenced.
      if (seen) {
        EXPECT_EQ(seen->metadata->Type, constant::Type::SHADOWSOCKS);
        EXPECT_EQ(seen->metadata->DstPort, echoes.tcpPort);
      }
      (void)s->Close();

      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      EXPECT_TRUE(u);
      if (!u) co_return;
      PacketConnPtr pc = (*c)->PacketConn(*u);
      std::vector<uint8_t> dg = {0x01, 127, 0, 0, 1, uint8_t(echoes.udpPort >> 8), uint8_t(echoes.udpPort), 'p', 'i', 'n', 'g'};
      std::vector<uint8_t> back(2048);
      bool got = false;
      // UDP may lose a datagram, so the same one is sent again until an answer comes. Twenty tries
      // of 500 ms add up to 10 s, the limit of the surrounding RunFor.
      for (int i = 0; i < 20 && !got; ++i) {
        EXPECT_TRUE(co_await pc->WriteTo(dg, NetAddr("udp", server)));
        (void)pc->SetReadDeadline(SteadyClock::now() + 500ms);
        auto d = co_await pc->ReadFrom(back);
        if (!d) continue;
        // The answer equals the request byte for byte: the server puts the echo's address in
        // front, which is the address the request named as its target.
        got = true;
        // The reply names the host it comes from, then the payload.
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + std::ptrdiff_t(d->n)), dg) << cipher;
      }
      EXPECT_TRUE(got) << cipher;
      (void)pc->Close();
    })) << cipher;
    EXPECT_TRUE((*l)->Close());
  }
  SetLegacyConstructor({});
}

// A stream whose target cannot be read is closed and never reaches the tunnel.
TEST(LegacyShadowsocks, UnreadableTargetClosesTheStream) {
  SetLegacyConstructor(New);
  auto t = std::make_shared<FakeTunnel>();
  // The cases below write their bytes straight to the TCP socket, so they need "dummy" to let them
  // reach the address reader unchanged. UDP is off because only streams are tested.
  auto l = shadowsocks::New(inbound::ListenConfig(), LegacyRecord("dummy", false), t, {});
  ASSERT_TRUE(l);
  const AddrPort server = FirstAddr(*l);
  // 0x09 is not one of the address types 1, 3 and 4, so it fails at the first byte. The second
  // case promises an IPv4 address of 7 bytes and stops after 3.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"unknown address type", {0x09, 1, 2, 3, 4, 5, 6}},
      {"short then end", {0x01, 127, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto tcp = co_await DialTCP({}, server);
      EXPECT_TRUE(tcp);
      if (!tcp) co_return;
      EXPECT_TRUE(co_await (*tcp)->Write(c.bytes));
      (void)(*tcp)->CloseWrite();
      uint8_t b[16];
      // The server sends nothing, so this read can only end with the connection, and its failure
      // shows that the server closed it.
      auto r = co_await (*tcp)->Read(b);
      EXPECT_FALSE(r) << c.name;
      (void)(*tcp)->Close();
    })) << c.name;
  }
  // A client that sends nothing is closed once the head bound passes.
  const Duration before = inbound::HeadTimeout();
  // Set before dialling, since the server starts its guard as soon as it takes the connection. The
  // short value keeps the test from waiting out the normal bound.
  inbound::SetHeadTimeout(300ms);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto tcp = co_await DialTCP({}, server);
    EXPECT_TRUE(tcp);
    if (!tcp) co_return;
    uint8_t b[16];
    auto r = co_await (*tcp)->Read(b);
    EXPECT_FALSE(r) << "a silent client is let go";
    (void)(*tcp)->Close();
  }));
  inbound::SetHeadTimeout(before);
  // One look covers all the streams above: none of them may have reached the tunnel.
  EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> { EXPECT_FALSE(co_await NextOf(t->tcp, 200ms)); }));
  EXPECT_TRUE((*l)->Close());
  SetLegacyConstructor({});
}

// A packet connection that records what the packets send back.
class LegacyRecorder final : public common::net::packet::EnhancePacketConn {
 public:
  // Holds copies of the bytes, because the span passed to WriteTo belongs to a buffer that
  // WriteBackTo frees when it returns.
  std::vector<std::pair<std::vector<uint8_t>, NetAddr>> sent;
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<common::net::packet::Packet>> WaitReadFrom() override { co_return ErrEOF; }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr a) override {
    sent.emplace_back(std::vector<uint8_t>(b.begin(), b.end()), a);
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 8388)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
};

// Feeds handleSocksUDP with datagrams as they look after decryption, then checks the replies a
// packet sends. The ports are big-endian: 0x00 0x35 is 53, and 0x01 0xbb is 256 + 187 = 443. The
// refused cases leave payload and port out, as the loop moves on before it reads them.
TEST(LegacyShadowsocks, DatagramAddresses) {
  const NetAddr client("udp", AddrPort(IP::V4(127, 0, 0, 1), 40000));
  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
    bool handed;
    std::vector<uint8_t> payload;
    uint16_t port;
  } cases[] = {
      {"ipv4 exactly 7 bytes", {0x01, 1, 2, 3, 4, 0x00, 0x35}, true, {}, 53},
      {"ipv4 with payload", {0x01, 1, 2, 3, 4, 0x00, 0x35, 'a', 'b'}, true, {'a', 'b'}, 53},
      {"domain", {0x03, 3, 'a', '.', 'b', 0x01, 0xbb, 'z'}, true, {'z'}, 443},
      {"domain longer than the datagram", {0x03, 9, 'a', '.', 'b', 0x01, 0xbb}, false},
      {"domain without its length", {0x03}, false},
      {"short ipv6", {0x04, 0, 0, 0}, false},
      {"unknown type", {0x02, 1, 2, 3, 4, 0, 1}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTunnel>();
    auto rec = std::make_shared<LegacyRecorder>();
    auto b = common::buf::NewSize(64);
    b.Write(c.datagram);
    handleSocksUDP(rec, t, std::move(b), client, {});
    // No loop is needed here: handleSocksUDP passes the packet on within the call, so whatever was
    // handed over is already waiting.
    auto seen = t->udp.TryReceive();
    // Stops at the first mismatch, which also makes the dereferences below valid.
    ASSERT_EQ(seen.has_value(), c.handed) << c.name;
    if (!seen) continue;
    EXPECT_EQ(seen->data, c.payload) << c.name;
    EXPECT_EQ(seen->metadata->DstPort, c.port) << c.name;
    EXPECT_EQ(seen->metadata->Type, constant::Type::SHADOWSOCKS) << c.name;
    // The receiver of a packet must drop it, which releases its pooled buffer.
    seen->packet->Drop();
  }
  // Replies: an IP sender in its form, a host name as a type-3 address, none refused.
  auto t = std::make_shared<FakeTunnel>();
  auto rec = std::make_shared<LegacyRecorder>();
  auto b = common::buf::NewSize(64);
  b.Write(std::vector<uint8_t>{0x01, 1, 2, 3, 4, 0x00, 0x35});
  handleSocksUDP(rec, t, std::move(b), client, {});
  auto seen = t->udp.TryReceive();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    const uint8_t r[] = {'r'};
    EXPECT_TRUE(co_await seen->packet->WriteBackTo(r, NetAddr("udp", AddrPort(IP::V4(1, 2, 3, 4), 53))));
    EXPECT_TRUE(co_await seen->packet->WriteBackTo(r, NetAddr::Host("udp", "dns.example", 53)));
    // An empty address must be refused with an error; the next line maps a success to "" so that
    // it fails the comparison.
    auto none = co_await seen->packet->WriteBackTo(r, NetAddr());
    EXPECT_EQ(none ? "" : none.error().Message(), "address is invalid");
  }));
  // Two, not three: the refused reply must not have sent anything.
  ASSERT_EQ(rec->sent.size(), 2u);
  EXPECT_EQ(rec->sent[0].first, (std::vector<uint8_t>{0x01, 1, 2, 3, 4, 0x00, 0x35, 'r'}));
  // "dns.example" has 11 letters, hence the length byte 11. With type, length, name, port and the
  // one payload byte the datagram is 1 + 1 + 11 + 2 + 1 = 16 bytes.
  EXPECT_EQ(rec->sent[1].first, (std::vector<uint8_t>{0x03, 11, 'd', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                                      0x00, 0x35, 'r'}));
  // The reply goes to the client that sent the datagram; the address passed to WriteBackTo appears
  // only inside the bytes.
  EXPECT_EQ(rec->sent[0].second.String(), client.String());
  seen->packet->Drop();
}

// Calls legacy::New directly, so no constructor has to be registered. The first two checks fail
// before any socket is opened; the later ones are about sockets that were.
TEST(LegacyShadowsocks, NewAndClose) {
  auto t = std::make_shared<FakeTunnel>();
  // The cipher table's own error; several security layers at once; a bad obfs mode.
  EXPECT_EQ(New(inbound::ListenConfig(), LegacyRecord("aes-512-cfb"), t, {}).error().Message(), "cipher not supported");
  auto both = LegacyRecord("rc4-md5");
  both.SimpleObfs = {true, "websocket"};
  EXPECT_EQ(New(inbound::ListenConfig(), both, t, {}).error().Message(), "unsupported simple obfs mode: websocket");

  // A failing second address closes what the first opened: its port can be taken again.
  auto r = LegacyRecord("aes-128-cfb");
  const std::string first = r.Listen;
  // 256 is not a valid IPv4 octet, so the second address cannot be opened. By then the UDP and TCP
  // sockets of the first are open and their tasks spawned.
  r.Listen = first + ",256.0.0.1:1";
  EXPECT_FALSE(New(inbound::ListenConfig(), r, t, {}));
  {
    // Opening the first address again succeeds only if the failed New let go of both its sockets.
    auto again = LegacyRecord("aes-128-cfb");
    again.Listen = first;
    auto l = New(inbound::ListenConfig(), again, t, {});
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    if (l) {
      // TCP first, then UDP; after Close the sockets refuse.
      auto addrs = (*l)->AddrList();
      ASSERT_EQ(addrs.size(), 2u);
      EXPECT_EQ(addrs[0], first);
      EXPECT_EQ(addrs[1], first);
      EXPECT_TRUE((*l)->Close());
      // Close has returned, so the port must refuse a connection at once.
      EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
        auto c = co_await DialTCP({}, *AddrPort::Parse(first));
        EXPECT_FALSE(c);
      }));
    }
  }
  // No accept or datagram task outlives its closed listener, the one the failing address
  // closed included: each would hold the tunnel.
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    while (t.use_count() > 1) co_await SleepFor(10ms);
  }));
  EXPECT_EQ(t.use_count(), 1);
}

}  // namespace
}  // namespace engine::listener::shadowsocks::legacy

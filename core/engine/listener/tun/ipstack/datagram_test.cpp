// The user-space stack's UDP flows, NAT modes and time-outs, its own echo replies and the ICMP
// sessions, the too-big errors and the fragments of large replies.

#include <gtest/gtest.h>

#include "core/engine/listener/tun/ipstack/ipstack_test_util.h"

namespace engine::listener::tun::ipstack {
namespace {

using namespace std::chrono_literals;
using testing::Rig;

// The two remotes share an address and differ only in port, so the NAT test shows whether replies
// are filtered by port as well.
struct Family {
  const char* name;
  AddrPort client;
  AddrPort remote;
  AddrPort other;  // a second remote
};
// The order matters: TooBigForTheMtu picks index 0 for IPv4 and index 1 for IPv6.
const Family kFamilies[] = {
    {"v4", *AddrPort::Parse("198.18.0.1:40000"), *AddrPort::Parse("203.0.113.10:5353"),
     *AddrPort::Parse("203.0.113.10:5354")},
    {"v6", *AddrPort::Parse("[fdfe:dcba:9876::1]:40000"), *AddrPort::Parse("[2001:db8::10]:5353"),
     *AddrPort::Parse("[2001:db8::10]:5354")},
};

// Sends a reply through the writer of the handler's datagram; whether it reached the client.
bool Reply(Rig& rig, const inboundhandler::PacketWriterFactory& factory, AddrPort client, AddrPort from,
           std::string_view payload) {
  auto w = factory();
  bool ok = false;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    std::vector<uint8_t> b(payload.begin(), payload.end());
    // The address given here is the source the client should see, which the checks below compare
    // with the packet's header.
    auto r = co_await w->WritePacket(b, NetAddr("udp", from));
    ok = r.has_value();
  }));
  // The write has to succeed even when the stack drops the reply, so a filtered or late reply
  // shows only as an empty rig.out, and the caller decides whether that is right.
  EXPECT_TRUE(ok);
  if (rig.out.empty()) return false;
  auto p = rig.Take();
  packet::View v;
  EXPECT_TRUE(packet::Parse(p, v));
  EXPECT_TRUE(testing::ChecksumsOk(p));
  EXPECT_EQ(v.protocol, packet::kProtoUDP);
  EXPECT_EQ(AddrPort(v.src, v.src_port), from);
  EXPECT_EQ(AddrPort(v.dst, v.dst_port), client);
  EXPECT_EQ(std::string(p.begin() + long(v.payload), p.begin() + long(v.total)), payload);
  return true;
}

TEST(IpstackUdp, DatagramsReachTheHandlerInTheirOwnBuffer) {
  for (const auto& f : kFamilies) {
    Rig rig;
    auto p = testing::UdpPacket(f.client, f.remote, "hello");
    auto b = common::buf::Buffer::FromPool(p.size() + 64);
    b.Write(p);
    // Taken before Input, which empties b; the address is what later proves that the payload was
    // not moved.
    const uint8_t* base = b.Bytes().data();
    rig.core->Input(b);
    EXPECT_FALSE(b) << f.name << ": the buffer went to the handler";
    ASSERT_EQ(rig.handler->packets.size(), 1u) << f.name;
    const auto& g = rig.handler->packets[0];
    EXPECT_EQ(g.data, base + packet::HeaderLen(f.client.Addr().Is6())) << f.name << ": no copy";
    EXPECT_EQ(std::string(g.buf.Bytes().begin(), g.buf.Bytes().end()), "hello") << f.name;
    // The key is the client's address and port alone, without the remote.
    EXPECT_EQ(g.key, f.client) << f.name;
    EXPECT_EQ(AddrPort(g.m.Source.Addr, g.m.Source.Port), f.client) << f.name;
    EXPECT_EQ(AddrPort(g.m.Destination.Addr, g.m.Destination.Port), f.remote) << f.name;
    EXPECT_EQ(rig.core->UDPFlows(), 1u);
    // Replies carry the original destination as their source.
    EXPECT_TRUE(Reply(rig, g.writer, f.client, f.remote, "world")) << f.name;
  }
}

TEST(IpstackUdp, NatModesAndTimeOut) {
  struct Case {
    bool eim;
    bool other_remote_reaches_client;
  };
  // With endpoint-independent NAT a remote the client never wrote to may answer; in the other mode
  // its reply is dropped.
  const Case cases[] = {{false, false}, {true, true}};
  for (const auto& f : kFamilies)
    for (const auto& c : cases) {
      CoreOptions o;
      o.endpoint_independent_nat = c.eim;
      o.udp_timeout = 60s;
      Rig rig(o);
      rig.In(testing::UdpPacket(f.client, f.remote, "q"));
      ASSERT_EQ(rig.handler->packets.size(), 1u);
      // One factory, from the first datagram, serves the whole case. It must also reach the second
      // remote once the client has written there.
      const auto g = rig.handler->packets[0].writer;
      const std::string name = std::string(f.name) + (c.eim ? " eim" : " dependent");
      EXPECT_TRUE(Reply(rig, g, f.client, f.remote, "a")) << name;
      EXPECT_EQ(Reply(rig, g, f.client, f.other, "b"), c.other_remote_reaches_client) << name;
      // A dual-stack socket's mapped form of an IPv4 remote is the same remote.
      if (f.remote.Addr().Is4()) {
        AddrPort mapped(IP::From16(f.remote.Addr().As16()), f.remote.Port());
        // Reply is not used here because it expects the source to equal the address passed in,
        // while this packet must leave with the plain IPv4 form.
        auto w = g();
        EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
          std::vector<uint8_t> b = {'m'};
          (void)co_await w->WritePacket(b, NetAddr("udp", mapped));
        }));
        ASSERT_EQ(rig.out.size(), 1u) << name;
        packet::View v;
        auto p = rig.Take();
        ASSERT_TRUE(packet::Parse(p, v));
        EXPECT_EQ(v.version, 4) << name;
        EXPECT_EQ(AddrPort(v.src, v.src_port), f.remote) << name;
      }
      // The client's own datagram to the second remote opens that path in both modes.
      rig.In(testing::UdpPacket(f.client, f.other, "q2"));
      // In dependent mode this is the same reply that was dropped as "b"; only the client's
      // datagram in between makes it pass.
      EXPECT_TRUE(Reply(rig, g, f.client, f.other, "c")) << name;
      // Replies keep a flow alive; a flow quiet for the time-out is gone.
      rig.now += 59s;
      EXPECT_TRUE(Reply(rig, g, f.client, f.remote, "d")) << name;
      rig.now += 59s;
      // This is 118 s after the client's last datagram, so without the refresh by the reply at 59
      // s the 60 s time-out would have ended the flow.
      EXPECT_TRUE(Reply(rig, g, f.client, f.remote, "e")) << name;
      rig.now += 60s;
      // The flow has been quiet for exactly 60 s, and the reply is refused although Tick has not
      // been called yet: expiry does not wait for the sweep, which then removes the entry.
      EXPECT_FALSE(Reply(rig, g, f.client, f.remote, "late")) << name;
      rig.core->Tick(rig.now);
      EXPECT_EQ(rig.core->UDPFlows(), 0u) << name;
    }
}

TEST(IpstackUdp, LargeRepliesAreFragmentedToTheMtu) {
  for (const auto& f : kFamilies) {
    CoreOptions o;
    o.mtu = 1500;
    Rig rig(o);
    rig.In(testing::UdpPacket(f.client, f.remote, "q"));
    ASSERT_EQ(rig.handler->packets.size(), 1u);
    std::string big(4000, 'x');
    // Varying letters make a fragment placed at a wrong offset visible, which a run of one letter
    // would hide.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    auto w = rig.handler->packets[0].writer();
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      std::vector<uint8_t> b(big.begin(), big.end());
      (void)co_await w->WritePacket(b, NetAddr("udp", f.remote));
    }));
    // The datagram is 4008 bytes with its UDP header. IPv4 carries 1480 + 1480 + 1048; IPv6 has
    // 1452 bytes left after its 48 bytes of headers, rounded down to a multiple of 8, so 1448 +
    // 1448 + 1112.
    ASSERT_EQ(rig.out.size(), 3u) << f.name;
    // Reassembled by offset, the fragments give the whole datagram back.
    const bool v6 = f.client.Addr().Is6();
    std::vector<uint8_t> whole;
    bool last_seen = false;
    for (auto& p : rig.out) {
      EXPECT_LE(p.size(), 1500u) << f.name;
      size_t off, head;
      bool more;
      if (!v6) {
        // Flags and offset share these two bytes. The low 13 bits count units of 8 bytes, so an
        // offset of 1480 is stored as 185, and 0x2000 says more fragments follow.
        uint16_t fo = uint16_t((p[6] << 8) | p[7]);
        off = size_t(fo & 0x1fff) * 8;
        more = fo & 0x2000;
        head = 20;
        // A sum taken over a header with its checksum in place folds to 0 when the checksum is
        // right.
        EXPECT_EQ(packet::Fold(packet::Sum(std::span<const uint8_t>(p.data(), 20))), 0) << f.name;
      } else {
        // Next header 44 is the IPv6 fragment header, 8 bytes that follow the 40-byte fixed
        // header.
        ASSERT_EQ(p[6], 44) << f.name;
        uint16_t fo = uint16_t((p[42] << 8) | p[43]);
        // The offset sits in the upper 13 bits, so masking alone gives bytes, with no
        // multiplication as in IPv4; the lowest bit is the more-fragments flag.
        off = fo & 0xfff8;
        more = fo & 1;
        head = 48;
      }
      if (!more) last_seen = true;
      // The buffer grows to the furthest end seen, so the fragments may come in any order.
      if (whole.size() < off + p.size() - head) whole.resize(off + p.size() - head);
      std::copy(p.begin() + long(head), p.end(), whole.begin() + long(off));
    }
    EXPECT_TRUE(last_seen) << f.name;
    ASSERT_EQ(whole.size(), 8 + big.size()) << f.name;
    EXPECT_EQ(std::string(whole.begin() + 8, whole.end()), big) << f.name;
  }
}

// Builds an echo request with a fixed identifier, 0x1234, so that requests between the same two
// addresses differ only in sequence number and can fall into one session.
std::vector<uint8_t> Echo(AddrPort from, AddrPort to, uint16_t seq, size_t payload = 16) {
  const bool v6 = from.Addr().Is6();
  std::vector<uint8_t> b(IPHeaderLen(v6) + 8 + payload, 0x61);
  uint8_t* t = b.data() + IPHeaderLen(v6);
  t[0] = v6 ? 128 : 8;
  t[1] = 0;
  t[4] = 0x12;
  t[5] = 0x34;
  t[6] = uint8_t(seq >> 8);
  t[7] = uint8_t(seq);
  Endpoints e{from.Addr(), to.Addr(), v6};
  b.resize(FinishPacket(b, e, v6 ? packet::kProtoICMPv6 : packet::kProtoICMP, 8 + payload, 2));
  return b;
}

TEST(IpstackIcmp, OwnEchoAndSessions) {
  for (const auto& f : kFamilies) {
    CoreOptions o;
    o.icmp_timeout = 10s;
    Rig rig(o);
    rig.In(Echo(f.client, f.remote, 1));
    EXPECT_EQ(rig.handler->prepared, 1) << f.name;
    EXPECT_EQ(rig.handler->last_network, "icmp");
    ASSERT_EQ(rig.out.size(), 1u) << f.name << ": answered by the stack";
    auto r = rig.Take();
    packet::View v;
    ASSERT_TRUE(packet::Parse(r, v));
    EXPECT_TRUE(testing::ChecksumsOk(r)) << f.name;
    // Echo reply is type 129 in ICMPv6 and type 0 in ICMP.
    EXPECT_EQ(v.icmp_type, f.client.Addr().Is6() ? 129 : 0) << f.name;
    EXPECT_EQ(v.src, f.remote.Addr());
    EXPECT_EQ(v.dst, f.client.Addr());
    // Within the session time-out the handler is not asked again; after it, it is.
    rig.now += 9s;
    rig.In(Echo(f.client, f.remote, 2));
    EXPECT_EQ(rig.handler->prepared, 1) << f.name;
    EXPECT_EQ(rig.out.size(), 1u);
    // Steady pings do not stretch a session past the time-out from its start.
    rig.now += 1s;
    rig.In(Echo(f.client, f.remote, 3));
    // The session began 10 s ago, so this request opens a new one even though the last ping was
    // only 1 s earlier.
    EXPECT_EQ(rig.handler->prepared, 2) << f.name;
    rig.now += 10s;
    rig.core->Tick(rig.now);
    // The second session started at 10 s and the clock now stands at 20 s, so Tick has to drop it
    // without any new packet.
    EXPECT_EQ(rig.core->ICMPSessions(), 0u) << f.name;
    rig.In(Echo(f.client, f.remote, 4));
    EXPECT_EQ(rig.handler->prepared, 3) << f.name;
  }
}

TEST(IpstackIcmp, DirectRouteCarriesTheEchoAndItsReplies) {
  for (const auto& f : kFamilies) {
    CoreOptions o;
    o.icmp_timeout = 10s;
    Rig rig(o);
    // Set before the first request, since the route is chosen when the session is opened.
    rig.handler->direct_for = f.remote.Addr();
    auto req = Echo(f.client, f.remote, 7);
    rig.In(req);
    ASSERT_TRUE(rig.handler->route) << f.name;
    ASSERT_EQ(rig.handler->route->packets.size(), 1u);
    // The route gets the packet whole, with its IP header, unchanged.
    EXPECT_EQ(rig.handler->route->packets[0], req);
    EXPECT_TRUE(rig.out.empty()) << f.name << ": not answered by the stack";
    // These bytes are no valid IP packet, which shows that the sink hands replies on without
    // parsing them.
    std::vector<uint8_t> reply = {1, 2, 3};
    rig.handler->sink(reply);
    ASSERT_EQ(rig.out.size(), 1u);
    EXPECT_EQ(rig.Take(), reply);
    // A handle of the test's own, so that closed can still be read after the session is gone.
    auto route = rig.handler->route;
    rig.now += 11s;
    rig.core->Tick(rig.now);
    EXPECT_TRUE(route->closed) << f.name << ": a quiet session closes its route";
  }
}

TEST(IpstackIcmp, TooBigForTheMtu) {
  struct Case {
    const char* name;
    bool v6;
    bool df;
    bool answered;
  };
  const Case cases[] = {
      {"v4 don't fragment", false, true, true},
      {"v4 may fragment", false, false, false},
      {"v6", true, true, true},
  };
  for (const auto& c : cases) {
    CoreOptions o;
    o.mtu = 1280;
    Rig rig(o);
    const auto& f = kFamilies[c.v6 ? 1 : 0];
    auto p = testing::UdpPacket(f.client, f.remote, std::string(2000, 'z'));
    // The built IPv4 packet serves as the don't-fragment case as it is. Here the flag is cleared,
    // and the header checksum has to be made again, with its own field zeroed before summing.
    if (!c.v6 && !c.df) {
      p[6] = 0;
      p[10] = p[11] = 0;
      uint16_t s = packet::Fold(packet::Sum(std::span<const uint8_t>(p.data(), 20)));
      p[10] = uint8_t(s >> 8);
      p[11] = uint8_t(s);
    }
    rig.In(p);
    // The packet is over 2000 bytes against an MTU of 1280. It never reaches the handler, and the
    // IPv4 one that may be fragmented is dropped without an answer.
    EXPECT_TRUE(rig.handler->packets.empty()) << c.name;
    ASSERT_EQ(rig.out.size(), c.answered ? 1u : 0u) << c.name;
    if (!c.answered) continue;
    auto r = rig.Take();
    packet::View v;
    ASSERT_TRUE(packet::Parse(r, v)) << c.name;
    EXPECT_TRUE(testing::ChecksumsOk(r)) << c.name;
    EXPECT_LE(r.size(), 1280u);
    EXPECT_EQ(v.dst, f.client.Addr());
    const uint8_t* t = r.data() + v.ip_header;
    if (c.v6) {
      EXPECT_EQ(t[0], 2);
      // Packet Too Big carries the MTU as a 32-bit number in bytes 4 to 7 of the ICMPv6 header.
      EXPECT_EQ((uint32_t(t[4]) << 24) | (uint32_t(t[5]) << 16) | (uint32_t(t[6]) << 8) | t[7], 1280u);
    } else {
      EXPECT_EQ(t[0], 3);
      // Type 3 with code 4 means fragmentation needed; the MTU for the next try is in bytes 6 and
      // 7.
      EXPECT_EQ(t[1], 4);
      EXPECT_EQ((t[6] << 8) | t[7], 1280);
    }
    // The quote begins with the offending packet's header.
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 20, t + 8)) << c.name;
  }
}

}  // namespace
}  // namespace engine::listener::tun::ipstack

// Active opens of the user-space TCP on a stack that owns its addresses, against a peer
// written by hand: the SYN's bytes, its back-off, the answers that end an open (SYN-ACK,
// reset, ICMP errors), ephemeral ports and keep-alive probes, on a hand-turned clock.

#include <gtest/gtest.h>

#include <set>

#include "core/engine/listener/tun/ipstack/ipstack_test_util.h"
#include "core/engine/listener/tun/ipstack/tcp.h"

namespace engine::listener::tun::ipstack {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ParseOut;
using testing::Rig;

const IP kLocal4 = IP::MustParse("10.0.0.2");
const IP kLocal6 = IP::MustParse("fd00::2");
const AddrPort kPeer4 = *AddrPort::Parse("10.0.0.1:80");
const AddrPort kPeer6 = *AddrPort::Parse("[fd00::1]:80");

// Both families are listed, so one set of options serves the IPv4 and the IPv6 cases.
CoreOptions Owned(uint32_t mtu = 1500) {
  CoreOptions o;
  o.mtu = mtu;
  o.addresses = {kLocal4, kLocal6};
  return o;
}

// The peer's side of a connection we opened, from our SYN.
Client PeerOf(const std::vector<uint8_t>& syn_packet) {
  Segment s;
  packet::View v;
  EXPECT_TRUE(ParseOut(syn_packet, s, &v));
  Client c;
  // Source and destination swap, since the SYN's destination is the peer itself. A SYN takes up
  // one sequence number, so the peer acknowledges s.seq + 1. Its own SYN-ACK goes out at 7000, and
  // a test that sends more after it must first raise `seq` by one.
  c.src = AddrPort(v.dst, s.dst_port);
  c.dst = AddrPort(v.src, s.src_port);
  c.seq = 7000;
  c.ack = s.seq + 1;
  return c;
}

// Reads the raw bytes instead of parsed fields, so that option order and padding count too. The
// MSS is the MTU less the IP and TCP headers: 9000 - 40 = 8960 (0x2300) for IPv4, 9000 - 60 = 8940
// (0x22ec) for IPv6. The shift is the smallest that fits the ring into 16 bits: 2097152 >> 5 is
// 65536, one too many, so it takes 6.
TEST(ActiveOpenTest, SynBytes) {
  struct Case {
    AddrPort peer;
    uint32_t mtu;
    std::vector<uint8_t> options;  // as the wire carries them
  } cases[] = {
      // MSS 1460, no-op, window shift 6 (a 2 MiB ring), two no-ops, SACK permitted.
      {kPeer4, 1500, {0x02, 0x04, 0x05, 0xb4, 0x01, 0x03, 0x03, 0x06, 0x01, 0x01, 0x04, 0x02}},
      {kPeer4, 9000, {0x02, 0x04, 0x23, 0x00, 0x01, 0x03, 0x03, 0x06, 0x01, 0x01, 0x04, 0x02}},
      // IPv6: 60 bytes of headers.
      {kPeer6, 1280, {0x02, 0x04, 0x04, 0xc4, 0x01, 0x03, 0x03, 0x06, 0x01, 0x01, 0x04, 0x02}},
      {kPeer6, 9000, {0x02, 0x04, 0x22, 0xec, 0x01, 0x03, 0x03, 0x06, 0x01, 0x01, 0x04, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.peer.String() << " mtu " << c.mtu);
    Rig rig(Owned(c.mtu));
    const bool v6 = c.peer.Addr().Is6();
    auto t = rig.core->Connect(v6 ? kLocal6 : kLocal4, c.peer);
    ASSERT_TRUE(t) << t.error().Message();
    auto p = rig.Take();
    ASSERT_TRUE(testing::ChecksumsOk(p));
    const size_t ih = v6 ? 40 : 20;
    // 20 bytes of fixed TCP header and 12 of options, with no payload.
    ASSERT_EQ(p.size(), ih + 32);
    const uint8_t* tcp = p.data() + ih;
    const uint16_t sport = uint16_t(tcp[0] << 8 | tcp[1]);
    // The bounds are Linux's default ephemeral port range.
    EXPECT_GE(sport, 32768);
    EXPECT_LE(sport, 60999);
    EXPECT_EQ(tcp[2], 0);
    EXPECT_EQ(tcp[3], 80);
    EXPECT_EQ(tcp[8] | tcp[9] | tcp[10] | tcp[11], 0) << "no acknowledgement number on a SYN";
    // The upper four bits count 32-bit words: 8 * 4 = 32.
    EXPECT_EQ(tcp[12], 0x80);  // 32 header bytes
    EXPECT_EQ(tcp[13], 0x02);  // SYN alone
    // The window of a SYN is not scaled, so a larger ring still shows as the field's maximum.
    EXPECT_EQ(tcp[14] << 8 | tcp[15], 65535);
    EXPECT_EQ(std::vector<uint8_t>(tcp + 20, tcp + 32), c.options);
    EXPECT_EQ((*t)->state, TcpState::SynSent);
  }
}

TEST(ActiveOpenTest, SynBackOffThenTimeout) {
  Rig rig(Owned());
  auto t = rig.core->Connect(kLocal4, kPeer4);
  ASSERT_TRUE(t);
  auto first = rig.Take();
  Segment s0;
  ASSERT_TRUE(ParseOut(first, s0));
  // Resent after 1, 2, 4, ... 32 s (RFC 6298 back-off), the same SYN each time.
  auto start = rig.now;
  // Offset of the latest transmission from `start`; each gap is measured from there, so the
  // resends fall at 1, 3, 7, 15, 31 and 63 s.
  std::chrono::seconds at{0};
  for (int i = 0; i < 6; ++i) {
    std::chrono::seconds gap{1 << i};
    // One millisecond short of the deadline must stay silent, which pins the timer from below; the
    // tick at the full gap pins it from above.
    rig.now = start + at + gap - 1ms;
    rig.core->Tick(rig.now);
    EXPECT_TRUE(rig.out.empty()) << "resent early, round " << i;
    rig.now = start + at + gap;
    rig.core->Tick(rig.now);
    auto p = rig.Take();
    Segment s;
    ASSERT_TRUE(ParseOut(p, s)) << "round " << i;
    EXPECT_EQ(s.flags, kSyn);
    EXPECT_EQ(s.seq, s0.seq);
    EXPECT_EQ(s.src_port, s0.src_port);
    at += gap;
  }
  // After the sixth resend at 63 s the doubled wait is 64 s. When it runs out at 127 s the open
  // fails instead of sending a seventh copy.
  rig.now = start + at + 64s;
  rig.core->Tick(rig.now);
  EXPECT_TRUE(rig.out.empty());
  EXPECT_EQ((*t)->state, TcpState::Closed);
  EXPECT_EQ((*t)->error.Message(), "connect: connection timed out");
  EXPECT_EQ(rig.core->TCPConnections(), 0u);
}

TEST(ActiveOpenTest, SynAckEstablishesAndCarriesData) {
  Rig rig(Owned());
  auto t = rig.core->Connect(kLocal4, kPeer4);
  ASSERT_TRUE(t);
  Client peer = PeerOf(rig.Take());
  // The clock moves only here between SYN and SYN-ACK, so the first round-trip sample, and with it
  // `srtt`, is exactly 30 ms.
  rig.now += 30ms;
  SegmentOut opts;
  opts.mss = 1000;
  opts.wscale = 2;
  opts.sack_permitted = true;
  rig.In(peer.Segment(kSyn | kAck, {}, opts));
  // The peer's SYN used up 7000; its data starts at 7001, which is also what our ACK must carry.
  peer.seq += 1;
  EXPECT_EQ((*t)->state, TcpState::Established);
  // The peer's options win over what we offered: its 1000 is below our own 1460.
  EXPECT_EQ((*t)->mss, 1000);
  EXPECT_EQ((*t)->snd_wscale, 2);
  EXPECT_TRUE((*t)->sack_ok);
  EXPECT_EQ((*t)->srtt, 30ms);
  Segment ack;
  ASSERT_TRUE(ParseOut(rig.Take(), ack));
  EXPECT_EQ(ack.flags, kAck);
  EXPECT_EQ(ack.ack, 7001u);
  EXPECT_EQ(ack.seq, peer.ack);
  // Data both ways.
  const std::string hello = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ((*t)->AppWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())),
            hello.size());
  Segment data;
  auto p = rig.Take();
  ASSERT_TRUE(ParseOut(p, data));
  EXPECT_EQ(std::string(data.payload.begin(), data.payload.end()), hello);
  // Acknowledges the 18 request bytes along with the response, as a real peer would.
  peer.ack += uint32_t(hello.size());
  rig.In(peer.Segment(kAck | kPsh, "HTTP/1.0 200 OK\r\n"));
  std::vector<uint8_t> got(64);
  // AppRead gives the number of bytes copied, so the buffer shrinks from 64 to the 17 that came.
  got.resize((*t)->AppRead(got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "HTTP/1.0 200 OK\r\n");
}

TEST(ActiveOpenTest, AnswersThatEndTheOpen) {
  struct Case {
    const char* name;
    AddrPort peer;
    // Builds the answer from the peer's side and our SYN packet.
    std::function<std::vector<uint8_t>(Client&, const std::vector<uint8_t>&)> answer;
    const char* error;  // empty: the open goes on
  };
  // Returns a builder for one type and code, which the case table stores next to the hand-written
  // resets.
  auto icmp = [](int type, int code) {
    return [type, code](Client& c, const std::vector<uint8_t>& syn) {
      const bool v6 = c.src.Addr().Is6();
      // From a router, quoting our SYN's header and the first 8 transport bytes.
      const IP router = IP::MustParse(v6 ? "fd00::fe" : "10.0.0.254");
      // For IPv4, 20 header bytes and 8 of TCP, just enough for both ports and the sequence number
      // that tie the error to the open. For IPv6 the whole SYN is quoted.
      const size_t quote = v6 ? syn.size() : 28;
      const size_t ih = v6 ? 40 : 20;
      // Room for the IP header, 8 ICMP bytes and the quote, 20 + 8 + 28 = 56 for IPv4; what is not
      // set below stays zero.
      std::vector<uint8_t> b(ih + 8 + quote);
      b[ih] = uint8_t(type);
      b[ih + 1] = uint8_t(code);
      std::memcpy(b.data() + ih + 8, syn.data(), quote);
      Endpoints e{router, c.dst.Addr(), v6};
      b.resize(FinishPacket(b, e, v6 ? packet::kProtoICMPv6 : packet::kProtoICMP, 8 + quote, 2));
      return b;
    };
  };
  Case cases[] = {
      {"reset", kPeer4, [](Client& c, const std::vector<uint8_t>&) { c.seq = 0; return c.Segment(kRst | kAck); },
       "connect: connection refused"},
      {"reset v6", kPeer6, [](Client& c, const std::vector<uint8_t>&) { c.seq = 0; return c.Segment(kRst | kAck); },
       "connect: connection refused"},
      {"reset with a wrong ack", kPeer4,
       [](Client& c, const std::vector<uint8_t>&) {
         // A reset counts against an open only if it acknowledges the SYN; this number is five
         // past that, so the open must go on.
         c.ack += 5;
         return c.Segment(kRst | kAck);
       },
       ""},
      {"net unreachable", kPeer4, icmp(3, 0), "connect: network is unreachable"},
      {"host unreachable", kPeer4, icmp(3, 1), "connect: no route to host"},
      {"port unreachable", kPeer4, icmp(3, 3), "connect: connection refused"},
      {"admin prohibited", kPeer4, icmp(3, 13), "connect: permission denied"},
      {"fragmentation needed", kPeer4, icmp(3, 4), ""},
      {"v6 no route", kPeer6, icmp(1, 0), "connect: network is unreachable"},
      {"v6 address unreachable", kPeer6, icmp(1, 3), "connect: no route to host"},
      {"v6 port unreachable", kPeer6, icmp(1, 4), "connect: connection refused"},
      {"echo reply", kPeer4, icmp(0, 0), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stack for each case, so no connection or clock carries over.
    Rig rig(Owned());
    auto t = rig.core->Connect(c.peer.Addr().Is6() ? kLocal6 : kLocal4, c.peer);
    ASSERT_TRUE(t);
    auto syn = rig.Take();
    Client peer = PeerOf(syn);
    rig.In(c.answer(peer, syn));
    if (*c.error) {
      EXPECT_EQ((*t)->state, TcpState::Closed);
      EXPECT_EQ((*t)->error.Message(), c.error);
      EXPECT_EQ(rig.core->TCPConnections(), 0u);
    } else {
      EXPECT_EQ((*t)->state, TcpState::SynSent);
      EXPECT_FALSE((*t)->error);
    }
  }
}

// The same port unreachable that ends an open in SynSent must leave an established connection
// alone.
TEST(ActiveOpenTest, IcmpErrorOnALiveConnectionIsSoft) {
  Rig rig(Owned());
  auto t = rig.core->Connect(kLocal4, kPeer4);
  ASSERT_TRUE(t);
  auto syn = rig.Take();
  Client peer = PeerOf(syn);
  rig.In(peer.Segment(kSyn | kAck));
  // Without this the error would be tested against an unfinished open.
  ASSERT_EQ((*t)->state, TcpState::Established);
  // Port unreachable quoting the old SYN: its sequence number lies before what is unacknowledged.
  std::vector<uint8_t> b(20 + 8 + 28);
  b[20] = 3;
  b[21] = 3;
  std::memcpy(b.data() + 28, syn.data(), 28);
  // 36 is the ICMP part alone: 8 header bytes and the 28 quoted ones.
  b.resize(FinishPacket(b, Endpoints{IP::MustParse("10.0.0.254"), kLocal4, false}, packet::kProtoICMP, 36, 2));
  rig.In(b);
  EXPECT_EQ((*t)->state, TcpState::Established);
}

TEST(ActiveOpenTest, EphemeralPortsAndAddresses) {
  Rig rig(Owned());
  std::set<uint16_t> ports;
  std::vector<std::shared_ptr<Tcb>> held;
  for (int i = 0; i < 300; ++i) {
    auto t = rig.core->Connect(kLocal4, kPeer4);
    ASSERT_TRUE(t);
    held.push_back(*t);
    // The key is written from the incoming side: `dport` is our port and `src` the remote address.
    // All 300 opens share the other three parts, so the port alone keeps them apart.
    EXPECT_TRUE(ports.insert((*t)->key.dport).second) << "port reused while live: " << (*t)->key.dport;
  }
  EXPECT_EQ(rig.core->TCPConnections(), 300u);
  // The source must be ours and of the destination's family.
  struct Bad {
    IP local;
    AddrPort remote;
  } bad[] = {{IP::MustParse("10.0.0.3"), kPeer4}, {kLocal6, kPeer4}, {kLocal4, kPeer6}};
  // An address we don't own, then a family mismatch each way; all three fail at once with the same
  // error.
  for (const auto& b : bad) {
    auto r = rig.core->Connect(b.local, b.remote);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "connect: cannot assign requested address");
  }
  // A mapped IPv4 destination is the IPv4 one.
  auto m = rig.core->Connect(kLocal4, *AddrPort::Parse("[::ffff:10.0.0.1]:80"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->key.src, kPeer4.Addr());
}

TEST(ActiveOpenTest, OwnAddressesOnly) {
  Rig rig(Owned());
  // A SYN for another address is dropped; one for ours is refused (nothing listens).
  Client other{*AddrPort::Parse("10.0.0.1:5555"), *AddrPort::Parse("10.0.0.9:80")};
  rig.In(other.Segment(kSyn));
  EXPECT_TRUE(rig.out.empty());
  Client ours{*AddrPort::Parse("10.0.0.1:5555"), *AddrPort::Parse("10.0.0.2:80")};
  rig.In(ours.Segment(kSyn));
  Segment s;
  ASSERT_TRUE(ParseOut(rig.Take(), s));
  // The SYN carries no acknowledgement, so the reset has to acknowledge it for the sender to
  // accept it.
  EXPECT_EQ(s.flags, kRst | kAck);
  EXPECT_EQ(rig.core->TCPConnections(), 0u);
  EXPECT_TRUE(rig.handler->conns.empty());
  // An echo request to our address is answered by the stack itself.
  std::vector<uint8_t> echo(28);
  // Type 8 is an echo request; the reply checked below has type 0.
  echo[20] = 8;
  echo.resize(FinishPacket(echo, Endpoints{IP::MustParse("10.0.0.1"), kLocal4, false}, packet::kProtoICMP, 8, 2));
  rig.In(echo);
  auto reply = rig.Take();
  packet::View v;
  ASSERT_TRUE(packet::Parse(reply, v));
  EXPECT_EQ(v.icmp_type, 0);
  EXPECT_EQ(v.src, kLocal4);
}

TEST(ActiveOpenTest, KeepaliveProbes) {
  CoreOptions o = Owned();
  o.keepalive_idle = 15s;
  o.keepalive_interval = 15s;
  o.keepalive_probes = 9;
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "vanished peer");
    Rig rig(o);
    auto t = rig.core->Connect(kLocal4, kPeer4);
    ASSERT_TRUE(t);
    Client peer = PeerOf(rig.Take());
    rig.In(peer.Segment(kSyn | kAck));
    peer.seq += 1;
    rig.Take();  // our ACK
    // The last segment from the peer came at this instant, so idle time counts from here.
    const auto quiet = rig.now;
    rig.now = quiet + 15s - 1ms;
    rig.core->Tick(rig.now);
    EXPECT_TRUE(rig.out.empty()) << "probe before 15 s idle";
    rig.now = quiet + 15s;
    rig.core->Tick(rig.now);
    Segment probe;
    ASSERT_TRUE(ParseOut(rig.Take(), probe));
    EXPECT_EQ(probe.flags, kAck);
    // One below the next sequence number, a byte the peer has already acknowledged, so a live peer
    // has to answer with an ACK although no data is sent.
    EXPECT_EQ(probe.seq, peer.ack - 1);
    EXPECT_TRUE(probe.payload.empty());
    if (answered) {
      // The answer restarts the idle timer and clears the count of unanswered probes.
      rig.In(peer.Segment(kAck));
      // The next probe comes 15 s after the answer.
      rig.now += 15s - 1ms;
      rig.core->Tick(rig.now);
      EXPECT_TRUE(rig.out.empty());
      rig.now += 1ms;
      rig.core->Tick(rig.now);
      ASSERT_TRUE(ParseOut(rig.Take(), probe));
      EXPECT_EQ((*t)->state, TcpState::Established);
      continue;
    }
    // The first probe went out at 15 s, so probes 2 to 9 follow at 30 to 135 s. At 150 s the ninth
    // is still unanswered, and the connection is reset and closed.
    for (int i = 2; i <= 9; ++i) {
      rig.now += 15s;
      rig.core->Tick(rig.now);
      ASSERT_TRUE(ParseOut(rig.Take(), probe)) << "probe " << i;
      EXPECT_EQ(probe.seq, peer.ack - 1);
    }
    rig.now += 15s;
    rig.core->Tick(rig.now);
    Segment rst;
    ASSERT_TRUE(ParseOut(rig.Take(), rst));
    EXPECT_TRUE(rst.flags & kRst);
    EXPECT_EQ((*t)->state, TcpState::Closed);
    EXPECT_EQ((*t)->error.Message(), "read: connection timed out");
  }
}

TEST(ActiveOpenTest, EmptyReadsBeforeTheRingsExist) {
  // The rings are made when the handshake ends: reads before it copy nothing from nowhere.
  Rig rig(Owned());
  auto t = rig.core->Connect(kLocal4, kPeer4);
  ASSERT_TRUE(t);
  // An empty span has a null data pointer; the next read has a real buffer but no ring behind it.
  EXPECT_EQ((*t)->AppRead(std::span<uint8_t>()), 0u);
  uint8_t b[4];
  EXPECT_EQ((*t)->AppRead(b), 0u);
  EXPECT_EQ((*t)->rbuf.View(0, 0)[0].size(), 0u);
}

}  // namespace
}  // namespace engine::listener::tun::ipstack

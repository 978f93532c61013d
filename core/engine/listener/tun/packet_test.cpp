#include "core/engine/listener/tun/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace engine::listener::tun::packet {
namespace {

// A transport checksum is right when the sum over pseudo-header and segment folds to zero.
bool TransportSumOK(std::span<const uint8_t> b, const View& v) {
  uint32_t s = 0;
  size_t len = v.total - v.ip_header;
  if (v.protocol != kProtoICMP) {
    s = Sum(v.src.Bytes());
    s = Sum(v.dst.Bytes(), s);
    s += v.protocol + uint32_t(len);
  }
  return Fold(Sum(b.subspan(v.ip_header, len), s)) == 0;
}

TEST(TunPacket, BuildRewriteEcho) {
  struct Case {
    std::string from, to;
  };
  for (const Case& c : {Case{"203.0.113.1:53", "198.18.0.1:40000"}, Case{"[2001:db8::1]:53", "[fdfe:dcba:9876::1]:40000"}}) {
    AddrPort from = *AddrPort::Parse(c.from), to = *AddrPort::Parse(c.to);
    std::vector<uint8_t> b(HeaderLen(from.Addr().Is6()) + 5);
    std::memcpy(b.data() + HeaderLen(from.Addr().Is6()), "hello", 5);
    size_t n = BuildUDP(b, from, to, 5);
    ASSERT_EQ(n, b.size()) << c.from;
    View v;
    ASSERT_TRUE(Parse(b, v)) << c.from;
    EXPECT_EQ(v.protocol, kProtoUDP);
    EXPECT_EQ(AddrPort(v.src, v.src_port), from);
    EXPECT_EQ(AddrPort(v.dst, v.dst_port), to);
    EXPECT_EQ(v.total - v.payload, 5u);
    EXPECT_TRUE(TransportSumOK(b, v)) << c.from;
    if (v.version == 4) {
      EXPECT_EQ(Fold(Sum(std::span<const uint8_t>(b.data(), 20))), 0) << "IPv4 header sum";
    }
    // The NAT rewrite keeps every checksum right.
    AddrPort ns(to.Addr(), 12345), nd(from.Addr(), 80);
    Rewrite(b, v, ns, nd);
    View w;
    ASSERT_TRUE(Parse(b, w));
    EXPECT_EQ(AddrPort(w.src, w.src_port), ns);
    EXPECT_EQ(AddrPort(w.dst, w.dst_port), nd);
    EXPECT_TRUE(TransportSumOK(b, w)) << c.from;
    if (w.version == 4) {
      EXPECT_EQ(Fold(Sum(std::span<const uint8_t>(b.data(), 20))), 0);
    }
  }
  // An IPv4 echo request becomes its reply.
  std::vector<uint8_t> e = {0x45, 0, 0, 32, 0, 1, 0x40, 0, 64, 1, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2,
                            8,    0, 0, 0,  0, 7, 0,    1, 'p', 'i', 'n', 'g'};
  View v;
  ASSERT_TRUE(Parse(e, v));
  ASSERT_TRUE(EchoReply(e, v));
  View r;
  ASSERT_TRUE(Parse(e, r));
  EXPECT_EQ(r.icmp_type, 0);
  EXPECT_EQ(r.src.String(), "198.18.0.2");
  EXPECT_EQ(r.dst.String(), "198.18.0.1");
  EXPECT_TRUE(TransportSumOK(e, r));
  EXPECT_FALSE(EchoReply(e, r)) << "a reply is not answered";
}

// The pseudo-header's sum, folded but not complemented: what a segment handed over with
// checksum offload carries in its checksum field.
uint16_t PartialSum(const View& v) {
  uint32_t s = Sum(v.src.Bytes());
  s = Sum(v.dst.Bytes(), s);
  s += v.protocol + uint32_t(v.total - v.ip_header);
  return uint16_t(~Fold(s));
}

TEST(TunPacket, RewriteUpdatesChecksumsInPlace) {
  for (const char* from : {"203.0.113.1:53", "[2001:db8::1]:53"}) {
    AddrPort f = *AddrPort::Parse(from);
    const bool v6 = f.Addr().Is6();
    AddrPort to = *AddrPort::Parse(v6 ? "[fdfe:dcba:9876::1]:40000" : "198.18.0.1:40000");
    AddrPort ns = *AddrPort::Parse(v6 ? "[fdfe:dcba:9876::2]:10001" : "198.18.0.2:10001");
    AddrPort nd = *AddrPort::Parse(v6 ? "[fdfe:dcba:9876::1]:7890" : "198.18.0.1:7890");
    const size_t head = HeaderLen(v6);
    std::vector<uint8_t> b(head + 9);
    std::memcpy(b.data() + head, "segmented", 9);
    BuildUDP(b, f, to, 9);
    View v;
    ASSERT_TRUE(Parse(b, v));
    const size_t check = v.ip_header + 6;

    // Offloaded: the field keeps following the pseudo-header alone.
    std::vector<uint8_t> partial = b;
    partial[check] = uint8_t(PartialSum(v) >> 8);
    partial[check + 1] = uint8_t(PartialSum(v));
    Rewrite(partial, v, ns, nd, true);
    View w;
    ASSERT_TRUE(Parse(partial, w));
    EXPECT_EQ((partial[check] << 8) | partial[check + 1], PartialSum(w)) << from;
    if (!v6) {
      EXPECT_EQ(Fold(Sum(std::span<const uint8_t>(partial.data(), 20))), 0) << "IPv4 header sum";
    }

    // A damaged payload is not mended by the rewrite: the receiver must still drop it.
    std::vector<uint8_t> damaged = b;
    damaged[head + 2] ^= 0x20;
    Rewrite(damaged, v, ns, nd);
    ASSERT_TRUE(Parse(damaged, w));
    EXPECT_FALSE(TransportSumOK(damaged, w)) << from;
  }
  // An IPv4 datagram without a checksum keeps none.
  AddrPort f = *AddrPort::Parse("203.0.113.1:53"), to = *AddrPort::Parse("198.18.0.1:40000");
  std::vector<uint8_t> b(HeaderLen(false) + 2);
  BuildUDP(b, f, to, 2);
  b[26] = b[27] = 0;
  View v;
  ASSERT_TRUE(Parse(b, v));
  Rewrite(b, v, *AddrPort::Parse("198.18.0.2:10001"), *AddrPort::Parse("198.18.0.1:7890"));
  EXPECT_EQ(b[26] | b[27], 0);
}

TEST(TunPacket, Malformed) {
  struct Case {
    const char* what;
    std::vector<uint8_t> b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"short IPv4", {0x45, 0, 0, 20}},
      {"header length below 20", std::vector<uint8_t>{0x44, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}},
      {"total beyond the bytes", std::vector<uint8_t>{0x45, 0, 0, 60, 0, 0, 0, 0, 64, 17, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}},
      {"UDP header cut", std::vector<uint8_t>{0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 53, 0, 53}},
      {"version 5", std::vector<uint8_t>(40, 0x50)},
  };
  for (const auto& c : cases) {
    View v;
    EXPECT_FALSE(Parse(c.b, v)) << c.what;
  }
  // A fragment parses but is marked, so the stack leaves it alone.
  std::vector<uint8_t> f = {0x45, 0, 0, 28, 0, 1, 0x20, 0, 64, 17, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 1, 0, 2, 0, 8, 0, 0};
  View v;
  ASSERT_TRUE(Parse(f, v));
  EXPECT_TRUE(v.fragment);
}


// The lengths of a packet agree or it is refused: the IP header's length is the packet (bytes
// after it are left out and untouched), the UDP length is the whole IP payload, a TCP data
// offset lies inside the segment. Every packet that parses parses again, with the same
// length, once rewritten or answered, as the stack writes exactly those bytes back out.
TEST(TunPacket, LengthsAgreeOrThePacketIsRefused) {
  // 192.0.2.1:12345 -> 198.18.0.1:53, IPv4 total length 30, UDP length 10, payload "hi".
  const std::vector<uint8_t> udp4 = {0x45, 0, 0, 30, 0, 0, 0x40, 0, 64, 17, 0, 0, 192, 0, 2, 1, 198, 18, 0, 1,
                                     0x30, 0x39, 0, 53, 0, 10, 0, 0, 'h', 'i'};
  // An IPv6 header 2001:db8::1 -> fdfe:dcba:9876::1 with the given payload length and next
  // header, before `rest` (extension headers and the transport segment).
  auto six = [](uint8_t next, uint16_t payloadLen, std::initializer_list<uint8_t> rest) {
    std::vector<uint8_t> b = {0x60, 0, 0, 0, uint8_t(payloadLen >> 8), uint8_t(payloadLen), next, 64,
                              0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                              0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    b.insert(b.end(), rest);
    return b;
  };
  // The same datagram as IPv6: payload length 10, UDP length 10.
  const std::vector<uint8_t> udp6 = six(17, 10, {0x30, 0x39, 0, 53, 0, 10, 0, 0, 'h', 'i'});
  // Behind an 8-byte hop-by-hop header: payload length 18, UDP length 10.
  const std::vector<uint8_t> hopUdp6 = six(0, 18, {17, 0, 1, 4, 0, 0, 0, 0, 0x30, 0x39, 0, 53, 0, 10, 0, 0, 'h', 'i'});
  // 192.0.2.1:12345 -> 198.18.0.1:80, a 20-byte TCP header (SYN), IPv4 total length 40.
  const std::vector<uint8_t> tcp4 = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 1, 198, 18, 0, 1,
                                     0x30, 0x39, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0};
  // The same as IPv6 with 4 bytes of data: payload length 24.
  const std::vector<uint8_t> tcp6 = six(6, 24, {0x30, 0x39, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xff, 0xff,
                                                0, 0, 0, 0, 'd', 'a', 't', 'a'});
  // An echo request 192.0.2.1 -> 198.18.0.1 with 4 bytes of data, total length 32.
  const std::vector<uint8_t> ping4 = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 1, 0, 0, 192, 0, 2, 1, 198, 18, 0, 1,
                                      8, 0, 0, 0, 0, 7, 0, 1, 'p', 'i', 'n', 'g'};
  auto with = [](std::vector<uint8_t> b, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t x : bytes) b[at++] = x;
    return b;
  };
  auto plus = [](std::vector<uint8_t> b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  // What the fuzzer found: IPv6 payload length 20, UDP length 8, one byte past the payload.
  const std::vector<uint8_t> found = {
      0x60, 0x00, 0x00, 0x00, 0x00, 0x14, 0x11, 0x00, 0x40, 0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x00,
      0x00, 0xff, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x01, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x9c, 0x41, 0x3d, 0x00, 0x08, 0x00, 0xf9,
      0x00, 0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char* what;
    std::vector<uint8_t> b;
    size_t total;  // 0: refused
  };
  const Case cases[] = {
      {"IPv4 UDP, lengths agree", udp4, 30},
      {"IPv4 UDP with bytes past the total length", plus(udp4, {0xaa, 0xbb, 0xcc}), 30},
      {"IPv4 UDP length shorter than the payload", with(udp4, 24, {0, 8}), 0},
      {"IPv4 UDP length longer than the payload", with(udp4, 24, {0, 12}), 0},
      {"IPv4 UDP length below its header", with(with(udp4, 2, {0, 28}), 24, {0, 6}), 0},
      {"IPv4 total length shorter than UDP needs", with(udp4, 2, {0, 26}), 0},
      {"IPv6 UDP, lengths agree", udp6, 50},
      {"IPv6 UDP with a byte past the payload length", plus(udp6, {0xee}), 50},
      {"IPv6 UDP length shorter than the payload (the fuzzer's input)", found, 0},
      {"IPv6 UDP length longer than the payload", with(udp6, 44, {0, 11}), 0},
      {"IPv6 UDP length below its header", with(with(udp6, 4, {0, 8}), 44, {0, 6}), 0},
      {"IPv6 payload length beyond the bytes", with(udp6, 4, {0, 11}), 0},
      {"IPv6 payload length shorter than UDP needs", with(udp6, 4, {0, 6}), 0},
      {"IPv6 UDP behind a hop-by-hop header", hopUdp6, 58},
      {"IPv6 UDP behind a hop-by-hop header, UDP length counting it", with(hopUdp6, 52, {0, 18}), 0},
      {"IPv6 payload length ending inside the hop-by-hop header", with(hopUdp6, 4, {0, 6}), 0},
      {"IPv4 TCP, lengths agree", tcp4, 40},
      {"IPv4 TCP with bytes past the total length", plus(tcp4, {1, 2}), 40},
      {"IPv4 TCP data offset past the segment", with(tcp4, 32, {0x60}), 0},
      {"IPv4 TCP data offset below its header", with(tcp4, 32, {0x40}), 0},
      {"IPv4 total length shorter than a TCP header", with(tcp4, 2, {0, 36}), 0},
      {"IPv6 TCP, lengths agree", tcp6, 64},
      {"IPv6 TCP with bytes past the payload length", plus(tcp6, {7, 7, 7}), 64},
      {"IPv6 TCP data offset taking in the data exactly", with(tcp6, 52, {0x60}), 64},
      {"IPv6 TCP data offset past the segment", with(tcp6, 52, {0x70}), 0},
      {"IPv6 TCP data offset below its header", with(tcp6, 52, {0x10}), 0},
      {"IPv6 payload length shorter than a TCP header", with(tcp6, 4, {0, 19}), 0},
      {"echo request with bytes past the total length", plus(ping4, {9, 9, 9, 9}), 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = c.b;
    View v;
    if (c.total == 0) {
      EXPECT_FALSE(Parse(b, v));
      continue;
    }
    ASSERT_TRUE(Parse(b, v));
    EXPECT_EQ(v.total, c.total);
    const std::vector<uint8_t> past(b.begin() + long(v.total), b.end());
    auto packet = std::span<uint8_t>(b).first(v.total);
    View again;
    if (v.protocol == kProtoICMP) {
      ASSERT_TRUE(EchoReply(packet, v));
      ASSERT_TRUE(Parse(packet, again));
      EXPECT_EQ(again.icmp_type, 0);
      EXPECT_TRUE(TransportSumOK(packet, again));
    } else {
      // A right checksum over the packet's own bytes stays right through the rewrite.
      const size_t check = v.ip_header + (v.protocol == kProtoTCP ? 16 : 6);
      packet[check] = packet[check + 1] = 0;
      uint32_t pseudo = Sum(v.dst.Bytes(), Sum(v.src.Bytes())) + v.protocol + uint32_t(v.total - v.ip_header);
      uint16_t sum = Fold(Sum(packet.subspan(v.ip_header), pseudo));
      if (sum == 0 && v.protocol == kProtoUDP) sum = 0xffff;
      packet[check] = uint8_t(sum >> 8);
      packet[check + 1] = uint8_t(sum);
      ASSERT_TRUE(TransportSumOK(packet, v));
      const bool v6 = v.version == 6;
      const AddrPort s = *AddrPort::Parse(v6 ? "[fdfe:dcba:9876::2]:10000" : "198.18.0.2:10000");
      const AddrPort d = *AddrPort::Parse(v6 ? "[fdfe:dcba:9876::1]:4000" : "198.18.0.1:4000");
      Rewrite(packet, v, s, d);
      ASSERT_TRUE(Parse(packet, again));
      EXPECT_EQ(again.src, s.Addr());
      EXPECT_EQ(again.dst, d.Addr());
      EXPECT_EQ(again.src_port, 10000);
      EXPECT_EQ(again.dst_port, 4000);
      EXPECT_TRUE(TransportSumOK(packet, again));
    }
    EXPECT_EQ(again.total, v.total);
    if (v.version == 4) EXPECT_EQ(Fold(Sum(packet.first(v.ip_header))), 0) << "IPv4 header checksum";
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + long(v.total), b.end()), past) << "bytes past the packet changed";
  }
}

}  // namespace
}  // namespace engine::listener::tun::packet

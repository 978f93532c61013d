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

}  // namespace
}  // namespace engine::listener::tun::packet

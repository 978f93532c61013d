// The virtio-net header of an offloading adapter: its bytes both ways, the header of a TCP
// segment we hand over, and UDP trains cut into their datagrams (bytes written by hand).

#include "core/engine/listener/tun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace engine::listener::tun {
namespace {

TEST(TunOffload, HeaderBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    VirtioNetHeader h;
  };
  // Multi-byte fields are little-endian: 0x00, 0x23 is 0x2300 = 8960. In the second byte 0x85 is
  // kGsoUDPL4 (5) with the ECN bit 0x80. The last case shows that fields are carried over as they
  // are, without a check that they make sense together.
  const Case cases[] = {
      {"empty", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      // A TCP segment of 8960-byte pieces, checksum from byte 20, field at 16.
      {"tcp v4 train", {0x01, 0x01, 0x34, 0x00, 0x00, 0x23, 0x14, 0x00, 0x10, 0x00}, {1, kGsoTCPv4, 52, 8960, 20, 16}},
      {"udp v6 train with ecn", {0x01, 0x85, 0x30, 0x00, 0xb0, 0x04, 0x28, 0x00, 0x06, 0x00},
       {1, kGsoUDPL4 | kGsoECN, 48, 1200, 40, 6}},
      {"checksum verified", {0x02, 0x00, 0xff, 0xff, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03}, {2, 0, 0xffff, 1, 0x100, 0x302}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadVirtioHeader(c.bytes), c.h) << c.name;
    // Filled with 0xaa so that a byte WriteVirtioHeader leaves untouched shows in the comparison.
    std::vector<uint8_t> out(kVirtioHeaderLen, 0xaa);
    WriteVirtioHeader(out, c.h);
    EXPECT_EQ(out, c.bytes) << c.name;
  }
  // Too short to hold a header: nothing read, nothing written.
  std::vector<uint8_t> shorter = {1, 1, 1, 1};
  EXPECT_EQ(ReadVirtioHeader(shorter), VirtioNetHeader{});
  WriteVirtioHeader(shorter, {1, kGsoTCPv4, 52, 8960, 20, 16});
  EXPECT_EQ(shorter, (std::vector<uint8_t>{1, 1, 1, 1}));
}

TEST(TunOffload, TCPSegmentHeader) {
  struct Case {
    const char* name;
    bool v6;
    size_t ip, tcp, payload;
    uint16_t mss;
    VirtioNetHeader want;
  };
  // Equality with the mss is the edge: 1460 bytes at an mss of 1460 go out whole, while 17900 at
  // 8940 ask for pieces of 8940, 8940 and 20. csum_start follows the IP header alone; hdr_len adds
  // the TCP header, as in 20 + 32 = 52.
  const Case cases[] = {
      {"one piece", false, 20, 20, 1000, 1460, {1, kGsoNone, 40, 0, 20, 16}},
      {"exactly one mss", false, 20, 32, 1460, 1460, {1, kGsoNone, 52, 0, 20, 16}},
      {"v4 train", false, 20, 32, 65000, 1000, {1, kGsoTCPv4, 52, 1000, 20, 16}},
      {"v6 train", true, 40, 20, 17900, 8940, {1, kGsoTCPv6, 60, 8940, 40, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(TCPSegmentHeader(c.v6, c.ip, c.tcp, c.payload, c.mss), c.want) << c.name;
}

// An IPv4 UDP train from 198.18.0.1:40000 to 203.0.113.10:443 with identification 0x1234 and
// 25 payload bytes, its checksum the pseudo-header's (the kernel's partial one).
std::vector<uint8_t> V4Train() {
  // The lengths must agree with the body, or Parse refuses the packet: 0x35 = 53 is 20 + 8 + 25,
  // and the UDP length 0x21 = 33 is 8 + 25. The IPv4 checksum can stay zero because Parse does not
  // verify it and each datagram gets its own.
  std::vector<uint8_t> p = {0x45, 0x00, 0x00, 0x35, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00,
                            0xc6, 0x12, 0x00, 0x01, 0xcb, 0x00, 0x71, 0x0a, 0x9c, 0x40, 0x01, 0xbb,
                            0x00, 0x21, 0x12, 0x34};
  const std::string body = "abcdefghijklmnopqrstuvwxy";
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Cutting reads only gso_type and gso_size. `ip_header` includes extension headers, so the IPv6
// test passes 48; the 6 is where UDP keeps its checksum.
VirtioNetHeader UdpTrainHeader(uint16_t size, uint16_t ip_header) {
  return {kVirtioNeedsChecksum, kGsoUDPL4, uint16_t(ip_header + 8), size, ip_header, 6};
}

TEST(TunOffload, UdpTrainIsCutIntoDatagrams) {
  auto train = V4Train();
  std::vector<uint8_t> scratch(2048);
  std::vector<std::vector<uint8_t>> got;
  // The callback copies each datagram because the next one is built over it in the same scratch.
  size_t n = ForEachDatagram(train, UdpTrainHeader(10, 20), scratch,
                             [&](std::span<uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
  ASSERT_EQ(n, 3u);
  ASSERT_EQ(got.size(), 3u);
  // The first and the last datagram, byte for byte: lengths, identification and both checksums
  // their own.
  std::vector<uint8_t> first = {0x45, 0x00, 0x00, 0x26, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x26, 0x75,
                                0xc6, 0x12, 0x00, 0x01, 0xcb, 0x00, 0x71, 0x0a, 0x9c, 0x40, 0x01, 0xbb,
                                0x00, 0x12, 0x64, 0xb0, 'a',  'b',  'c',  'd',  'e',  'f',  'g',  'h',
                                'i',  'j'};
  // Against the first datagram the total length falls by 5 and the identification rises by 2, so
  // the header's sum falls by 3 and its checksum rises from 0x2675 to 0x2678.
  std::vector<uint8_t> last = {0x45, 0x00, 0x00, 0x21, 0x12, 0x36, 0x40, 0x00, 0x40, 0x11, 0x26, 0x78,
                               0xc6, 0x12, 0x00, 0x01, 0xcb, 0x00, 0x71, 0x0a, 0x9c, 0x40, 0x01, 0xbb,
                               0x00, 0x0d, 0xf9, 0xca, 'u',  'v',  'w',  'x',  'y'};
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[2], last);
  packet::View v;
  ASSERT_TRUE(packet::Parse(got[1], v));
  EXPECT_EQ(std::string(got[1].begin() + long(v.payload), got[1].end()), "klmnopqrst");
  EXPECT_EQ(got[1][5], 0x35) << "identification 0x1235";
}

TEST(TunOffload, UdpTrainOverIPv6WithExtensionHeader) {
  // fdfe:dcba:9876::1 -> 2001:db8::10, a hop-by-hop header (8 bytes) before UDP, 7 bytes of
  // payload in pieces of 3.
  std::vector<uint8_t> p = {0x60, 0, 0, 0, 0x00, 0x17, 0x00, 64};
  const uint8_t src[16] = {0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  p.insert(p.end(), src, src + 16);
  p.insert(p.end(), dst, dst + 16);
  // The first byte names UDP (17) as the next header. The second, 0, means (0 + 1) * 8 = 8 bytes,
  // so the UDP header starts at 48.
  const uint8_t hop[8] = {17, 0, 1, 4, 0, 0, 0, 0};
  p.insert(p.end(), hop, hop + 8);
  // The UDP length 0x0f = 15 is 8 + 7; the IPv6 payload length 0x17 = 23 adds the 8 bytes of the
  // hop-by-hop header.
  const uint8_t udp[8] = {0x9c, 0x40, 0x00, 0x35, 0x00, 0x0f, 0x00, 0x00};
  p.insert(p.end(), udp, udp + 8);
  const std::string body = "1234567";
  p.insert(p.end(), body.begin(), body.end());
  std::vector<uint8_t> scratch(256);
  std::vector<std::string> payloads;
  size_t n = ForEachDatagram(p, UdpTrainHeader(3, 48), scratch, [&](std::span<uint8_t> d) {
    packet::View v;
    // A failed ASSERT leaves only this lambda; the payload then missing fails the comparison after
    // the loop.
    ASSERT_TRUE(packet::Parse(d, v));
    EXPECT_EQ(v.ip_header, 48u);
    EXPECT_EQ(v.total, d.size());
    EXPECT_EQ((d[4] << 8) | d[5], int(d.size() - 40)) << "payload length";
    uint32_t s = packet::Sum(v.src.Bytes());
    s = packet::Sum(v.dst.Bytes(), s);
    s += packet::kProtoUDP + uint32_t(v.total - v.ip_header);
    // A segment summed with its correct checksum in place folds to 0, so the field need not be
    // cleared first.
    EXPECT_EQ(packet::Fold(packet::Sum(d.subspan(v.ip_header), s)), 0) << "UDP checksum";
    payloads.emplace_back(d.begin() + long(v.payload), d.end());
  });
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(payloads, (std::vector<std::string>{"123", "456", "7"}));
}

TEST(TunOffload, TrainsThatAreDroppedAndPacketsThatPass) {
  std::vector<uint8_t> scratch(2048);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    VirtioNetHeader h;
    size_t scratch;
    size_t want;
  };
  auto truncated = V4Train();
  truncated.resize(30);  // shorter than its IP length
  auto tcp = V4Train();
  // Byte 9 is the protocol. The body's 'e' (0x65) lands where TCP keeps its data offset and gives
  // 24 of the 33 bytes left, so Parse accepts the packet and the protocol check in TrainDatagrams
  // is what drops it.
  tcp[9] = 6;
  std::vector<uint8_t> many = V4Train();
  // 129 one-byte datagrams: one more than a train may hold.
  many.resize(28 + 129);
  // Both lengths follow the new size, or Parse would refuse the packet before the count matters:
  // 28 + 129 = 157 in all, 8 + 129 = 137 for UDP.
  many[2] = uint8_t((28 + 129) >> 8);
  many[3] = uint8_t(28 + 129);
  many[24] = uint8_t((8 + 129) >> 8);
  many[25] = uint8_t(8 + 129);
  std::vector<uint8_t> most = many;
  most.resize(28 + 128);
  // The high bytes copied from `many` are already 0, and 156 and 136 each fit in one byte.
  most[3] = uint8_t(28 + 128);
  most[25] = uint8_t(8 + 128);
  // Rooms of 37 and 38 lie on either side of the limit, 20 + 8 + 10 = 38. The segment size of 1000
  // needs room for 1028 bytes although the one datagram takes only 53.
  const Case cases[] = {
      {"segment size 0", V4Train(), UdpTrainHeader(0, 20), 2048, 0},
      {"datagram larger than the room", V4Train(), UdpTrainHeader(10, 20), 37, 0},
      {"datagram just fits", V4Train(), UdpTrainHeader(10, 20), 38, 3},
      {"truncated", truncated, UdpTrainHeader(10, 20), 2048, 0},
      {"a train that is not UDP", tcp, UdpTrainHeader(10, 20), 2048, 0},
      {"too many datagrams", many, UdpTrainHeader(1, 20), 2048, 0},
      {"as many as a train may hold", most, UdpTrainHeader(1, 20), 2048, 128},
      {"one piece larger than the payload", V4Train(), UdpTrainHeader(1000, 20), 2048, 1},
  };
  for (const auto& c : cases) {
    auto b = c.packet;
    size_t seen = 0;
    // Calls are counted apart from the returned number, so a dropped train must also never reach
    // the callback.
    size_t n = ForEachDatagram(b, c.h, std::span<uint8_t>(scratch).first(c.scratch), [&](std::span<uint8_t> d) {
      ++seen;
      packet::View v;
      EXPECT_TRUE(packet::Parse(d, v)) << c.name;
    });
    EXPECT_EQ(n, c.want) << c.name;
    EXPECT_EQ(seen, c.want) << c.name;
  }
  // A packet that is no train goes through as it is, whatever it holds.
  for (uint8_t type : {kGsoNone, kGsoTCPv4, kGsoTCPv6}) {
    auto b = V4Train();
    // An equal address proves that the callback got the caller's own bytes and not a copy in
    // scratch.
    const uint8_t* where = nullptr;
    size_t n = ForEachDatagram(b, {kVirtioNeedsChecksum, type, 28, 10, 20, 6}, scratch,
                               [&](std::span<uint8_t> d) { where = d.data(); });
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(where, b.data()) << int(type);
  }
}

}  // namespace
}  // namespace engine::listener::tun

// The CONNECT-IP wire forms against byte vectors written from RFC 9297 and RFC 9484: capsule
// framing, the streaming capsule reader, HTTP datagram prefixes, the route advertisement,
// request targets, and the packet rules in both directions.

#include "core/engine/transport/masque/wire.h"

#include <gtest/gtest.h>

#include <numeric>

namespace engine::transport::masque {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes count up and wrap after 255, so a shifted or cut copy shows up in a comparison. Header
// fields take the pattern too: byte 8, the IPv4 TTL, is 8, and byte 9, the protocol, is 9. Tests
// that need other values overwrite them.
Bytes Packet(size_t n, uint8_t first = 0x45) {
  Bytes p(n);
  std::iota(p.begin(), p.end(), uint8_t(0));
  if (n) p[0] = first;
  return p;
}

// The one's-complement sum of b with carries folded: 0xffff over a part that holds its
// own correct checksum.
uint16_t Sum(std::span<const uint8_t> b, uint32_t s = 0) {
  // The start value s lets a pseudo-header sum be carried in. Unlike Fold in the code under test,
  // the result is not complemented, which is why a correct part ends at 0xffff.
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) s += uint32_t(b.back()) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(s);
}

// The sizes sit on both sides of the varint borders. 63 is the last length that fits one byte, and
// 64 becomes 0x40 0x40. 1500 is 0x05dc, written 0x45 0xdc with the two-byte mark. 16384 is 2^14,
// the first length that takes four bytes.
TEST(MasqueWire, DatagramCapsuleFraming) {
  struct Case {
    size_t size;
    Bytes head;
  } cases[] = {
      {0, {0x00, 0x00}},
      {62, {0x00, 0x3e}},
      {63, {0x00, 0x3f}},
      {64, {0x00, 0x40, 0x40}},
      {1500, {0x00, 0x45, 0xdc}},
      {16384, {0x00, 0x80, 0x00, 0x40, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes p = Packet(c.size);
    Bytes out;
    AppendCapsule(out, capsule::kDatagram, p);
    ASSERT_EQ(out.size(), c.head.size() + c.size);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.head.size()), c.head);
    EXPECT_EQ(Bytes(out.begin() + c.head.size(), out.end()), p);
  }
}

// Feeds bytes in pieces of `piece` and collects the DATAGRAM values.
Result<std::vector<Bytes>> ReadAll(const Bytes& in, size_t piece) {
  // One reader serves all pieces, so a header or value cut between two of them has to survive in
  // its state.
  CapsuleReader r;
  std::vector<Bytes> got;
  for (size_t at = 0; at < in.size(); at += piece) {
    std::span<const uint8_t> s(in.data() + at, std::min(piece, in.size() - at));
    // Next returns after each DATAGRAM, possibly with bytes left in s, so it is called until the
    // piece is used up.
    while (!s.empty()) {
      auto v = r.Next(s);
      if (!v) return v.error();
      // An absent value means more input is needed, while an empty DATAGRAM is a present value of
      // length zero and is collected. The bytes are copied because the span holds only until the
      // next call.
      if (*v) got.emplace_back((*v)->begin(), (*v)->end());
    }
  }
  return got;
}

// The same stream is read in pieces of several sizes. Single bytes force the path that gathers a
// header byte by byte, the whole stream at once takes the path that returns values in place, and
// the sizes between cut headers and values at changing points.
TEST(MasqueWire, CapsuleReaderSkipsOtherTypesInAnyPieces) {
  const Bytes p1 = Packet(62), p2 = Packet(64, 0x60);
  Bytes stream;
  // ADDRESS_REQUEST (type 2) with a value, then a DATAGRAM, an unknown type with a 2-byte
  // length and an 8-byte type, an empty DATAGRAM, then another.
  stream.insert(stream.end(), {0x02, 0x03, 0xaa, 0xbb, 0xcc});
  AppendCapsule(stream, capsule::kDatagram, p1);
  // Type 128 and length 68, each as a two-byte varint; the 68 value bytes follow on the next line.
  stream.insert(stream.end(), {0x40, 0x80, 0x40, 0x44});
  stream.insert(stream.end(), 0x44, 0x99);
  // 0xc0 marks an eight-byte varint, here type 0x1234. Then come length 1 and a single value byte.
  stream.insert(stream.end(), {0xc0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x01, 0x77});
  stream.insert(stream.end(), {0x00, 0x00});
  AppendCapsule(stream, capsule::kDatagram, p2);
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), stream.size()}) {
    SCOPED_TRACE(piece);
    auto got = ReadAll(stream, piece);
    ASSERT_TRUE(got) << got.error().Message();
    // Only the DATAGRAM capsules count, and the empty one in the middle must be among them.
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0], p1);
    EXPECT_TRUE((*got)[1].empty());
    EXPECT_EQ((*got)[2], p2);
  }
}

// 0xff and seven more 0xff bytes are the largest varint, 2^62-1. 0x80 0x01 0x00 0x00 is 65536, one
// above the limit, and 0x80 0x00 0xff 0xff is 65535, the last length allowed. The errors must come
// from the header alone, as no value bytes follow it.
TEST(MasqueWire, CapsuleReaderRefusesOversizeDatagramWithoutAllocating) {
  struct Case {
    const char* name;
    Bytes in;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"2^62-1", {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "connect-ip: datagram capsule too large: 4611686018427387903"},
      {"65536", {0x00, 0x80, 0x01, 0x00, 0x00}, "connect-ip: datagram capsule too large: 65536"},
      {"65535 announced", {0x00, 0x80, 0x00, 0xff, 0xff}, nullptr},
      // A huge capsule of another type is skipped as it streams by.
      {"other type 2^62-1", {0x05, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Next checks the limit in two places: for a header gathered byte by byte and for one that
    // lies whole in the input. The two piece sizes reach both.
    for (size_t piece : {size_t(1), c.in.size()}) {
      auto got = ReadAll(c.in, piece);
      if (c.want) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.want);
      } else {
        ASSERT_TRUE(got);
        // Accepted is not the same as delivered: one case announces a value that never comes, and
        // the other is a type that is skipped.
        EXPECT_TRUE(got->empty());
      }
    }
  }
}

// Writes each prefix, compares its bytes, then parses it again with two payload bytes behind it.
// Stream 252 gives quarter id 63, the last one-byte value; stream 256 gives 64, which needs two.
TEST(MasqueWire, HTTPDatagramPrefix) {
  struct Case {
    uint64_t stream_id, context;
    Bytes prefix;
  } cases[] = {
      {0, 0, {0x00, 0x00}},
      {4, 0, {0x01, 0x00}},
      {252, 0, {0x3f, 0x00}},
      {256, 0, {0x40, 0x40, 0x00}},
      {8, 2, {0x02, 0x02}},
  };
  for (const auto& c : cases) {
    // Room for two varints of at most eight bytes each.
    uint8_t buf[16];
    const size_t n = PutHTTPDatagramPrefix(buf, c.stream_id, c.context);
    EXPECT_EQ(Bytes(buf, buf + n), c.prefix);
    Bytes d = c.prefix;
    d.insert(d.end(), {0x45, 0x00});
    auto h = ParseHTTPDatagram(d);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->quarter_stream_id, c.stream_id / 4);
    EXPECT_EQ(h->context_id, c.context);
    EXPECT_EQ(Bytes(h->payload.begin(), h->payload.end()), Bytes({0x45, 0x00}));
  }
  // Three ways to be cut short: no bytes at all, a first byte that announces two bytes but stands
  // alone, and a whole quarter stream id with no context id after it.
  EXPECT_FALSE(ParseHTTPDatagram(Bytes{}));
  EXPECT_FALSE(ParseHTTPDatagram(Bytes{0x40}));
  EXPECT_FALSE(ParseHTTPDatagram(Bytes{0x01}));
}

TEST(MasqueWire, FullRouteAdvertisement) {
  // 0x2c is the value length, 44: 10 bytes for the IPv4 range and 34 for the IPv6 one. The two
  // ranges differ only in version and address size.
  Bytes want = {0x03, 0x2c, 0x04, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x00, 0x06};
  want.insert(want.end(), 16, 0x00);
  want.insert(want.end(), 16, 0xff);
  want.push_back(0x00);
  EXPECT_EQ(FullRouteAdvertisement(), want);
}

// The accepted rows cover a missing path, a query, and IPv6 hosts whose own colons must not count
// as a port. Two brace groups side by side are balanced, so they reach the error for variables and
// not one for braces.
TEST(MasqueWire, Templates) {
  struct Case {
    const char* in;
    const char* authority;  // nullptr: refused
    const char* path;
    bool has_port;
    const char* err;
  } cases[] = {
      {"https://vpn.example.net/", "vpn.example.net", "/", false, nullptr},
      {"https://vpn.example.net:8443/a/b?x=1", "vpn.example.net:8443", "/a/b?x=1", true, nullptr},
      {"https://[2001:db8::1]/", "[2001:db8::1]", "/", false, nullptr},
      {"https://[2001:db8::1]:443", "[2001:db8::1]:443", "/", true, nullptr},
      {"https://vpn.example.net/{target}/{ipproto}", nullptr, nullptr, false, "connect-ip: IP flow forwarding not supported"},
      {"https://vpn.example.net/{target", nullptr, nullptr, false, "connect-ip: failed to parse URI: unclosed '{' in template"},
      {"https://vpn.example.net/}", nullptr, nullptr, false, "connect-ip: failed to parse URI: '}' without '{' in template"},
      {"vpn.example.net/", nullptr, nullptr, false, "connect-ip: failed to parse URI: missing scheme in vpn.example.net/"},
      {"https:///path", nullptr, nullptr, false, "connect-ip: failed to parse URI: missing host in https:///path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTemplate(c.in);
    if (!c.authority) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.err);
      // A refused template has no target, so the field checks below must not run.
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->scheme, "https");
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->has_port, c.has_port);
  }
}

// The lengths stand on both sides of the smallest header, 20 and 19 for IPv4, 40 and 39 for IPv6.
// The one-byte packet shows that the version is judged before the length.
TEST(MasqueWire, IncomingPacketChecks) {
  struct Case {
    Bytes p;
    const char* err;
  } cases[] = {
      {{}, "connect-ip: empty packet"},
      {Packet(20, 0x45), nullptr},
      {Packet(19, 0x45), "connect-ip: malformed datagram: too short"},
      {Packet(40, 0x60), nullptr},
      {Packet(39, 0x60), "connect-ip: malformed datagram: too short"},
      {Packet(40, 0x50), "connect-ip: unknown IP versions: 5"},
      {Packet(1, 0x00), "connect-ip: unknown IP versions: 0"},
  };
  for (const auto& c : cases) {
    auto r = CheckIncomingPacket(c.p);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST(MasqueWire, OutgoingTTLAndHopLimit) {
  // RFC 791 header: TTL 64, UDP, 192.168.0.1 -> 192.168.0.199, checksum 0xb861; with TTL
  // 63 the checksum is 0xb961.
  const Bytes v4 = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // Works on a copy, as the change is made in place and v4 is needed unchanged further down.
  Bytes p = v4;
  ASSERT_TRUE(PrepareOutgoingPacket(p));
  EXPECT_EQ(p[8], 0x3f);
  // The TTL is the high byte of its 16-bit word, so lowering it by one takes 0x0100 from the sum
  // and adds 0x0100 to the complement: 0xb861 becomes 0xb961.
  EXPECT_EQ(p[10], 0xb9);
  EXPECT_EQ(p[11], 0x61);
  // v4 still carries its checksum, so getting the same value back shows that the field itself is
  // left out of the sum.
  EXPECT_EQ(IPv4HeaderChecksum(v4), 0xb861);

  Bytes v6 = Packet(40, 0x60);
  // Two is the lowest hop limit that passes; one is among the refused cases below.
  v6[7] = 2;
  ASSERT_TRUE(PrepareOutgoingPacket(v6));
  EXPECT_EQ(v6[7], 1);

  Bytes empty;
  EXPECT_TRUE(PrepareOutgoingPacket(empty));

  struct Case {
    Bytes p;
    const char* err;
  } refused[] = {
      {Packet(19, 0x45), "connect-ip: IPv4 packet too short"},
      {[&] { Bytes b = v4; b[8] = 1; return b; }(), "connect-ip: datagram TTL too small: 1"},
      {[&] { Bytes b = v4; b[8] = 0; return b; }(), "connect-ip: datagram TTL too small: 0"},
      {Packet(39, 0x60), "connect-ip: IPv6 packet too short"},
      {[&] { Bytes b = Packet(40, 0x60); b[7] = 1; return b; }(), "connect-ip: datagram Hop Limit too small: 1"},
      {Packet(40, 0x70), "connect-ip: unknown IP versions: 7"},
  };
  for (auto& c : refused) {
    // Kept to show that a refused packet is not changed, not even in its TTL or checksum.
    const Bytes before = c.p;
    auto r = PrepareOutgoingPacket(c.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(c.p, before);
  }
}

// Checks one full answer per IP version field by field, then the cases that must stay without an
// answer. Both packets are longer than the quote limit, so the cut is tested as well.
TEST(MasqueWire, PacketTooBigAnswers) {
  // IPv4 UDP 10.0.0.2 -> 93.184.216.34, 2000 bytes.
  Bytes v4 = Packet(2000, 0x45);
  // Protocol 17 is UDP, so the test for ICMP errors does not apply.
  v4[9] = 17;
  const uint8_t src4[] = {10, 0, 0, 2}, dst4[] = {93, 184, 216, 34};
  std::copy(src4, src4 + 4, v4.begin() + 12);
  std::copy(dst4, dst4 + 4, v4.begin() + 16);
  auto a = ComposePacketTooBig(v4, 1280);
  // 20 bytes of IPv4 header, 8 of ICMP header and 548 quoted bytes.
  ASSERT_EQ(a.size(), 576u);
  EXPECT_EQ(a[0], 0x45);
  EXPECT_EQ(a[2] << 8 | a[3], 576);
  EXPECT_EQ(a[9], 1);
  EXPECT_EQ(Bytes(a.begin() + 12, a.begin() + 16), Bytes(dst4, dst4 + 4));
  EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 20), Bytes(src4, src4 + 4));
  EXPECT_EQ(Sum(std::span(a).first(20)), 0xffff);
  EXPECT_EQ(a[20], 3);
  EXPECT_EQ(a[21], 4);
  EXPECT_EQ(a[26] << 8 | a[27], 1280);
  EXPECT_EQ(Sum(std::span(a).subspan(20)), 0xffff);
  EXPECT_EQ(Bytes(a.begin() + 28, a.end()), Bytes(v4.begin(), v4.begin() + 548));

  // IPv6 TCP 2001:db8::2 -> 2001:db8::1, 1400 bytes.
  Bytes v6 = Packet(1400, 0x60);
  v6[6] = 6;
  Bytes src6(16, 0), dst6(16, 0);
  // Both addresses begin with 2001:db8 and differ only in the last byte, which is what shows that
  // they were swapped.
  src6[0] = dst6[0] = 0x20;
  src6[1] = dst6[1] = 0x01;
  src6[2] = dst6[2] = 0x0d;
  src6[3] = dst6[3] = 0xb8;
  src6[15] = 2;
  dst6[15] = 1;
  std::copy(src6.begin(), src6.end(), v6.begin() + 8);
  std::copy(dst6.begin(), dst6.end(), v6.begin() + 24);
  auto b = ComposePacketTooBig(v6, 1280);
  ASSERT_EQ(b.size(), 1280u);
  EXPECT_EQ(b[0], 0x60);
  // The payload length: 1280 bytes less the 40 of the IPv6 header.
  EXPECT_EQ(b[4] << 8 | b[5], 1240);
  EXPECT_EQ(b[6], 58);
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24), dst6);
  EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 40), src6);
  EXPECT_EQ(b[40], 2);
  EXPECT_EQ(b[41], 0);
  // The MTU takes four bytes in ICMPv6, and 1280 is 0x0500.
  EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + 48), Bytes({0x00, 0x00, 0x05, 0x00}));
  // The pseudo-header sum (addresses, length 1240, next header 58) and the message.
  uint32_t pseudo = Sum(std::span(b).subspan(8, 32)) + 1240 + 58;
  EXPECT_EQ(Sum(std::span(b).subspan(40), pseudo), 0xffff);
  EXPECT_EQ(Bytes(b.begin() + 48, b.end()), Bytes(v6.begin(), v6.begin() + 1232));

  // ICMP errors and non-IP bytes get no answer; an echo request does.
  Bytes icmp_err = Packet(1500, 0x45);
  icmp_err[9] = 1;
  // With a 20-byte header the ICMP type is byte 20. Type 3 is an error and gets no answer; the
  // same packet with type 8, an echo request, does.
  icmp_err[20] = 3;
  EXPECT_TRUE(ComposePacketTooBig(icmp_err, 1280).empty());
  icmp_err[20] = 8;
  EXPECT_FALSE(ComposePacketTooBig(icmp_err, 1280).empty());
  Bytes icmp6_err = Packet(1500, 0x60);
  icmp6_err[6] = 58;
  // The ICMPv6 type follows the fixed 40-byte header, and 1 lies in the error range below 128.
  icmp6_err[40] = 1;
  EXPECT_TRUE(ComposePacketTooBig(icmp6_err, 1280).empty());
  EXPECT_TRUE(ComposePacketTooBig(Packet(100, 0x50), 1280).empty());
  EXPECT_TRUE(ComposePacketTooBig(Bytes{}, 1280).empty());
}

}  // namespace
}  // namespace engine::transport::masque

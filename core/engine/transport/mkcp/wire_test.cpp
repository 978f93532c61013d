// The bytes of one datagram: segment layouts against hand-written vectors, the parser's
// truncation rules, the five disguise headers and their counters, both protections (vectors
// computed outside this code: FNV-1a with the XOR chain, AES-128-GCM under SHA-256 of the
// seed), and the writer and reader together.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/transport/mkcp/wire.h"

namespace engine::transport::mkcp {
namespace {

// Each byte takes two digits, so an odd last digit is dropped and an empty string gives an empty
// vector. The vectors below are adjacent string literals, which C++ joins: the gaps between fields
// never reach this loop.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Serialize writes through a bare pointer, so the buffer must first be sized by ByteSize; a size
// that came out too small would overrun here.
std::vector<uint8_t> Bytes(const Segment& s) {
  std::vector<uint8_t> b(s.ByteSize());
  s.Serialize(b.data());
  return b;
}

// Takes the place of the network under PacketWriter. Each Write becomes one entry, copied because
// the span belongs to the caller, so the number of entries is the number of datagrams sent.
class CollectCarrier final : public Carrier {
 public:
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  void Close() override {}
  std::vector<std::vector<uint8_t>> writes;
};

// The expected counts are integer divisions: capacity x 1048576 / MTU gives segments per second,
// and / 20 spreads them over the 20 flushes a second of a 50 ms TTI. The queue limit is
// WriteBuffer / MTU, by default 2097152 / 1350 = 1553.
TEST(MkcpWire, ConfigDerivedSizes) {
  struct Case {
    const char* name;
    Config cfg;
    uint64_t S, R, Q;
  };
  Config big;
  big.UplinkCapacity = 8192;  // 8192 x 1048576 overflows 32 bits
  big.DownlinkCapacity = 100000;
  // One flush a second leaves 1 x 1048576 / 1400 = 748 undivided, while 1000 / 1400 rounds the
  // queue limit down to 0: that limit has no lower bound of its own.
  Config small;
  small.UplinkCapacity = 1;
  small.DownlinkCapacity = 1;
  small.TTI = 1000;
  small.MTU = 1400;
  small.WriteBuffer = 1000;
  const Case cases[] = {
      {"defaults", Config{}, 194, 776, 1553},
      {"capacities above 4095", big, 8192ull * 1048576 / 1350 / 20, 100000ull * 1048576 / 1350 / 20, 1553},
      {"one flush a second", small, 748, 748, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cfg.SendingInFlight(), c.S);
    EXPECT_EQ(c.cfg.ReceivingInFlight(), c.R);
    EXPECT_EQ(c.cfg.SendQueueLimit(), c.Q);
  }
  // 1048576 / 65535 is 16 segments a second, and 16 / 20 rounds down to 0. The expected 8 is
  // therefore the floor of the in-flight window, not a result of the division.
  Config tiny;
  tiny.UplinkCapacity = 1;
  tiny.MTU = 65535;
  EXPECT_EQ(tiny.SendingInFlight(), 8u);

  Config f = Config{}.Filled();
  EXPECT_EQ(f.MTU, 1350u);
  EXPECT_EQ(f.TTI, 50u);
  EXPECT_EQ(f.WriteBuffer, 2097152u);
  // 1000 is the largest TTI that still gives a whole flush per second; in integer arithmetic 1000
  // / 1001 would be 0.
  Config slow;
  slow.TTI = 1000;
  EXPECT_TRUE(slow.Check());
  slow.TTI = 1001;
  auto r = slow.Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkcp: tti 1001 is above 1000");
}

// Integers are big-endian, and all three kinds begin with conv in two bytes, then cmd and option
// in one each. A data segment goes on with timestamp, number, sendingNext and a two-byte payload
// length, which makes 18 bytes before the payload.
TEST(MkcpWire, SegmentLayouts) {
  Segment data;
  data.kind = SegmentKind::kData;
  data.conv = 0x1234;
  data.cmd = kCmdData;
  data.option = kOptionClose;
  data.timestamp = 0x01020304;
  data.number = 5;
  data.sendingNext = 3;
  const uint8_t payload[] = {'a', 'b'};
  data.payload = payload;

  Segment ack;
  ack.kind = SegmentKind::kAck;
  ack.conv = 1;
  ack.cmd = kCmdAck;
  ack.receivingWindow = 0x20;
  ack.receivingNext = 0x10;
  ack.timestamp = 7;
  // The count takes one byte and says how many entries of numbers follow, four bytes each: 4 + 12
  // + 1 + 2 x 4 = 25 bytes. The nonzero top byte of the second number would expose a narrowed or
  // swapped value.
  ack.count = 2;
  ack.numbers[0] = 3;
  ack.numbers[1] = 0x01000009;

  Segment ping;
  ping.kind = SegmentKind::kCmdOnly;
  ping.conv = 0x0102;
  ping.cmd = kCmdPing;
  ping.sendingNext = 5;
  ping.receivingNext = 6;
  ping.peerRTO = 100;

  struct Case {
    const char* name;
    const Segment& seg;
    const char* hex;
  };
  const Case cases[] = {
      {"data", data, "12340101" "01020304" "00000005" "00000003" "0002" "6162"},
      {"ack", ack, "00010000" "00000020" "00000010" "00000007" "02" "00000003" "01000009"},
      {"ping", ping, "01020300" "00000005" "00000006" "00000064"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = Hex(c.hex);
    EXPECT_EQ(c.seg.ByteSize(), want.size());
    EXPECT_EQ(Bytes(c.seg), want);
    // and back
    std::span<const uint8_t> rest;
    // Serializing the parsed segment again compares the fields its layout carries without naming
    // them for each kind.
    auto p = ReadSegment(want, &rest);
    ASSERT_TRUE(p);
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(Bytes(*p), want);
  }
  const auto wire = Hex("12340101" "01020304" "00000005" "00000003" "0002" "6162");
  // The second argument may be null when the caller has no use for the bytes behind the segment.
  auto p = ReadSegment(wire, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, SegmentKind::kData);
  EXPECT_EQ(p->conv, 0x1234);
  EXPECT_EQ(p->option, kOptionClose);
  EXPECT_EQ(p->timestamp, 0x01020304u);
  EXPECT_EQ(p->number, 5u);
  EXPECT_EQ(p->sendingNext, 3u);
  EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), "ab");
}

TEST(MkcpWire, ReadSegmentBounds) {
  struct Case {
    const char* name;
    const char* hex;
    bool parses;
    SegmentKind kind;
    uint8_t cmd;
    size_t rest;
  };
  // The columns kind, cmd and rest are compared only for rows that parse. Command 7 shows that an
  // unknown command is read with the 16-byte command-only layout instead of being refused. A
  // length of 5 before four bytes, and a count of 2 before one number, show that declared sizes
  // are checked against the bytes left.
  const Case cases[] = {
      {"three bytes", "000101", false, SegmentKind::kCmdOnly, 0, 0},
      {"command 7 as command-only", "00070700" "00000001" "00000002" "00000003", true, SegmentKind::kCmdOnly, 7, 0},
      {"terminate with bytes behind", "00010200" "00000001" "00000002" "00000003" "aabb", true, SegmentKind::kCmdOnly,
       2, 2},
      {"command-only short by one", "00010300" "00000001" "00000002" "000000", false, SegmentKind::kCmdOnly, 0, 0},
      {"data header short", "00010100" "00000001" "00000002" "00000003" "00", false, SegmentKind::kData, 0, 0},
      {"data length beyond the bytes", "00010100" "00000001" "00000002" "00000003" "0005" "61626364", false,
       SegmentKind::kData, 0, 0},
      {"empty data", "00010100" "00000001" "00000002" "00000003" "0000", true, SegmentKind::kData, 1, 0},
      {"ack without numbers", "00010000" "00000001" "00000002" "00000003" "00", true, SegmentKind::kAck, 0, 0},
      {"ack count beyond the bytes", "00010000" "00000001" "00000002" "00000003" "02" "00000001", false,
       SegmentKind::kAck, 0, 0},
      {"ack header short", "00010000" "00000001" "00000002" "00000003", false, SegmentKind::kAck, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Hex(c.hex);
    std::span<const uint8_t> rest;
    auto s = ReadSegment(b, &rest);
    ASSERT_EQ(bool(s), c.parses);
    if (!s) continue;
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->cmd, c.cmd);
    EXPECT_EQ(rest.size(), c.rest);
  }
}

TEST(MkcpWire, DisguiseHeaders) {
  struct Case {
    const char* name;
    size_t size;
  };
  // Case does not matter in a name, and the unknown "quic" gives a header of size 0 rather than an
  // error.
  const Case cases[] = {{"srtp", 4},         {"utp", 4},  {"wechat", 13}, {"WeChat-Video", 13}, {"dtls", 13},
                        {"wireguard", 4},    {"none", 0}, {"", 0},       {"SRTP", 4},          {"quic", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewPacketHeader(c.name)->Size(), c.size);
  }

  auto write = [](PacketHeader& h) {
    std::vector<uint8_t> b(h.Size());
    h.Serialize(b.data());
    return b;
  };
  {
    auto h = NewPacketHeader("dtls");
    uint16_t epoch = 0;
    // Each length is the previous one plus 17, but 85 + 17 = 102 comes back as 52 and 86 + 17 =
    // 103 as 53, so 50 is taken off once the sum passes 100. The field follows this counter and
    // not the real size of the datagram, which Serialize is not given.
    const uint16_t lengths[] = {17, 34, 51, 68, 85, 52, 69, 86, 53};
    for (uint32_t i = 0; i < std::size(lengths); i++) {
      auto b = write(*h);
      EXPECT_EQ(b[0], 23);
      EXPECT_EQ(b[1], 254);
      EXPECT_EQ(b[2], 253);
      // The epoch's value is not known in advance, so the first datagram supplies the one that the
      // others must repeat.
      if (i == 0) epoch = uint16_t(b[3] << 8 | b[4]);
      EXPECT_EQ(uint16_t(b[3] << 8 | b[4]), epoch) << "epoch is fixed";
      EXPECT_EQ(b[5], 0);
      EXPECT_EQ(b[6], 0);
      EXPECT_EQ(uint32_t(b[7] << 24 | b[8] << 16 | b[9] << 8 | b[10]), i) << "sequence";
      EXPECT_EQ(uint16_t(b[11] << 8 | b[12]), lengths[i]) << "length of datagram " << i;
    }
  }
  {
    auto h = NewPacketHeader("srtp");
    auto a = write(*h), b = write(*h);
    EXPECT_EQ(a[0], 0xB5);
    EXPECT_EQ(a[1], 0xE8);
    // The cast to 16 bits keeps the difference at 1 even when the number wraps from 0xFFFF to 0.
    EXPECT_EQ(uint16_t((b[2] << 8 | b[3]) - (a[2] << 8 | a[3])), 1) << "number advances per datagram";
  }
  {
    auto h = NewPacketHeader("utp");
    auto a = write(*h), b = write(*h);
    EXPECT_EQ(a, b) << "connection id is fixed";
    EXPECT_EQ(a[2], 1);
    EXPECT_EQ(a[3], 0);
  }
  {
    auto h = NewPacketHeader("wechat-video");
    auto a = write(*h), b = write(*h);
    EXPECT_EQ(a[0], 0xA1);
    EXPECT_EQ(a[1], 0x08);
    // The counter is read as 32 bits because the highest start, 0xFFFF, becomes 0x10000 in the
    // first datagram instead of wrapping to 0.
    const uint32_t sa = uint32_t(a[2] << 24 | a[3] << 16 | a[4] << 8 | a[5]);
    const uint32_t sb = uint32_t(b[2] << 24 | b[3] << 16 | b[4] << 8 | b[5]);
    EXPECT_EQ(sb - sa, 1u);
    EXPECT_LE(sa, 0x10000u) << "a 16-bit start, incremented before the first datagram";
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 6, a.end()), Hex("00101118302230"));
  }
  EXPECT_EQ(write(*NewPacketHeader("wireguard")), Hex("04000000"));
}

TEST(MkcpWire, ChecksumAuthenticator) {
  auto auth = NewSimpleAuthenticator();
  EXPECT_EQ(auth->NonceSize(), 0u);
  EXPECT_EQ(auth->Overhead(), 6u);
  struct Case {
    const char* name;
    const char* plain;
    const char* sealed;
  };
  // The sealed form is a four-byte checksum, a two-byte length and the plaintext, with each byte
  // from the fifth on XORed with the sealed byte four places before it. In "ping", 319b ^ 318b =
  // 0010, the length 16, and 72ee ^ 73ec = 0102, the first plaintext bytes. In "empty", 1176 ^
  // 1176 = 0000.
  const Case cases[] = {
      {"empty", "", "117697cd1176"},
      {"ping", "01020300" "00000005" "00000006" "00000064", "318b73ec319b72ee329b72ee329e72ee329872ee32fc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Hex(c.plain);
    std::vector<uint8_t> out(plain.size() + 6);
    auth->Seal({}, plain, out.data());
    EXPECT_EQ(out, Hex(c.sealed));
    // Open gets a copy so that out stays the sealed reference for the loop that flips its bytes.
    auto copy = out;
    auto o = auth->Open({}, copy);
    ASSERT_TRUE(o);
    EXPECT_EQ(std::vector<uint8_t>(o->begin(), o->end()), plain);
    // Any flipped byte fails the checksum or the length.
    for (size_t i = 0; i < out.size(); i++) {
      auto bad = out;
      bad[i] ^= 0x40;
      auto r = auth->Open({}, bad);
      ASSERT_FALSE(r) << "flipped byte " << i;
      EXPECT_EQ(r.error().Message(), "mkcp: invalid auth");
    }
  }
  // Five bytes cannot hold the six of checksum and length, so the size must be tested before
  // either is read.
  std::vector<uint8_t> five(5, 0);
  EXPECT_FALSE(auth->Open({}, five));
}

TEST(MkcpWire, SeedSecurity) {
  auto s = NewSeedSecurity("mkcp seed");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->NonceSize(), 12u);
  EXPECT_EQ((*s)->Overhead(), 16u);
  auto plain = Hex("01020300" "00000005" "00000006" "00000064");
  // A fixed nonce makes the sealed bytes reproducible. The nonce is not part of the output, which
  // is 16 bytes of ciphertext and a 16-byte tag.
  auto nonce = Hex("000102030405060708090a0b");
  std::vector<uint8_t> out(plain.size() + 16);
  (*s)->Seal(nonce, plain, out.data());
  EXPECT_EQ(out, Hex("c5292376beaf8b9dd590d896539eeae04843da14290533770b52c485385c822b"));
  auto o = (*s)->Open(nonce, out);
  ASSERT_TRUE(o);
  EXPECT_EQ(std::vector<uint8_t>(o->begin(), o->end()), plain);
  auto other = NewSeedSecurity("another seed");
  ASSERT_TRUE(other);
  std::vector<uint8_t> again(plain.size() + 16);
  (*s)->Seal(nonce, plain, again.data());
  // A different seed gives a different key, so the tag does not match and Open must fail rather
  // than return garbled bytes.
  EXPECT_FALSE((*other)->Open(nonce, again));
}

TEST(MkcpWire, WriterAndReader) {
  struct Case {
    const char* header;
    const char* seed;
    size_t headerSize, nonce, overhead;
  };
  const Case cases[] = {
      {"", "", 0, 0, 6},       {"srtp", "", 4, 0, 6},         {"utp", "s", 4, 12, 16},
      {"wechat-video", "", 13, 0, 6}, {"dtls", "seed", 13, 12, 16}, {"wireguard", "seed", 4, 12, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " / " + c.seed);
    Config cfg;
    cfg.Header = c.header;
    cfg.Seed = c.seed;
    auto sec = NewSecurity(cfg);
    ASSERT_TRUE(sec);
    auto carrier = std::make_shared<CollectCarrier>();
    PacketWriter w(*sec, NewPacketHeader(c.header), carrier);
    EXPECT_EQ(w.Overhead(), c.headerSize + c.overhead);

    // A full-size data segment: the datagram is MTU plus the nonce, which the overhead leaves out.
    const size_t mss = 1350 - w.Overhead() - kDataHeaderSize;
    std::vector<uint8_t> payload(mss, 0x5A);
    Segment data;
    data.kind = SegmentKind::kData;
    data.cmd = kCmdData;
    data.conv = 9;
    data.number = 77;
    data.payload = payload;
    RunUntilComplete([&]() -> awaitable<void> { EXPECT_TRUE(co_await w.WriteSegment(data)); });
    ASSERT_EQ(carrier->writes.size(), 1u);
    // For "utp" with a seed the overhead is 4 + 16 = 20, so mss is 1350 - 20 - 18 = 1312. The
    // datagram is then 4 + 12 + 1330 + 16 = 1362, or 1350 plus the 12-byte nonce.
    EXPECT_EQ(carrier->writes[0].size(), 1350 + c.nonce);

    PacketReader r(*sec, c.headerSize);
    std::vector<Segment> segs;
    // The reader works on a copy because the recorded datagram is used again below for the
    // corrupted body and the changed header.
    auto d = carrier->writes[0];
    r.Read(d, segs);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].number, 77u);
    EXPECT_EQ(segs[0].payload.size(), mss);

    // Several segments in one body, the last one truncated: those before it count.
    Segment ping;
    ping.kind = SegmentKind::kCmdOnly;
    ping.cmd = kCmdPing;
    ping.conv = 9;
    std::vector<uint8_t> body = Bytes(ping);
    auto b2 = Bytes(data);
    body.insert(body.end(), b2.begin(), b2.end());
    auto b3 = Bytes(ping);
    body.insert(body.end(), b3.begin(), b3.end() - 1);
    // A datagram is laid out as header, nonce, then sealed body. Header and nonce stay zero here:
    // the reader skips the one and uses the other as it finds it.
    std::vector<uint8_t> dg(c.headerSize + c.nonce + body.size() + c.overhead, 0);
    (*sec)->Seal({dg.data() + c.headerSize, c.nonce}, body, dg.data() + c.headerSize + c.nonce);
    // segs still holds the segment of the previous Read; the expected size of 2, not 3, shows that
    // Read replaces the contents instead of appending.
    r.Read(dg, segs);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].cmd, kCmdPing);
    EXPECT_EQ(segs[1].cmd, kCmdData);

    // Too short for header, nonce and overhead; a corrupted body.
    std::vector<uint8_t> shortDg(c.headerSize + c.nonce + c.overhead, 0);
    // This is the exact boundary, a datagram with room for everything except one body byte. The
    // old segments must be gone even though nothing was parsed.
    r.Read(shortDg, segs);
    EXPECT_TRUE(segs.empty());
    auto bad = carrier->writes[0];
    // Offset 3 behind the nonce falls in the checksum without a seed and in the ciphertext with
    // one, so both protections have to notice the change.
    bad[c.headerSize + c.nonce + 3] ^= 1;
    r.Read(bad, segs);
    EXPECT_TRUE(segs.empty());
    // Header bytes are never checked.
    if (c.headerSize > 0) {
      auto other = carrier->writes[0];
      other[0] ^= 0xFF;
      r.Read(other, segs);
      EXPECT_EQ(segs.size(), 1u);
    }
  }
  // An empty body under the checksum seals to 6 bytes, which is no datagram worth parsing.
  PacketReader r(SecurityPtr(NewSimpleAuthenticator()), 0);
  std::vector<Segment> segs;
  // Open accepts these bytes, as the "empty" row of ChecksumAuthenticator shows, so it is the
  // reader that has to yield no segments.
  auto empty = Hex("117697cd1176");
  r.Read(empty, segs);
  EXPECT_TRUE(segs.empty());
}

}  // namespace
}  // namespace engine::transport::mkcp

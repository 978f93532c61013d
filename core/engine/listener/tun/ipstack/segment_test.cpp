// The TCP segment parser and writer, and the congestion controllers.

#include <gtest/gtest.h>

#include <vector>

#include "core/engine/listener/tun/ipstack/congestion.h"
#include "core/engine/listener/tun/ipstack/ipstack_test_util.h"
#include "core/engine/listener/tun/ipstack/segment.h"

namespace engine::listener::tun::ipstack {
namespace {

// Builds a SYN header around the given option bytes. Options are padded with zeros to a multiple
// of 4, since the data offset counts 32-bit words: 10 option bytes become 12, the header is 32
// bytes, and byte 12 holds 8 << 4. The payload, if asked for, is whatever 0xab fill lies after the
// options.
std::vector<uint8_t> Header(std::vector<uint8_t> options, size_t payload = 0) {
  while (options.size() % 4) options.push_back(0);
  std::vector<uint8_t> b(20 + options.size() + payload, 0xab);
  b[0] = 0x12, b[1] = 0x34, b[2] = 0x00, b[3] = 0x50;
  // Sequence and acknowledgement numbers are big-endian, so 0,0,1,0 reads as 256 and 0,0,2,0 as
  // 512; a byte-order mistake would show.
  b[4] = 0, b[5] = 0, b[6] = 1, b[7] = 0;
  b[8] = 0, b[9] = 0, b[10] = 2, b[11] = 0;
  b[12] = uint8_t(((20 + options.size()) / 4) << 4);
  b[13] = kSyn;
  b[14] = 0xff, b[15] = 0xff;
  // The checksum stays zero, so ParseSegment has to accept these headers without verifying it.
  for (size_t i = 16; i < 20; ++i) b[i] = 0;
  std::copy(options.begin(), options.end(), b.begin() + 20);
  return b;
}

TEST(TcpSegment, ParseOptions) {
  // An absent option is expected as mss 0 and wscale -1. A shift of 0 is a real offer, and Tcb
  // tests wscale >= 0 to tell the two apart.
  struct Case {
    const char* name;
    std::vector<uint8_t> options;
    uint16_t mss;
    int wscale;
    bool sack_permitted;
    int sack_count;
  };
  // A bad option is either stepped over by its length or ends the parse. An MSS of length 3 covers
  // 2,3,5, so the 4,2 after the no-op still counts; a length of 0 or one past the header leaves no
  // next position, and only the options before it hold.
  const Case cases[] = {
      {"none", {}, 0, -1, false, 0},
      {"mss ws sack-permitted", {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 4, 2}, 1460, 7, true, 0},
      {"window scale above 14 is 14", {3, 3, 20}, 0, 14, false, 0},
      {"wrong mss length ignored", {2, 3, 5, 1, 4, 2}, 0, -1, true, 0},
      {"two sack blocks", {1, 1, 5, 18, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40}, 0, -1, false, 2},
      {"end of list stops", {0, 2, 4, 5, 0xb4}, 0, -1, false, 0},
      {"length past the header stops", {4, 2, 2, 40, 5, 0xb4}, 0, -1, true, 0},
      {"zero length stops", {3, 0, 2, 4, 5, 0xb4}, 0, -1, false, 0},
  };
  for (const auto& c : cases) {
    // Three payload bytes show that the payload begins after the padded options, not after the
    // last meaningful one.
    auto b = Header(c.options, 3);
    Segment s;
    ASSERT_TRUE(ParseSegment(b, s)) << c.name;
    EXPECT_EQ(s.src_port, 0x1234) << c.name;
    EXPECT_EQ(s.dst_port, 80) << c.name;
    EXPECT_EQ(s.seq, 256u) << c.name;
    EXPECT_EQ(s.ack, 512u) << c.name;
    EXPECT_EQ(s.mss, c.mss) << c.name;
    EXPECT_EQ(s.wscale, c.wscale) << c.name;
    EXPECT_EQ(s.sack_permitted, c.sack_permitted) << c.name;
    EXPECT_EQ(s.sack_count, c.sack_count) << c.name;
    EXPECT_EQ(s.payload.size(), 3u) << c.name;
  }
  Segment s;
  // Length 18 is 2 bytes of kind and length plus two 8-byte blocks; the two leading no-ops bring
  // it to 20.
  auto b = Header({1, 1, 5, 18, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40});
  ASSERT_TRUE(ParseSegment(b, s));
  EXPECT_EQ(s.sack[0], (SackBlock{10, 20}));
  EXPECT_EQ(s.sack[1], (SackBlock{30, 40}));
}

TEST(TcpSegment, ParseRefusesBrokenHeaders) {
  auto good = Header({});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto short_offset = good;
  // An offset of 4 words claims 16 bytes, less than the fixed header.
  short_offset[12] = 4 << 4;
  auto long_offset = good;
  // 6 words claim 24 bytes where only 20 exist.
  long_offset[12] = 6 << 4;
  const Case cases[] = {
      {"empty", {}},
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"data offset below 20", short_offset},
      {"data offset past the end", long_offset},
  };
  for (const auto& c : cases) {
    Segment s;
    EXPECT_FALSE(ParseSegment(c.bytes, s)) << c.name;
  }
}

TEST(TcpSegment, BuildWritesOptionsAndChecksums) {
  struct Case {
    bool v6;
    SegmentOut o;
    size_t payload;
  };
  SegmentOut syn;
  syn.flags = kSyn | kAck;
  syn.mss = 8960;
  syn.wscale = 3;
  syn.sack_permitted = true;
  SegmentOut sack;
  sack.flags = kAck;
  sack.sack_count = 3;
  // The fourth block lies beyond sack_count and must not be written.
  sack.sack = {SackBlock{1, 2}, SackBlock{5, 9}, SackBlock{100, 200}, SackBlock{}};
  // Odd payload lengths make the checksum cover a last byte that has no partner.
  const Case cases[] = {{false, syn, 0}, {true, syn, 0}, {false, sack, 1001}, {true, sack, 7}};
  for (const auto& c : cases) {
    SegmentOut o = c.o;
    o.src_port = 443;
    o.dst_port = 50000;
    // 16 below the wrap, so the 1001-byte payload runs past sequence number zero.
    o.seq = 0xfffffff0;
    o.ack = 77;
    o.window = 1234;
    // The payload is in place before the headers are built around it, the order Tcb::SendSegment
    // uses too. The 0x5a fill also covers the header room, so a field left unwritten holds junk
    // instead of a lucky zero.
    std::vector<uint8_t> b(IPHeaderLen(c.v6) + TCPHeaderLen(o) + c.payload, 0x5a);
    Endpoints e = c.v6 ? Endpoints{IP::MustParse("2001:db8::1"), IP::MustParse("fdfe:dcba:9876::1"), true}
                       : Endpoints{IP::MustParse("203.0.113.9"), IP::MustParse("198.18.0.1"), false};
    ASSERT_EQ(BuildSegment(b, e, o, c.payload), b.size());
    EXPECT_TRUE(testing::ChecksumsOk(b)) << c.v6 << " " << c.payload;
    Segment s;
    packet::View v;
    ASSERT_TRUE(testing::ParseOut(b, s, &v));
    EXPECT_EQ(v.src, e.src);
    EXPECT_EQ(v.dst, e.dst);
    EXPECT_EQ(s.seq, o.seq);
    EXPECT_EQ(s.ack, 77u);
    EXPECT_EQ(s.window, 1234);
    EXPECT_EQ(s.mss, o.mss);
    EXPECT_EQ(s.wscale, o.wscale);
    EXPECT_EQ(s.sack_permitted, o.sack_permitted);
    // Stops here on a mismatch, because the count bounds the indexing below.
    ASSERT_EQ(s.sack_count, o.sack_count);
    for (int i = 0; i < s.sack_count; ++i) EXPECT_EQ(s.sack[size_t(i)], o.sack[size_t(i)]);
    EXPECT_EQ(s.payload.size(), c.payload);
  }
}

TEST(CongestionControl, GrowthLossAndTimeout) {
  using namespace std::chrono_literals;
  const uint32_t mss = 1000;
  // An unknown name gives null rather than a default; Tcb::Established relies on that to fall back
  // to cubic.
  EXPECT_EQ(NewCongestionControl("vegas", mss), nullptr);
  for (const char* name : {"bbr", "bbr3"}) {
    auto bbr = NewCongestionControl(name, mss);
    ASSERT_TRUE(bbr);
    EXPECT_EQ(bbr->Name(), name);
    // Tcb::Output treats a rate of 0 as unpaced.
    EXPECT_GT(bbr->PacingRate(), 0u) << "BBR paces from the start";
  }
  struct Case {
    const char* name;
    double loss_factor;
  };
  // The share of the window kept after a loss: from 20000 bytes, reno goes to 10000 and cubic to
  // 14000.
  const Case cases[] = {{"reno", 0.5}, {"cubic", 0.7}};
  for (const auto& c : cases) {
    auto cc = NewCongestionControl(c.name, mss);
    ASSERT_NE(cc, nullptr) << c.name;
    EXPECT_EQ(cc->Name(), c.name);
    EXPECT_EQ(cc->Window(), 10 * mss) << c.name;
    auto t = SteadyClock::now();
    // Slow start doubles the window per window acknowledged.
    uint32_t w = cc->Window();
    // The bound is the window saved beforehand; ten acknowledgements of 1000 bytes take it from
    // 10000 to 20000.
    for (uint32_t acked = 0; acked < w; acked += mss) cc->OnAck(mss, t, 1ms);
    EXPECT_EQ(cc->Window(), 2 * w) << c.name;
    w = cc->Window();
    cc->OnLoss(t);
    EXPECT_EQ(cc->Window(), uint32_t(w * c.loss_factor)) << c.name;
    // Past the loss it grows again, slower than slow start.
    const uint32_t after = cc->Window();
    for (int round = 0; round < 50; ++round) {
      // The clock has to move, as CUBIC grows with the time since the loss.
      t += 10ms;
      for (uint32_t acked = 0; acked < cc->Window(); acked += mss) cc->OnAck(mss, t, 10ms);
    }
    EXPECT_GT(cc->Window(), after) << c.name;
    cc->OnTimeout();
    // One segment is left, so after a time-out Tcb::OnTimer resends from the first unacknowledged
    // byte with a single segment.
    EXPECT_EQ(cc->Window(), mss) << c.name;
  }
  EXPECT_EQ(NewCongestionControl("", mss)->Name(), "cubic");
}

TEST(CongestionControl, CubicReturnsToItsMaximumFasterThanRenoOnALongPath) {
  using namespace std::chrono_literals;
  const uint32_t mss = 1000;
  auto reno = NewCongestionControl("reno", mss);
  auto cubic = NewCongestionControl("cubic", mss);
  auto t = SteadyClock::now();
  // Both reach exactly 400 segments before the loss, which leaves reno at 200 and cubic at 280.
  for (auto* cc : {reno.get(), cubic.get()}) {
    while (cc->Window() < 400 * mss) cc->OnAck(mss, t, 1ms);
    cc->OnLoss(t);
  }
  // Five seconds at a 100 ms round trip: Reno gains a segment per round, CUBIC's curve is
  // back near its maximum.
  for (int round = 0; round < 50; ++round) {
    t += 100ms;
    for (auto* cc : {reno.get(), cubic.get()})
      for (uint32_t acked = 0; acked < cc->Window(); acked += mss) cc->OnAck(mss, t, 100ms);
  }
  // Reno ends near 250 segments (200 plus one for each of 50 rounds), so the bound leaves slack;
  // cubic has to regain at least 100 of its lost 120.
  EXPECT_LT(reno->Window(), 340 * mss);
  EXPECT_GT(cubic->Window(), 380 * mss);
}

}  // namespace
}  // namespace engine::listener::tun::ipstack

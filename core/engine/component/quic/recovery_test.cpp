// The recovery pieces on their own: the range sets behind ACKs and retransmissions, the
// RTT estimate, NewReno's window, the wait for a burst, and the pacer.

#include <gtest/gtest.h>

#include "core/engine/component/quic/congestion.h"
#include "core/engine/component/quic/ranges.h"
#include "core/engine/component/quic/ring.h"

namespace engine::component::quic {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(QuicRangeSet, AddRemoveTrim) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> add;
    std::vector<std::pair<uint64_t, uint64_t>> remove;
    Ranges want;  // highest first
  };
  const Case cases[] = {
      {"disjoint", {{1, 2}, {5, 6}}, {}, {{5, 6}, {1, 2}}},
      {"adjacent merge", {{1, 2}, {3, 4}}, {}, {{1, 4}}},
      {"bridge", {{1, 2}, {6, 7}, {3, 5}}, {}, {{1, 7}}},
      {"inside", {{1, 10}, {3, 4}}, {}, {{1, 10}}},
      {"out of order", {{20, 20}, {10, 10}, {15, 15}, {11, 14}}, {}, {{20, 20}, {10, 15}}},
      {"split by removal", {{1, 10}}, {{4, 5}}, {{6, 10}, {1, 3}}},
      {"removal of edges", {{1, 10}}, {{1, 2}, {9, 10}}, {{3, 8}}},
      {"removal of all", {{1, 3}, {5, 6}}, {{0, 100}}, {}},
  };
  for (const auto& c : cases) {
    RangeSet r;
    for (auto [lo, hi] : c.add) r.Add(lo, hi);
    for (auto [lo, hi] : c.remove) r.Remove(lo, hi);
    EXPECT_EQ(r.Ranges(), c.want) << c.what;
  }
  RangeSet r;
  for (uint64_t i = 0; i < 10; i++) r.Add(i * 3, i * 3);
  r.Trim(4);
  EXPECT_EQ(r.Size(), 4u);
  EXPECT_EQ(r.Lowest().first, 18u) << "the lowest ranges go first";
  EXPECT_TRUE(r.Contains(27));
  EXPECT_FALSE(r.Contains(26));
  r.RemoveBelow(22);
  EXPECT_EQ(r.Lowest().first, 24u);
}

TEST(QuicByteRing, GrowsKeepingBytesAcrossTheWrap) {
  ByteRing r;
  std::vector<uint8_t> in(20000);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 13);
  const uint64_t base = 10000;  // not aligned to the ring: the bytes wrap
  r.Reserve(base, 16384, base);
  r.Write(base, in.data(), 16384);
  r.Reserve(base, in.size(), base + 16384);  // grows: the first 16384 bytes must survive
  r.Write(base + 16384, in.data() + 16384, in.size() - 16384);
  std::vector<uint8_t> out(in.size());
  r.Read(base, out.data(), out.size());
  EXPECT_EQ(out, in);
}

// Writes and reads of every size around the 2 KiB pieces the ring copies in, at offsets
// that are not aligned and across the wrap, come back byte for byte.
TEST(QuicByteRing, CopiesOfAnySizeAndOffset) {
  const size_t sizes[] = {0, 1, 2047, 2048, 2049, 4096 + 7, 65536 - 3, 70001};
  const uint64_t bases[] = {0, 3, 16384 - 1000, 131072 - 5};
  for (size_t n : sizes) {
    for (uint64_t base : bases) {
      std::vector<uint8_t> in(n + 5);
      for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 31 + n);
      ByteRing r;
      r.Reserve(base, 131072, base);
      // From an odd source address, so source and ring offset are aligned differently.
      r.Write(base, in.data() + 1, n);
      std::vector<uint8_t> out(n + 3, 0xee);
      r.Read(base, out.data() + 3, n);
      EXPECT_TRUE(std::equal(out.begin() + 3, out.end(), in.begin() + 1)) << n << " bytes at " << base;
      EXPECT_EQ(out[2], 0xee) << "nothing before the destination is written";
    }
  }
  uint8_t dst[4] = {9, 9, 9, 9};
  const uint8_t src[4] = {1, 2, 3, 4};
  CopyBytes(dst, src, 0);
  EXPECT_EQ(dst[0], 9) << "an empty copy touches nothing";
}

TEST(QuicRTT, Samples) {
  constexpr MonoDuration ms = 1'000'000;
  RTTStats r;
  EXPECT_EQ(r.PTO(false), 333 * ms + 4 * (333 * ms / 2)) << "before a sample: the initial RTT";
  r.UpdateRTT(100 * ms, 0, 0);
  EXPECT_EQ(r.SmoothedRTT(), 100 * ms);
  EXPECT_EQ(r.MeanDeviation(), 50 * ms);
  EXPECT_EQ(r.MinRTT(), 100 * ms);
  // 60 ms with 20 ms of ack delay: a new minimum, and the delay is not taken off below it.
  r.UpdateRTT(60 * ms, 20 * ms, 0);
  EXPECT_EQ(r.MinRTT(), 60 * ms);
  EXPECT_EQ(r.LatestRTT(), 60 * ms);
  EXPECT_EQ(r.SmoothedRTT(), (7 * 100 * ms + 60 * ms) / 8);
  r.UpdateRTT(120 * ms, 30 * ms, 0);  // 120 - 30 = 90 >= 60: adjusted 90
  EXPECT_EQ(r.SmoothedRTT(), (7 * ((7 * 100 * ms + 60 * ms) / 8) + 90 * ms) / 8);
  r.SetMaxAckDelay(25 * ms);
  EXPECT_EQ(r.PTO(true) - r.PTO(false), 25 * ms);
}

TEST(QuicNewReno, WindowGrowthAndReduction) {
  constexpr ByteCount P = 1252;
  NewRenoSender s(P);
  RTTStats rtt;
  s.SetRTTStatsProvider(&rtt);
  const ByteCount initial = 10 * P;
  EXPECT_EQ(s.GetCongestionWindow(), initial);
  EXPECT_TRUE(s.CanSend(initial - 1));
  EXPECT_FALSE(s.CanSend(initial));
  for (uint64_t pn = 1; pn <= 10; pn++) s.OnPacketSent(MonoNow(), pn * P, pn, P, true);
  // Slow start: the window grows by what is acknowledged.
  for (uint64_t pn = 1; pn <= 4; pn++) s.OnPacketAcked(pn, P, 10 * P, MonoNow());
  EXPECT_EQ(s.GetCongestionWindow(), initial + 4 * P);
  // A loss halves it once per round: a second loss of a packet sent before is the same event.
  s.OnCongestionEvent(5, P, 6 * P);
  const ByteCount halved = (initial + 4 * P) / 2;
  EXPECT_EQ(s.GetCongestionWindow(), halved);
  EXPECT_TRUE(s.InRecovery());
  s.OnCongestionEvent(6, P, 5 * P);
  EXPECT_EQ(s.GetCongestionWindow(), halved);
  // Acknowledgements of packets from before the recovery do not grow it.
  s.OnPacketAcked(7, P, 4 * P, MonoNow());
  EXPECT_EQ(s.GetCongestionWindow(), halved);
  // Packets sent after it: congestion avoidance, one datagram per window acknowledged.
  for (uint64_t pn = 11; pn <= 40; pn++) s.OnPacketSent(MonoNow(), P, pn, P, true);
  ByteCount acked = 0;
  uint64_t pn = 11;
  while (acked < halved) {
    s.OnPacketAcked(pn++, P, P, MonoNow());
    acked += P;
  }
  EXPECT_FALSE(s.InRecovery());
  EXPECT_EQ(s.GetCongestionWindow(), halved + P);
  // A new loss after the recovery reduces again, never below two datagrams.
  for (int i = 0; i < 20; i++) s.OnCongestionEvent(100 + i * 100, P, P);
  s.OnPersistentCongestion();
  EXPECT_EQ(s.GetCongestionWindow(), 2 * P);
}

// A window-limited sender waits for the next ACK while the window's room is less than a
// burst and a burst is in flight; it sends when the room holds a burst, when less than a
// burst is in flight (no ACK may come to open the window further), and never waits on a shut
// window, where there is nothing to wait for.
TEST(QuicNewReno, WaitsForBurst) {
  constexpr ByteCount P = 1000, burst = 32 * P;
  struct Case {
    const char* what;
    ByteCount in_flight;
    bool waits;
  };
  // A window of 100 datagrams: the initial ten and 90 acknowledged in slow start.
  const Case cases[] = {
      {"nothing in flight", 0, false},
      {"less than a burst in flight", burst - 1, false},
      {"a burst in flight, room for more than a burst", burst, false},
      {"room for exactly a burst", 100 * P - burst, false},
      {"room a byte short of a burst", 100 * P - burst + 1, true},
      {"room for one datagram", 99 * P, true},
      {"room for a byte", 100 * P - 1, true},
      {"window full", 100 * P, false},
      {"beyond the window", 120 * P, false},
  };
  for (const auto& c : cases) {
    NewRenoSender s(P);
    s.OnPacketAcked(1, 90 * P, 0, MonoNow());
    ASSERT_EQ(s.GetCongestionWindow(), 100 * P);
    EXPECT_EQ(WaitsForBurst(s, c.in_flight, burst), c.waits) << c.what;
  }
  // A window smaller than a burst: once less than a burst is in flight, whatever fits goes.
  NewRenoSender small(P);
  EXPECT_FALSE(WaitsForBurst(small, 5 * P, burst));
  EXPECT_FALSE(WaitsForBurst(small, 10 * P - 1, burst));
}

TEST(QuicPacer, RateAndBurst) {
  constexpr ByteCount P = 1000;
  Pacer p(P);
  const MonoTime t0 = 1'000'000'000;
  EXPECT_TRUE(p.HasBudget(t0)) << "unpaced until a rate is set";
  p.SetRate(1'000'000);  // 1 MB/s: one datagram per millisecond
  for (int i = 0; i < 10; i++) p.OnPacketSent(t0, P);  // the burst of ten
  EXPECT_FALSE(p.HasBudget(t0));
  const MonoTime next = p.TimeUntilSend(t0);
  EXPECT_GE(next, t0 + 999'000);
  EXPECT_LE(next, t0 + 1'001'000);
  EXPECT_TRUE(p.HasBudget(t0 + 1'000'001));
  EXPECT_TRUE(p.HasBudget(t0 + 3'600'000'000'000)) << "a long idle time refills to the burst, no overflow";
}

// The burst: ten datagrams, or what 1 ms at the rate sends when that is more, at most 64 KiB.
TEST(QuicPacer, BurstFollowsTheRate) {
  constexpr ByteCount P = 1000;
  struct Case {
    uint64_t rate;  // bytes per second
    int burst;      // datagrams that go at once
  };
  const Case cases[] = {
      {1'000'000, 10},       // 1 KB per ms: the ten-datagram floor
      {10'000'000, 10},      // 10 KB per ms: still ten
      {20'000'000, 20},      // 20 KB per ms
      {500'000'000, 65},     // 500 KB per ms: the 64 KiB cap (65 datagrams of 1000 bytes and a bit)
  };
  for (const auto& c : cases) {
    Pacer p(P);
    p.SetRate(c.rate);
    const MonoTime t0 = 1'000'000'000;
    p.OnPacketSent(t0 - 3'600'000'000'000, P);  // long ago: the budget is full
    int sent = 0;
    while (p.HasBudget(t0) && sent < 1000) {
      p.OnPacketSent(t0, P);
      sent++;
    }
    EXPECT_EQ(sent, c.burst) << c.rate << " B/s";
  }
}

}  // namespace
}  // namespace engine::component::quic

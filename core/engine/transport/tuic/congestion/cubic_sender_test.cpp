// CUBIC and Reno: one cutback per loss window, the two-datagram floor, hybrid slow start's
// eighth sample, Reno's per-window growth, the fixed-point CUBIC curve, and the pacer's figures.

#include <gtest/gtest.h>

#include "core/engine/transport/tuic/congestion/cubic_sender.h"
#include "core/engine/transport/tuic/congestion/sender_fixture_test.h"

namespace engine::transport::tuic::congestion {
namespace {

using congestion_test::SenderScript;

constexpr ByteCount kMds = 1200;

TEST(CubicSender, OneCutbackPerLossWindowAndFloor) {
  struct Case {
    const char* what;
    bool reno;
    ByteCount initial;
    std::vector<uint64_t> lost;  // in one ACK frame, of the 10 packets sent
    ByteCount want;
  };
  const Case cases[] = {
      {"cubic, one loss", false, 32 * kMds, {2}, 26880},
      {"cubic, two losses of one window", false, 32 * kMds, {2, 5}, 26880},
      {"reno, two losses of one window", true, 32 * kMds, {2, 5}, 26880},
      {"cubic floor", false, 2 * kMds, {0}, 2 * kMds},
      {"reno floor", true, 2 * kMds, {0, 1}, 2 * kMds},
  };
  for (const auto& c : cases) {
    cubicSender s(c.reno, kMds, c.initial, 20000 * kMds);
    SenderScript run(&s);
    run.Send(10, kMds);
    run.AckFrame({0, 1}, c.lost, 50 * kMillisecond);
    EXPECT_EQ(s.GetCongestionWindow(), c.want) << c.what;
    EXPECT_EQ(s.SlowStartThreshold(), c.want) << c.what;
    // A later loss of a packet sent before the cutback changes nothing either.
    run.LossTimeout({9});
    EXPECT_EQ(s.GetCongestionWindow(), c.want) << c.what;
  }
}

TEST(CubicSender, LossAfterTheCutbackReducesAgain) {
  cubicSender s(false, kMds, 32 * kMds, 20000 * kMds);
  SenderScript run(&s);
  run.Send(10, kMds);
  run.AckFrame({0}, {1}, 50 * kMillisecond);
  ASSERT_EQ(s.GetCongestionWindow(), 26880);
  uint64_t after = run.Send(1, kMds);
  run.AckFrame({}, {after});
  EXPECT_EQ(s.GetCongestionWindow(), ByteCount(0.7f * 26880.0f));
}

TEST(HybridSlowStart, EighthSample) {
  struct Case {
    const char* what;
    MonoDuration min_rtt, sample;
    int64_t window_packets;
    bool found;
  };
  // Threshold: min RTT / 8 within 4 to 16 ms.
  const Case cases[] = {
      {"rise above an eighth", 100 * kMillisecond, 113 * kMillisecond, 32, true},
      {"rise below an eighth", 100 * kMillisecond, 112 * kMillisecond, 32, false},
      {"short RTT: 4 ms floor, below", 10 * kMillisecond, 14 * kMillisecond, 32, false},
      {"short RTT: 4 ms floor, above", 10 * kMillisecond, 14 * kMillisecond + 1, 32, true},
      {"long RTT: 16 ms cap", 400 * kMillisecond, 416 * kMillisecond + 1, 32, true},
  };
  for (const auto& c : cases) {
    HybridSlowStart h;
    h.OnPacketSent(10);
    for (int i = 1; i <= 7; i++) {
      EXPECT_FALSE(h.ShouldExitSlowStart(c.sample, c.min_rtt, c.window_packets)) << c.what << " sample " << i;
    }
    EXPECT_EQ(h.ShouldExitSlowStart(c.sample, c.min_rtt, c.window_packets), c.found) << c.what;
    EXPECT_EQ(h.Found(), c.found) << c.what;
  }
}

TEST(HybridSlowStart, FoundBelowSixteenPacketsEndsAtTheNextCheck) {
  HybridSlowStart h;
  h.OnPacketSent(5);
  for (int i = 1; i <= 7; i++) h.ShouldExitSlowStart(130 * kMillisecond, 100 * kMillisecond, 10);
  // Found at the eighth, but the window is below 16 packets: slow start goes on.
  EXPECT_FALSE(h.ShouldExitSlowStart(130 * kMillisecond, 100 * kMillisecond, 10));
  EXPECT_TRUE(h.Found());
  // The flag stays: the next check ends it whatever the window and the sample.
  EXPECT_TRUE(h.ShouldExitSlowStart(100 * kMillisecond, 100 * kMillisecond, 2));
}

TEST(CubicSender, HybridSlowStartEndsSlowStart) {
  cubicSender s(false, kMds, 32 * kMds, 20000 * kMds);
  SenderScript run(&s);
  run.rtt.Set(100 * kMillisecond);
  run.Send(40, kMds);
  for (int i = 0; i < 7; i++) run.AckFrame({}, {}, 130 * kMillisecond);
  EXPECT_TRUE(s.InSlowStartNow());
  run.AckFrame({}, {}, 130 * kMillisecond);
  EXPECT_FALSE(s.InSlowStartNow());
  EXPECT_EQ(s.SlowStartThreshold(), 32 * kMds);
}

TEST(CubicSender, SlowStartGrowsPerAckWhenWindowLimited) {
  cubicSender s(false, kMds, 10 * kMds, 20000 * kMds);
  SenderScript run(&s);
  run.Send(10, kMds);
  run.AckFrame(run.Range(0, 10), {}, 50 * kMillisecond);
  EXPECT_EQ(s.GetCongestionWindow(), 20 * kMds);
  // Not window-limited (little in flight): no growth.
  run.Send(2, kMds);
  run.AckFrame({10, 11});
  EXPECT_EQ(s.GetCongestionWindow(), 20 * kMds);
}

TEST(CubicSender, RenoGrowsOneDatagramPerWindow) {
  cubicSender s(true, 1000, 10 * 1000, 20000 * 1000);
  SenderScript run(&s);
  run.Send(10, 1000);
  run.AckFrame(run.Range(1, 10), {0}, 50 * kMillisecond);  // cutback to 7000, recovery until pn 9
  ASSERT_EQ(s.GetCongestionWindow(), 7000);
  run.Send(7, 1000);
  uint64_t next = 10;
  auto ack_one = [&] {
    run.AckFrame({next++});
    run.Send(1, 1000);
  };
  for (int i = 0; i < 6; i++) ack_one();
  EXPECT_EQ(s.GetCongestionWindow(), 7000);
  ack_one();
  EXPECT_EQ(s.GetCongestionWindow(), 8000);
  run.Send(1, 1000);  // keep the larger window full
  for (int i = 0; i < 7; i++) ack_one();
  EXPECT_EQ(s.GetCongestionWindow(), 8000);
  ack_one();
  EXPECT_EQ(s.GetCongestionWindow(), 9000);
}

// Hand-computed from the fixed-point curve: W_max 38400, cutback to 26880, time to origin
// ∛(2095105 × 11520) = 2889/1024 s, delta (524800 × 2889³) >> 40 = 11508.
TEST(Cubic, FixedPointCurve) {
  Cubic c;
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(38400), 26880);
  const MonoTime t0 = SenderScript::kStart;
  // target 26892 = 38400 − 11508, Reno-friendly estimate 26880 + 30 wins.
  ByteCount w1 = c.CongestionWindowAfterAck(1200, 26880, 0, t0);
  EXPECT_EQ(w1, 26910);
  // 3 s on the curve is past the origin (target 38402), but growth is at most half the
  // acknowledged bytes per ACK.
  EXPECT_EQ(c.CongestionWindowAfterAck(1200, w1, 0, t0 + 3 * kSecond), w1 + 600);
  // A second loss below the last maximum lowers it by 0.85.
  Cubic d;
  d.CongestionWindowAfterPacketLoss(38400);
  EXPECT_EQ(d.CongestionWindowAfterPacketLoss(10000), 7000);
}

TEST(CubicSender, DecreasedDatagramSizeIsRefused) {
  cubicSender s(false, kMds, 2 * kMds, 20000 * kMds);
  s.SetMaxDatagramSize(1000);
  EXPECT_EQ(s.MaxDatagramSize(), kMds);
  // The floor window follows a larger size.
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.GetCongestionWindow(), 2800);
}

TEST(CubicSender, BandwidthEstimate) {
  cubicSender s(false, kMds, 32 * kMds, 20000 * kMds);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);  // no provider
  SenderScript run(&s);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);  // no RTT yet
  run.rtt.Set(100 * kMillisecond);
  EXPECT_EQ(s.BandwidthEstimate(), uint64_t(38400) * 10 * 8);
}

TEST(Pacer, Figures) {
  struct Case {
    const char* what;
    Bandwidth bw;
    ByteCount burst;         // the maximum burst
    MonoDuration wait;       // after sending the whole burst
    ByteCount after_1ms;     // budget 1 ms after that
  };
  const Case cases[] = {
      // 12.5 MB/s adjusted: 2 ms is 25000 bytes; 1252 bytes take 100 µs, the floor is 1 ms.
      {"80 Mbit/s", 80'000'000, 25000, kMillisecond, 12500},
      // 1.25 MB/s: ten datagrams beat 2 ms; 1252 bytes take 1.0016 ms.
      {"8 Mbit/s", 8'000'000, 12520, 1'001'600, 1250},
  };
  for (const auto& c : cases) {
    Bandwidth bw = c.bw;
    pacer p([&bw] { return pacer::AdjustedRate(bw); });
    EXPECT_EQ(p.MaxBurstSize(), c.burst) << c.what;
    const MonoTime t = SenderScript::kStart;
    EXPECT_EQ(p.Budget(t), c.burst) << c.what;
    EXPECT_EQ(p.TimeUntilSend(), 0) << c.what;
    p.SentPacket(t, c.burst);
    EXPECT_EQ(p.Budget(t), 0) << c.what;
    EXPECT_EQ(p.TimeUntilSend(), t + c.wait) << c.what;
    EXPECT_EQ(p.Budget(t + kMillisecond), c.after_1ms) << c.what;
    EXPECT_EQ(p.Budget(t + kSecond), c.burst) << c.what;
  }
}

// A send loop that wakes after the instant the pacer named, late by the same time each round
// (a loaded machine), and sends all the budget allows: the rate holds within 3 %, however
// the lateness compares with the burst, up to the catch-up horizon. A wake-up beyond the
// horizon counts as a pause: one burst, as after any quiet time.
TEST(Pacer, LateWakeUpsKeepTheRate) {
  struct Case {
    const char* what;
    Bandwidth bw;
    MonoDuration late;
  };
  const Case cases[] = {
      {"80 Mbit/s on time", 80'000'000, 0},
      {"80 Mbit/s 0.5 ms late", 80'000'000, kMillisecond / 2},
      {"80 Mbit/s 2 ms late (the burst's length)", 80'000'000, 2 * kMillisecond},
      {"80 Mbit/s 6 ms late", 80'000'000, 6 * kMillisecond},
      {"8 Mbit/s 3 ms late", 8'000'000, 3 * kMillisecond},
      {"400 Mbit/s 9 ms late", 400'000'000, 9 * kMillisecond},
  };
  for (const auto& c : cases) {
    Bandwidth bw = c.bw;
    pacer p([&bw] { return pacer::AdjustedRate(bw); });
    const double rate = double(pacer::AdjustedRate(bw));
    MonoTime t = SenderScript::kStart;
    const MonoTime end = t + kSecond;
    double sent = 0;
    while (t < end) {
      while (p.Budget(t) >= 1252) {
        p.SentPacket(t, 1252);
        sent += 1252;
      }
      t = std::max(p.TimeUntilSend(), t) + c.late;
    }
    EXPECT_NEAR(sent / rate, 1.0, 0.03) << c.what;
  }
  // Past the horizon: the burst alone, as before the catch-up existed.
  Bandwidth bw = 80'000'000;
  pacer p([&bw] { return pacer::AdjustedRate(bw); });
  const MonoTime t = SenderScript::kStart;
  p.SentPacket(t, p.MaxBurstSize());
  const MonoTime due = p.TimeUntilSend();
  EXPECT_EQ(p.Budget(due + pacer::kCatchUpHorizon), 137'500);  // all 11 ms since the last send at 12.5 MB/s
  EXPECT_EQ(p.Budget(due + pacer::kCatchUpHorizon + 1), p.MaxBurstSize());
  // A budget given by a late wake-up is spent, not refilled above itself at once.
  const MonoTime woke = due + 3 * kMillisecond;
  const ByteCount given = p.Budget(woke);
  EXPECT_EQ(given, 50'000);  // 4 ms at 12.5 MB/s: all the time since the last send
  p.SentPacket(woke, 1252);
  EXPECT_EQ(p.Budget(woke), given - 1252);
  EXPECT_EQ(p.Budget(woke + kMillisecond), given - 1252);  // above the burst: no refill yet
}

TEST(Pacer, InfiniteAndZeroBandwidthStayInRange) {
  Bandwidth bw = kInfiniteBandwidth;
  pacer p([&bw] { return pacer::AdjustedRate(bw); });
  EXPECT_GT(p.MaxBurstSize(), 0);
  const MonoTime t = SenderScript::kStart;
  p.SentPacket(t, 1252);
  EXPECT_GT(p.Budget(t + 1), 0);
  EXPECT_EQ(p.TimeUntilSend(), 0);
  bw = 0;
  pacer z([&bw] { return pacer::AdjustedRate(bw); });
  z.SentPacket(t, z.MaxBurstSize());
  EXPECT_GT(z.TimeUntilSend(), t);
  EXPECT_EQ(z.Budget(t + kSecond), 0);
}

}  // namespace
}  // namespace engine::transport::tuic::congestion

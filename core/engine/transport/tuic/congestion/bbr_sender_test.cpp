// First-generation BBR: the windowed maximum filter, the sampler's states per packet in
// flight, windows in sound units, the end of recovery, losses-only events, and the first
// probing phase.

#include <gtest/gtest.h>

#include "core/engine/transport/tuic/congestion/bbr_sender.h"
#include "core/engine/transport/tuic/congestion/sender_fixture_test.h"

namespace engine::transport::tuic::congestion {
namespace {

using congestion_test::SenderScript;

TEST(WindowedFilter, Updates) {
  struct Step {
    uint64_t sample;
    int64_t time;
    uint64_t best, second, third;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first sample fills all three", {{5, 1, 5, 5, 5}}},
      {"a larger sample replaces all", {{5, 1, 5, 5, 5}, {7, 2, 7, 7, 7}}},
      // Within a quarter window a smaller sample changes nothing.
      {"smaller sample soon after", {{9, 1, 9, 9, 9}, {5, 2, 9, 9, 9}}},
      // Second equal to best and older than a quarter window: second and third refresh.
      {"quarter-window refresh", {{9, 1, 9, 9, 9}, {4, 4, 9, 4, 4}}},
      // Third equal to second and older than half a window: third refreshes.
      {"half-window refresh", {{9, 1, 9, 9, 9}, {6, 4, 9, 6, 6}, {5, 5, 9, 6, 6}, {2, 10, 9, 6, 2}}},
      // Window 10: at time 12 the best (time 1) is too old; second and third move up.
      {"best expires", {{9, 1, 9, 9, 9}, {5, 4, 9, 5, 5}, {3, 10, 9, 5, 3}, {1, 12, 5, 3, 1}}},
      // Everything older than the window: all three restart.
      {"all expire", {{9, 1, 9, 9, 9}, {4, 20, 4, 4, 4}}},
  };
  for (const auto& c : cases) {
    WindowedFilter<uint64_t> f(10);
    EXPECT_EQ(f.GetBest(), 0u) << c.what;
    int i = 0;
    for (const auto& s : c.steps) {
      f.Update(s.sample, s.time);
      EXPECT_EQ(f.GetBest(), s.best) << c.what << " step " << i;
      EXPECT_EQ(f.GetSecondBest(), s.second) << c.what << " step " << i;
      EXPECT_EQ(f.GetThirdBest(), s.third) << c.what << " step " << i;
      i++;
    }
  }
}

TEST(BandwidthSampler, StatesLiveWhileInFlight) {
  bbrSender s(1252, 40960, 12800000);
  SenderScript run(&s);
  run.Send(20, 1252);
  EXPECT_EQ(s.Sampler().StatesInFlight(), 20u);
  run.Advance(50 * kMillisecond);
  run.AckFrame(run.Range(0, 10), {12, 13}, 50 * kMillisecond);
  EXPECT_EQ(s.Sampler().StatesInFlight(), 8u);
  run.AckFrame(run.Range(10, 20), {});
  EXPECT_EQ(s.Sampler().StatesInFlight(), 0u);
  EXPECT_EQ(s.Sampler().TotalBytesAcked(), 18 * 1252);
  EXPECT_EQ(s.Sampler().TotalBytesLost(), 2 * 1252);
}

// With cwnd 32 the initial window is 40960 bytes. Taken as datagrams again it would floor
// the window at 51 MB, above the 12.5 MB cap, and the window would sit at the cap from the
// first ACK; in bytes the window starts at 40960 and grows by what is acknowledged.
TEST(BBRSender, WindowsInBytes) {
  bbrSender s(1252, 40960, 12800000);
  SenderScript run(&s);
  EXPECT_EQ(s.GetCongestionWindow(), 40960);
  EXPECT_EQ(s.GetMode(), bbrSender::STARTUP);
  EXPECT_EQ(s.PacingGain(), 2.77);
  run.Send(40, 1252);
  run.Advance(50 * kMillisecond);
  run.AckFrame(run.Range(0, 40), {}, 50 * kMillisecond);
  // Startup: the window grows by what was acknowledged.
  EXPECT_EQ(s.GetCongestionWindow(), 40960 + 40 * 1252);
  // The estimate is the delivery rate: 40 datagrams in 50 ms, not the window per RTT.
  EXPECT_EQ(s.BandwidthEstimate(), uint64_t(40 * 1252) * 20 * 8);
  // The target is min RTT × rate / (8 × 10^9) × gain, at least the initial window.
  EXPECT_EQ(s.TargetCongestionWindow(1), 40 * 1252);
  EXPECT_EQ(s.TargetCongestionWindow(2.77), ByteCount(40 * 1252 * 2.77));
  EXPECT_EQ(s.TargetCongestionWindow(0.5), 40960);
  // The pacer runs at the startup gain times the estimate.
  EXPECT_EQ(s.Pacer().AdjustedBandwidth(), uint64_t(40 * 1252 * 20 * 8 * 2.77) / 8);
}

// Before any delivery rate the window per smoothed RTT stands in, and the pacer runs at the
// high gain of it; without an RTT the pace is open and the window alone limits.
TEST(BBRSender, EstimateBeforeTheFirstSample) {
  bbrSender s(1252, 40960, 12800000);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
  congestion_test::FakeRTTStats rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
  EXPECT_EQ(s.PacingRate(), kInfiniteBandwidth);
  rtt.Set(100 * kMillisecond);
  EXPECT_EQ(s.BandwidthEstimate(), uint64_t(409600) * 8);
  EXPECT_EQ(s.PacingRate(), uint64_t(409600 * 8 * 2.77));
}

TEST(BBRSender, WindowCapWins) {
  // Datagrams of 1 byte: the cap of 10000 datagrams is below the initial window.
  bbrSender s(1, 40960, 12800000);
  SenderScript run(&s);
  run.Send(10, 1000);
  run.Advance(50 * kMillisecond);
  run.AckFrame(run.Range(0, 10), {}, 50 * kMillisecond);
  EXPECT_EQ(s.GetCongestionWindow(), 10000);
}

TEST(BBRSender, RecoveryEndsAfterALaterPacket) {
  struct Case {
    const char* what;
    bool send_after_losses;
    bbrSender::RecoveryState want;
  };
  const Case cases[] = {
      {"a packet sent after the losses", true, bbrSender::NOT_IN_RECOVERY},
      {"nothing sent since", false, bbrSender::CONSERVATION},
  };
  for (const auto& c : cases) {
    bbrSender s(1252, 40960, 12800000);
    SenderScript run(&s);
    run.Send(20, 1252);
    run.Advance(50 * kMillisecond);
    run.AckFrame(run.Range(0, 10), {10, 11}, 50 * kMillisecond);
    ASSERT_EQ(s.GetRecoveryState(), bbrSender::CONSERVATION) << c.what;
    // The recovery window starts at bytes in flight + acknowledged, at least the initial window.
    EXPECT_GE(s.RecoveryWindow(), 40960) << c.what;
    if (c.send_after_losses) run.Send(1, 1252);
    run.AckFrame({12});
    EXPECT_EQ(s.GetRecoveryState(), c.want) << c.what;
  }
}

TEST(BBRSender, LossesOnlyEventKeepsRoundAndRecovery) {
  bbrSender s(1252, 40960, 12800000);
  SenderScript run(&s);
  run.Send(20, 1252);
  run.Advance(50 * kMillisecond);
  run.AckFrame(run.Range(0, 5), {}, 50 * kMillisecond);
  int64_t rounds = s.RoundTripCount();
  ByteCount window = s.GetCongestionWindow();
  run.LossTimeout({5, 6, 7});
  EXPECT_EQ(s.RoundTripCount(), rounds);
  EXPECT_EQ(s.GetRecoveryState(), bbrSender::NOT_IN_RECOVERY);
  // The window computation still runs: nothing acknowledged, the window stays.
  EXPECT_EQ(s.GetCongestionWindow(), window);
  EXPECT_EQ(s.Sampler().TotalBytesLost(), 3 * 1252);
}

TEST(BBRSender, FirstProbePhaseIsNeverTheDrainPhase) {
  for (uint64_t r = 0; r < 14; r++) {
    // One-byte datagrams: the window sits at its cap of 10000 bytes, so the estimate stops
    // growing and startup ends after three rounds.
    bbrSender s(1, 4000, 12800000, [r] { return r | (uint64_t{1} << 63); });
    SenderScript run(&s);
    for (int round = 0; round < 10 && s.GetMode() != bbrSender::PROBE_BW; round++) {
      uint64_t first = run.Send(4, 1000);
      run.Advance(50 * kMillisecond);
      run.AckFrame(run.Range(first, run.NextPacketNumber()), {}, 50 * kMillisecond);
    }
    ASSERT_EQ(s.GetMode(), bbrSender::PROBE_BW) << r;
    int want = int(r % 7);
    if (want != 0) want++;
    EXPECT_EQ(s.CycleOffset(), want) << r;
    EXPECT_NE(s.PacingGain(), 0.75) << r;
  }
}

}  // namespace
}  // namespace engine::transport::tuic::congestion

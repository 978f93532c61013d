// BBR with profiles: the profile table, startup's losses (no recovery, the exit after eight
// loss events in a round trip), probe-RTT's window, the pacer's floor, datagram-size
// rescaling, and the containers under the sampler.

#include <gtest/gtest.h>

#include <deque>

#include "core/engine/transport/tuic/congestion/sender_fixture_test.h"
#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace engine::transport::tuic::congestion_v2 {
namespace {

using congestion::kMillisecond;
using congestion::kSecond;
using congestion_test::SenderScript;

constexpr ByteCount kP = 1252;

TEST(BBRProfiles, Table) {
  struct Want {
    double high_gain, high_cwnd_gain, probe_bw_gain;
    int64_t startup_rtts;
    bool drain_to_target, detect_overshooting;
    ByteCount multiplier;
    bool aggregation_in_startup, expire_in_startup, overestimate_avoidance;
  };
  const Want standard{2.885, 2.0, 2.0, 3, true, false, 2, false, false, false};
  const Want conservative{2.25, 1.75, 1.75, 2, true, true, 1, false, false, true};
  const Want aggressive{3.0, 2.25, 2.5, 4, true, false, 2, true, true, false};
  struct Case {
    const char* profile;
    Want want;
  };
  const Case cases[] = {
      {"standard", standard},         {"", standard},         {"unknown", standard},
      {"Aggressive", standard},       {"conservative ", standard}, {"conservative", conservative},
      {"aggressive", aggressive},
  };
  for (const auto& c : cases) {
    bbrSender s(kP, 32 * kP, 20000 * kP, c.profile);
    const Want& w = c.want;
    EXPECT_EQ(s.HighGain(), w.high_gain) << c.profile;
    EXPECT_EQ(s.HighCwndGain(), w.high_cwnd_gain) << c.profile;
    EXPECT_EQ(s.DrainGain(), 1.0 / w.high_gain) << c.profile;
    EXPECT_EQ(s.ProbeBandwidthWindowGain(), w.probe_bw_gain) << c.profile;
    EXPECT_EQ(s.NumStartupRtts(), w.startup_rtts) << c.profile;
    EXPECT_EQ(s.DrainToTarget(), w.drain_to_target) << c.profile;
    EXPECT_EQ(s.DetectOvershooting(), w.detect_overshooting) << c.profile;
    EXPECT_EQ(s.BytesLostMultiplier(), w.multiplier) << c.profile;
    EXPECT_EQ(s.AckAggregationDuringStartup(), w.aggregation_in_startup) << c.profile;
    EXPECT_EQ(s.ExpireAckAggregationInStartup(), w.expire_in_startup) << c.profile;
    EXPECT_EQ(s.Sampler().OverestimateAvoidance(), w.overestimate_avoidance) << c.profile;
    // Startup begins with the profile's high gains; the windows are the constructor's.
    EXPECT_EQ(s.Mode(), bbrSender::STARTUP) << c.profile;
    EXPECT_EQ(s.PacingGain(), w.high_gain) << c.profile;
    EXPECT_EQ(s.CongestionWindowGain(), w.high_cwnd_gain) << c.profile;
    EXPECT_EQ(s.GetCongestionWindow(), 32 * kP) << c.profile;
    EXPECT_EQ(s.MinCongestionWindow(), 4 * kP) << c.profile;
    EXPECT_EQ(s.MaxCongestionWindow(), 20000 * kP) << c.profile;
  }
}

// An ACK-clocked flow at a steady rate: every 5 ms the three packets sent 50 ms before come
// back (the first of them lost when the step says so) and three more go out. Ten steps make
// a round trip; the delivery rate stays the same round after round.
class SteadyFlow {
 public:
  explicit SteadyFlow(bbrSender* s) : run(s) {
    for (int i = 0; i < 10; i++) {
      Push();
      run.Advance(5 * kMillisecond);
    }
  }
  void Step(bool lose) {
    std::vector<uint64_t> acked, lost;
    for (int i = 0; i < 3; i++) {
      uint64_t pn = flight_.front();
      flight_.pop_front();
      (lose && i == 0 ? lost : acked).push_back(pn);
    }
    run.AckFrame(acked, lost, 50 * kMillisecond);
    Push();
    run.Advance(5 * kMillisecond);
  }
  SenderScript run;

 private:
  void Push() {
    uint64_t first = run.Send(3, kP);
    for (uint64_t pn = first; pn < first + 3; pn++) flight_.push_back(pn);
  }
  std::deque<uint64_t> flight_;
};

TEST(BBRSender, StartupLosses) {
  struct Case {
    const char* profile;
    int loss_steps_per_round;  // of ten
    bool full_after_second_round;
  };
  const Case cases[] = {
      {"standard", 10, true},    {"conservative", 10, true},  {"aggressive", 10, true},
      {"standard", 7, false},    {"conservative", 7, false},  {"aggressive", 7, false},
  };
  for (const auto& c : cases) {
    bbrSender s(kP, 10 * kP, 20000 * kP, c.profile);
    SteadyFlow flow(&s);
    const std::string what = std::string(c.profile) + " " + std::to_string(c.loss_steps_per_round);
    // Round 1 measures the rate; in round 2 it does not grow.
    for (int step = 0; step < 20; step++) {
      flow.Step(step % 10 < c.loss_steps_per_round);
      // Losses before full bandwidth never start a recovery.
      ASSERT_EQ(s.RecoveryState(), bbrSender::NOT_IN_RECOVERY) << what << " step " << step;
      ASSERT_FALSE(s.IsAtFullBandwidth()) << what << " step " << step;
    }
    ASSERT_EQ(s.RoundTrips(), 2u) << what;
    // The next round trip's first ACK checks: eight loss events in the round end startup.
    flow.Step(false);
    EXPECT_EQ(s.RoundTrips(), 3u) << what;
    EXPECT_EQ(s.IsAtFullBandwidth(), c.full_after_second_round) << what;
    EXPECT_EQ(s.Mode() != bbrSender::STARTUP, c.full_after_second_round) << what;
    if (!c.full_after_second_round) continue;
    // From now on a loss starts a recovery.
    flow.Step(true);
    EXPECT_EQ(s.RecoveryState(), bbrSender::CONSERVATION) << what;
  }
}

TEST(BBRSender, ProbeRttHoldsFourDatagrams) {
  for (const char* profile : {"standard", "conservative", "aggressive"}) {
    bbrSender s(kP, 10 * kP, 20000 * kP, profile);
    SteadyFlow flow(&s);
    for (int step = 0; step < 100 && s.Mode() != bbrSender::PROBE_BW; step++) flow.Step(false);
    ASSERT_EQ(s.Mode(), bbrSender::PROBE_BW) << profile;
    // Ten seconds on, the minimum RTT has expired: the next sample starts probe-RTT.
    flow.run.Advance(10 * kSecond + kMillisecond);
    flow.Step(false);
    ASSERT_EQ(s.Mode(), bbrSender::PROBE_RTT) << profile;
    EXPECT_EQ(s.GetCongestionWindow(), 4 * kP) << profile;
    EXPECT_TRUE(s.CanSend(4 * kP - 1)) << profile;
    EXPECT_FALSE(s.CanSend(4 * kP)) << profile;
    EXPECT_EQ(s.PacingGain(), 1.0) << profile;
  }
}

TEST(BBRSender, PacerFloor) {
  struct Case {
    const char* what;
    ByteCount initial_window;
    MonoDuration min_rtt;  // of the RTT statistics; 0: none yet (100 ms)
    uint64_t want;         // bytes per second
  };
  const Case cases[] = {
      // 2.885 × 1252 B / 100 ms is 36 KB/s: the floor holds.
      {"one datagram, no RTT", kP, 0, 65536},
      {"one datagram, 200 ms", kP, 200 * kMillisecond, 65536},
      // 2.885 × 40064 × 8 / 0.1 s = 9246771 bit/s.
      {"32 datagrams, no RTT", 32 * kP, 0, 9246771 / 8},
  };
  for (const auto& c : cases) {
    bbrSender s(kP, c.initial_window, 20000 * kP, "");
    congestion_test::FakeRTTStats rtt;
    if (c.min_rtt != 0) rtt.Set(c.min_rtt);
    s.SetRTTStatsProvider(&rtt);
    EXPECT_EQ(s.PacerBandwidth(), c.want) << c.what;
    EXPECT_EQ(s.GetPacer().AdjustedBandwidth(), c.want) << c.what;
  }
  // With the budget spent the next datagram waits for the floor's refill, not for ever.
  bbrSender s(kP, kP, 20000 * kP, "");
  SenderScript run(&s);
  while (s.HasPacingBudget(run.now)) run.Send(1, 1280);
  MonoTime at = s.TimeUntilSend(run.in_flight);
  EXPECT_GT(at, run.now);
  EXPECT_LE(at, run.now + 1280 * kSecond / 65536 + 1);
}

TEST(BBRSender, SetMaxDatagramSize) {
  struct Case {
    const char* what;
    ByteCount window_before;  // 0: untouched (the initial window)
    ByteCount size;
    ByteCount want_window, want_initial, want_min, want_max;
  };
  const Case cases[] = {
      {"initial window rescales", 0, 1350, 32 * 1350, 32 * 1350, 4 * 1350, 20000 * 1350},
      {"same size changes nothing", 0, kP, 32 * kP, 32 * kP, 4 * kP, 20000 * kP},
      {"smaller size refused", 0, 1200, 32 * kP, 32 * kP, 4 * kP, 20000 * kP},
  };
  for (const auto& c : cases) {
    bbrSender s(kP, 32 * kP, 20000 * kP, "");
    s.SetMaxDatagramSize(c.size);
    EXPECT_EQ(s.GetCongestionWindow(), c.want_window) << c.what;
    EXPECT_EQ(s.InitialCongestionWindow(), c.want_initial) << c.what;
    EXPECT_EQ(s.MinCongestionWindow(), c.want_min) << c.what;
    EXPECT_EQ(s.MaxCongestionWindow(), c.want_max) << c.what;
    EXPECT_EQ(s.MaxDatagramSize(), std::max(c.size, kP)) << c.what;
  }
  // A window that is neither the minimum nor the initial one keeps its bytes.
  bbrSender s(kP, 32 * kP, 20000 * kP, "");
  SenderScript run(&s);
  run.Send(10, kP);
  run.Advance(50 * kMillisecond);
  run.AckFrame(run.Range(0, 10), {}, 50 * kMillisecond);
  ByteCount grown = s.GetCongestionWindow();
  ASSERT_EQ(grown, 42 * kP);
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.GetCongestionWindow(), grown);
  EXPECT_EQ(s.MinCongestionWindow(), 4 * 1400);
}

TEST(PacketNumberIndexedQueue, Gaps) {
  packetNumberIndexedQueue<int> q(2);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.LastPacket(), -1);
  EXPECT_EQ(q.GetEntry(0), nullptr);
  EXPECT_FALSE(q.Emplace(-1, 1));
  ASSERT_TRUE(q.Emplace(5, 50));
  // 6 and 7 are never sent: absent entries fill the gap.
  ASSERT_TRUE(q.Emplace(8, 80));
  EXPECT_FALSE(q.Emplace(8, 81));  // not above the last
  EXPECT_FALSE(q.Emplace(7, 70));  // inside the gap, too late
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_EQ(q.LastPacket(), 8);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(q.EntrySlots(), 4u);
  struct Lookup {
    int64_t n;
    int want;  // 0: absent
  };
  for (const Lookup l : {Lookup{4, 0}, {5, 50}, {6, 0}, {7, 0}, {8, 80}, {9, 0}, {-1, 0}}) {
    const int* e = q.GetEntry(l.n);
    EXPECT_EQ(e == nullptr ? 0 : *e, l.want) << l.n;
  }
  // Dropping 5 drops the absent entries behind it too.
  q.RemoveUpTo(6);
  EXPECT_EQ(q.FirstPacket(), 8);
  EXPECT_EQ(q.EntrySlots(), 1u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.LastPacket(), -1);
  // After emptying, any number starts it again.
  ASSERT_TRUE(q.Emplace(3, 30));
  EXPECT_EQ(*q.GetEntry(3), 30);
}

TEST(RingBuffer, GrowsAndWraps) {
  RingBuffer<int> r;
  // No storage yet: the first push makes one slot, then it doubles.
  std::vector<size_t> capacities;
  for (int i = 0; i < 5; i++) {
    r.PushBack(i);
    capacities.push_back(r.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<size_t>{1, 2, 4, 4, 8}));
  EXPECT_EQ(r.PopFront(), 0);
  EXPECT_EQ(r.PopFront(), 1);
  // Wrapping around the end keeps the order.
  for (int i = 5; i < 10; i++) r.PushBack(i);
  EXPECT_EQ(r.Capacity(), 8u);
  ASSERT_EQ(r.Len(), 8u);
  for (size_t i = 0; i < r.Len(); i++) EXPECT_EQ(r.Offset(i), int(i) + 2);
  EXPECT_EQ(r.Front(), 2);
  EXPECT_EQ(r.Back(), 9);
  r.PushBack(10);  // full: doubles while wrapped
  EXPECT_EQ(r.Capacity(), 16u);
  for (size_t i = 0; i < r.Len(); i++) EXPECT_EQ(r.Offset(i), int(i) + 2);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Len(), 0u);
}

TEST(RingBufferDeathTest, MisuseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RingBuffer<int> r;
  r.Init(4);
  EXPECT_DEATH(r.PopFront(), "pop from an empty ring");
  EXPECT_DEATH(r.Front(), "front of an empty ring");
  EXPECT_DEATH(r.Back(), "back of an empty ring");
  r.PushBack(1);
  EXPECT_DEATH(r.Offset(1), "ring offset out of range");
}

TEST(BBRWindowedFilter, ComparatorAndEmptiness) {
  // The ACK-height filter orders events by their extra bytes only, and counts as empty while
  // its best event has no extra bytes.
  WindowedFilter<extraAckedEvent, CompareExtraAcked> f(10);
  f.Update({0, 500, 7, 1}, 1);
  EXPECT_EQ(f.GetBest().bytesAcked, 500);
  f.Update({10, 100, 1, 2}, 2);  // the filter was empty: all three become it
  EXPECT_EQ(f.GetThirdBest().extraAcked, 10);
  f.Update({10, 999, 3, 3}, 3);  // equal extra bytes replace the best
  EXPECT_EQ(f.GetBest().bytesAcked, 999);
  f.Update({4, 1, 1, 4}, 4);
  EXPECT_EQ(f.GetSecondBest().extraAcked, 10);  // within a quarter window: nothing moves
  f.Update({4, 1, 1, 6}, 6);
  EXPECT_EQ(f.GetBest().extraAcked, 10);
  EXPECT_EQ(f.GetSecondBest().extraAcked, 4);
  f.Clear();
  f.Update({2, 1, 1, 5}, 5);
  EXPECT_EQ(f.GetBest().extraAcked, 2);
}

TEST(RecentAckPoints, Updates) {
  struct Step {
    MonoTime t;
    ByteCount total;
    ackPoint want_most, want_less;  // LessRecentPoint falls back to the most recent one
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Only one point holds a total: the less recent one is the most recent one.
      {"first ACK", {{10, 100, {10, 100}, {10, 100}}}},
      {"a later ACK shifts the points", {{10, 100, {10, 100}, {10, 100}}, {20, 300, {20, 300}, {10, 100}}}},
      // Same instant: only the total moves.
      {"same instant", {{10, 100, {10, 100}, {10, 100}}, {20, 300, {20, 300}, {10, 100}}, {20, 400, {20, 400}, {10, 100}}}},
      // An earlier time than the most recent one takes its place.
      {"earlier time", {{10, 100, {10, 100}, {10, 100}}, {20, 300, {20, 300}, {10, 100}}, {15, 350, {15, 350}, {10, 100}}}},
  };
  for (const auto& c : cases) {
    RecentAckPoints p;
    int i = 0;
    for (const auto& s : c.steps) {
      p.Update(s.t, s.total);
      EXPECT_EQ(p.MostRecentPoint().ackTime, s.want_most.ackTime) << c.what << " step " << i;
      EXPECT_EQ(p.MostRecentPoint().totalBytesAcked, s.want_most.totalBytesAcked) << c.what << " step " << i;
      EXPECT_EQ(p.LessRecentPoint().ackTime, s.want_less.ackTime) << c.what << " step " << i;
      EXPECT_EQ(p.LessRecentPoint().totalBytesAcked, s.want_less.totalBytesAcked) << c.what << " step " << i;
      i++;
    }
  }
}

TEST(MaxAckHeightTracker, EpochsAndReduceOnIncrease) {
  constexpr Bandwidth kOneMBps = 8'000'000;  // bits per second
  constexpr MonoTime t0 = kSecond;
  for (bool reduce : {false, true}) {
    maxAckHeightTracker t(10);
    t.SetReduceExtraAckedOnBandwidthIncrease(reduce);
    EXPECT_EQ(t.Update(kOneMBps, false, 1, 0, 0, t0, 1000), 0) << reduce;
    // 1000 bytes within the 1000 that 1 ms explains: a new epoch.
    EXPECT_EQ(t.Update(kOneMBps, false, 1, 0, 0, t0 + kMillisecond, 5000), 0) << reduce;
    // 8000 bytes where 1000 were expected.
    EXPECT_EQ(t.Update(kOneMBps, false, 1, 0, 0, t0 + 2 * kMillisecond, 3000), 7000) << reduce;
    EXPECT_EQ(t.Get(), 7000) << reduce;
    // At twice the rate the kept event's millisecond explains 2000 of its 8000 bytes; the
    // epoch goes on (9000 bytes in 2 ms where 4000 were expected).
    EXPECT_EQ(t.Update(2 * kOneMBps, true, 2, 0, 0, t0 + 3 * kMillisecond, 1000), 5000) << reduce;
    EXPECT_EQ(t.Get(), reduce ? 6000 : 7000) << reduce;
  }
}

// With states only for packets in flight plus two, the sampler's queue stays short however
// long the flow runs.
TEST(BBRSampler, StatesStayBounded) {
  bbrSender s(kP, 10 * kP, 20000 * kP, "conservative");
  SteadyFlow flow(&s);
  for (int step = 0; step < 400; step++) flow.Step(step % 17 == 0);
  EXPECT_LE(s.Sampler().States().EntrySlots(), 30u + 3);
  EXPECT_LE(s.Sampler().A0Candidates(), 64u);
  EXPECT_GT(s.BandwidthEstimate(), 0u);
}

}  // namespace
}  // namespace engine::transport::tuic::congestion_v2

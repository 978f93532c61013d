// Both Brutal senders: the ACK rate over five one-second slots, the window before and after
// an RTT sample, the copies' differences, and the refusal of a zero rate.

#include <gtest/gtest.h>

#include "core/engine/transport/hysteria/congestion/brutal.h"
#include "core/engine/transport/tuic/congestion/sender_fixture_test.h"
#include "core/engine/transport/tuic/congestion_v2/brutal.h"

namespace engine::transport::tuic::congestion_v2 {
namespace {

using congestion::ByteCount;
using congestion::kMillisecond;
using congestion::MonoDuration;
using congestion::MonoTime;
using congestion::kSecond;
using congestion_test::SenderScript;
namespace v1 = hysteria::congestion;

// Both factories give the same shared sender type, so one table of cases can run against either
// copy and a flag picks which.
std::unique_ptr<congestion::brutalSender> Make(bool hysteria, uint64_t bps) {
  if (hysteria) return v1::NewBrutalSender(bps);
  return NewBrutalSender(bps);
}

TEST(BrutalSender, ZeroRateIsRefused) {
  EXPECT_EQ(v1::NewBrutalSender(0), nullptr);
  EXPECT_EQ(NewBrutalSender(0), nullptr);
  EXPECT_NE(v1::NewBrutalSender(1), nullptr);
  EXPECT_NE(NewBrutalSender(1), nullptr);
}

TEST(BrutalSender, AckRate) {
  struct Step {
    MonoDuration at;  // after the script's start
    int acked, lost;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    double want;
  };
  // The wanted rate is acked / (acked + lost) over the slots that count, held at 0.8 or more: 90 /
  // (90 + 10) = 0.9. The first case has 20 + 29 = 49 packets, one short of the 50 needed, so it
  // stays at 1. In the last two cases the old losses would pull the rate down to 0.8 if they still
  // counted.
  const Case cases[] = {
      {"fewer than 50 counted", {{0, 20, 29}}, 1.0},
      {"60 and 40: clamped from 0.6", {{0, 60, 40}}, 0.8},
      {"90 and 10", {{0, 90, 10}}, 0.9},
      {"spread over slots", {{0, 30, 5}, {kSecond, 30, 5}, {2 * kSecond, 30, 0}}, 0.9},
      {"one slot, several events", {{0, 45, 5}, {100 * kMillisecond, 45, 5}}, 0.9},
      // The losses' slot is six seconds old: not overwritten, but ignored.
      {"stale slot ignored", {{0, 0, 100}, {6 * kSecond, 60, 0}}, 1.0},
      {"an overwritten slot", {{0, 10, 90}, {5 * kSecond, 100, 0}}, 1.0},
  };
  for (bool hysteria : {true, false}) {
    for (const auto& c : cases) {
      auto s = Make(hysteria, 1'000'000);
      SenderScript run(s.get());
      MonoTime start = run.now;
      for (const auto& step : c.steps) {
        // Each offset runs from the start and not from the step before, so the clock is set
        // outright instead of advanced.
        run.now = start + step.at;
        uint64_t first = run.Send(step.acked + step.lost, 1000);
        // The ranges exclude their end: the first packets sent in this step are acknowledged and
        // the rest are lost, all in one frame.
        run.AckFrame(run.Range(first, first + step.acked), run.Range(first + step.acked, run.NextPacketNumber()));
      }
      EXPECT_DOUBLE_EQ(s->AckRate(), c.want) << c.what << (hysteria ? " (hysteria)" : " (v2)");
    }
  }
}

TEST(BrutalSender, WindowAndCopies) {
  struct Case {
    const char* what;
    bool hysteria;
    uint64_t bps;
    MonoDuration latest, smoothed;
    bool lossy;  // an ACK rate of 0.8
    ByteCount want;
  };
  // With an RTT the window is rate × RTT × gain / ACK rate. For the lossy hysteria case that is
  // 1,000,000 × 0.1 s × 1.5 / 0.8 = 187500. At 1000 bytes per second the v2 product is only 200,
  // so the floor lifts it to 1280.
  const Case cases[] = {
      {"hysteria, no RTT", true, 1'000'000, 0, 0, false, 10240},
      {"v2, no RTT", false, 1'000'000, 0, 0, false, 10240},
      {"hysteria: latest larger, gain 1.5", true, 1'000'000, 200 * kMillisecond, 100 * kMillisecond, false, 300000},
      {"v2: smoothed, gain 2", false, 1'000'000, 200 * kMillisecond, 100 * kMillisecond, false, 200000},
      {"hysteria: loss raises the window", true, 1'000'000, 100 * kMillisecond, 100 * kMillisecond, true, 187500},
      {"v2: loss raises the window", false, 1'000'000, 100 * kMillisecond, 100 * kMillisecond, true, 250000},
      {"hysteria: no floor", true, 1000, 100 * kMillisecond, 100 * kMillisecond, false, 150},
      {"v2: one-datagram floor", false, 1000, 100 * kMillisecond, 100 * kMillisecond, false, 1280},
      {"whole seconds and the rest", false, 1000, 0, 1'500'000'000, false, 3000},
  };
  for (const auto& c : cases) {
    auto s = Make(c.hysteria, c.bps);
    SenderScript run(s.get());
    if (c.lossy) {
      uint64_t first = run.Send(100, 1000);
      run.AckFrame(run.Range(first, first + 60), run.Range(first + 60, first + 100));
      ASSERT_DOUBLE_EQ(s->AckRate(), 0.8) << c.what;
    }
    // Set after the ACK frame, so the window read next rests on the RTTs of this case.
    run.rtt.latest = c.latest;
    run.rtt.smoothed = c.smoothed;
    EXPECT_EQ(s->GetCongestionWindow(), c.want) << c.what;
  }
  // The v2 copy has a window of 10240 without any RTT provider too.
  EXPECT_EQ(NewBrutalSender(1'000'000)->GetCongestionWindow(), 10240);
}

// Without an RTT both windows are 10240 bytes. The hysteria copy sends only below the window, v2
// also exactly at it, so each is checked on both sides of its own limit.
TEST(BrutalSender, CanSendAtTheWindow) {
  auto h = v1::NewBrutalSender(1'000'000);
  auto v = NewBrutalSender(1'000'000);
  EXPECT_FALSE(h->CanSend(10240));
  EXPECT_TRUE(h->CanSend(10239));
  EXPECT_TRUE(v->CanSend(10240));
  EXPECT_FALSE(v->CanSend(10241));
}

TEST(BrutalSender, Pacers) {
  struct Case {
    const char* what;
    bool hysteria;
    uint64_t bps;
    ByteCount burst;
    ByteCount mds;
  };
  // The burst is the larger of ten datagrams and what the rate delivers in the burst time. For v2,
  // 4 ms at 1 MB/s is 4000 bytes, less than 12800; at 12.5 MB/s it is 50000.
  const Case cases[] = {
      {"hysteria, 1 MB/s: ten datagrams", true, 1'000'000, 12520, 1252},
      {"v2, 1 MB/s: ten datagrams", false, 1'000'000, 12800, 1280},
      {"hysteria, 12.5 MB/s: 2 ms", true, 12'500'000, 25000, 1252},
      {"v2, 12.5 MB/s: 4 ms", false, 12'500'000, 50000, 1280},
  };
  for (const auto& c : cases) {
    auto s = Make(c.hysteria, c.bps);
    SenderScript run(s.get());
    EXPECT_EQ(s->Pacer().MaxBurstSize(), c.burst) << c.what;
    EXPECT_EQ(s->Pacer().MaxDatagramSize(), c.mds) << c.what;
    EXPECT_EQ(s->PacingRate(), c.bps) << c.what;
    // One send of the whole burst uses up the budget, so the wait below starts from nothing.
    run.Send(1, c.burst);
    EXPECT_FALSE(s->HasPacingBudget(run.now)) << c.what;
    // One datagram at the rate, at least 1 ms.
    MonoDuration want = std::max<MonoDuration>(kMillisecond, (c.mds * kSecond + c.bps - 1) / c.bps);
    // At 1 MB/s 1280 bytes take 1.28 ms; at 12.5 MB/s they take about 0.1 ms, so the 1 ms minimum
    // decides.
    EXPECT_EQ(s->TimeUntilSend(0), run.now + want) << c.what;
  }
  // The pacing rate follows the ACK rate: 0.8 paces at 1.25 × the rate.
  auto s = NewBrutalSender(1'000'000);
  SenderScript run(s.get());
  uint64_t first = run.Send(100, 1000);
  // 60 of 100 is 0.6, which the clamp raises to 0.8; this bounds the speed-up at 1.25.
  run.AckFrame(run.Range(first, first + 60), run.Range(first + 60, first + 100));
  EXPECT_EQ(s->PacingRate(), 1'250'000u);
}

}  // namespace
}  // namespace engine::transport::tuic::congestion_v2

// The senders over a simulated link: a bottleneck of a set rate with a drop-tail queue,
// seeded random loss and a fixed delay each way. The receiver acknowledges what arrives;
// the sender declares a packet lost three packets behind the largest acknowledged one.
// RunLink serves any sender: the BBR senders are held to a share of the link with a window
// of at most three bandwidth-delay products, the Brutal senders to their rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <random>

#include "core/engine/transport/hysteria/congestion/brutal.h"
#include "core/engine/transport/tuic/congestion/bbr_sender.h"
#include "core/engine/transport/tuic/congestion/sender_fixture_test.h"
#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/engine/transport/tuic/congestion_v2/brutal.h"

namespace engine::transport::tuic::congestion_v2 {
namespace {

using congestion::ByteCount;
using congestion::kMillisecond;
using congestion::kSecond;
using congestion::MonoDuration;
using congestion::MonoTime;
using congestion_test::FakeRTTStats;

struct LinkFigures {
  double goodput_bps = 0;  // bits per second delivered in the measured part
  ByteCount max_window = 0;
  std::vector<double> rtt_ms;  // every RTT sample in the measured part
};

struct Link {
  double rate_bps;
  MonoDuration one_way;
  double loss;
  size_t queue_packets;
  // ACKs reach the sender up to this much late (seeded, in order), as on a loaded machine
  // whose receiver and sender wake late.
  MonoDuration ack_jitter = 0;
};

LinkFigures RunLink(component::quic::CongestionControl* cc, const Link& link, MonoDuration duration,
                    MonoDuration warmup) {
  constexpr ByteCount kPacket = 1252;
  constexpr MonoDuration kStep = 50'000;  // 50 µs
  auto* ex = dynamic_cast<component::quic::CongestionControlEx*>(cc);
  FakeRTTStats rtt;
  cc->SetRTTStatsProvider(&rtt);
  std::mt19937_64 rng(7);
  std::bernoulli_distribution lose(link.loss);
  std::mt19937_64 jitter_rng(11);  // its own, so the loss pattern is the same with and without
  std::uniform_int_distribution<MonoDuration> jitter(0, link.ack_jitter);
  MonoTime last_ack_arrival = 0;
  const MonoDuration service = MonoDuration(double(kPacket) * 8 * 1e9 / link.rate_bps);

  struct Sent {
    MonoTime at;
    ByteCount bytes;
  };
  std::map<uint64_t, Sent> in_flight_packets;
  std::deque<std::pair<MonoTime, uint64_t>> queue;  // (arrival, packet) waiting at the bottleneck
  std::deque<std::pair<MonoTime, uint64_t>> acks;  // (arrival at the sender, packet)
  MonoTime busy_until = 0;
  uint64_t next_pn = 0;
  ByteCount in_flight = 0;
  uint64_t delivered_bytes = 0;
  LinkFigures f;
  const MonoTime start = congestion_test::SenderScript::kStart;
  std::vector<component::quic::AckedPacketInfo> acked;
  std::vector<component::quic::LostPacketInfo> lost;
  for (MonoTime now = start; now < start + duration; now += kStep) {
    // The bottleneck serves its queue; what it serves arrives one delay later and its ACK
    // one delay after that.
    // A packet's service starts when the link is free and the packet is there, not at the
    // step that notices it: the link's rate does not depend on the step.
    while (!queue.empty() && std::max(busy_until, queue.front().first) <= now) {
      auto [arrived, pn] = queue.front();
      queue.pop_front();
      busy_until = std::max(busy_until, arrived) + service;
      last_ack_arrival = std::max(last_ack_arrival, busy_until + 2 * link.one_way + jitter(jitter_rng));
      acks.push_back({last_ack_arrival, pn});
      if (now >= start + warmup) delivered_bytes += kPacket;
    }
    // One ACK frame for everything that arrived by now.
    acked.clear();
    lost.clear();
    uint64_t largest = 0;
    bool any = false;
    while (!acks.empty() && acks.front().first <= now) {
      uint64_t pn = acks.front().second;
      acks.pop_front();
      auto it = in_flight_packets.find(pn);
      if (it == in_flight_packets.end()) continue;
      acked.push_back({pn, it->second.bytes, now});
      if (!any || pn > largest) {
        largest = pn;
        rtt.Set(now - it->second.at);
        if (now >= start + warmup) f.rtt_ms.push_back(double(now - it->second.at) / 1e6);
      }
      any = true;
    }
    if (any) {
      std::sort(acked.begin(), acked.end(), [](auto& a, auto& b) { return a.PacketNumber < b.PacketNumber; });
      for (auto it = in_flight_packets.begin(); it != in_flight_packets.end() && it->first + 3 <= largest;) {
        bool was_acked = std::any_of(acked.begin(), acked.end(), [&](auto& a) { return a.PacketNumber == it->first; });
        if (!was_acked) {
          lost.push_back({it->first, it->second.bytes});
          it = in_flight_packets.erase(it);
        } else {
          ++it;
        }
      }
      ByteCount prior = in_flight;
      cc->MaybeExitSlowStart();
      for (auto& l : lost) {
        cc->OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
        in_flight -= l.BytesLost;
      }
      for (auto& a : acked) {
        in_flight_packets.erase(a.PacketNumber);
        cc->OnPacketAcked(a.PacketNumber, a.BytesAcked, prior, now);
        in_flight -= a.BytesAcked;
      }
      if (ex != nullptr) ex->OnCongestionEventEx(prior, now, acked, lost);
    }
    // Send what the window and the pacer allow.
    for (int burst = 0; burst < 64; burst++) {
      if (!cc->CanSend(in_flight)) break;
      MonoTime at = cc->TimeUntilSend(in_flight);
      if (at > now || !cc->HasPacingBudget(now)) break;
      uint64_t pn = next_pn++;
      cc->OnPacketSent(now, in_flight, pn, kPacket, true);
      in_flight += kPacket;
      in_flight_packets[pn] = {now, kPacket};
      if (lose(rng) || queue.size() >= link.queue_packets) continue;  // never arrives
      queue.push_back({now, pn});
    }
    if (now >= start + warmup) f.max_window = std::max(f.max_window, cc->GetCongestionWindow());
  }
  f.goodput_bps = double(delivered_bytes) * 8 / (double(duration - warmup) / 1e9);
  return f;
}

constexpr Link kLossyLink{100e6, 25 * kMillisecond, 0.01, 1000};

constexpr ByteCount kLinkBdp = 625000;  // 100 Mbit/s × 50 ms

TEST(SimulatedLink, BBRFillsTheLink) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<component::quic::CongestionControl>()> make;
    double share;
  };
  const Case cases[] = {
      {"bbr", [] { return newBbrSender(1252, 32 * 1252, 20000 * 1252, ""); }, 0.9},
      {"bbr conservative", [] { return newBbrSender(1252, 32 * 1252, 20000 * 1252, "conservative"); }, 0.9},
      {"bbr aggressive", [] { return newBbrSender(1252, 32 * 1252, 20000 * 1252, "aggressive"); }, 0.9},
      {"bbr_halden_v1", [] { return congestion::NewBBRSender(1252, 32 * 1280, 12800000); }, 0.8},
  };
  for (const auto& c : cases) {
    auto s = c.make();
    LinkFigures f = RunLink(s.get(), kLossyLink, 20 * kSecond, 5 * kSecond);
    EXPECT_GE(f.goodput_bps, c.share * kLossyLink.rate_bps) << c.what;
    EXPECT_LE(f.max_window, 3 * kLinkBdp) << c.what;
    std::printf("%s: %.1f Mbit/s, largest window %lld bytes\n", c.what, f.goodput_bps / 1e6,
                static_cast<long long>(f.max_window));
  }
}

// Without loss the BBR senders pace at the bandwidth they measured and keep the queue short:
// the median RTT stays under 1.5 times the link's own 50 ms. Late ACKs make the delivery
// rates scatter, and the windowed maximum of them then sits a little above the link: the
// queue that this builds goes in each cycle's draining phase, not only every 10 s.
TEST(SimulatedLink, BBRWithoutLossKeepsTheQueueShort) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<component::quic::CongestionControl>()> make;
    bool jitter_too;  // the first generation has no draining phase that waits for the queue
  };
  const Case cases[] = {
      {"bbr", [] { return newBbrSender(1252, 32 * 1252, 20000 * 1252, ""); }, true},
      {"bbr conservative", [] { return newBbrSender(1252, 32 * 1252, 20000 * 1252, "conservative"); }, true},
      {"bbr aggressive", [] { return newBbrSender(1252, 32 * 1252, 20000 * 1252, "aggressive"); }, true},
      {"bbr_halden_v1", [] { return congestion::NewBBRSender(1252, 32 * 1280, 12800000); }, false},
  };
  for (const auto& c : cases) {
    for (MonoDuration jitter : {MonoDuration(0), 2 * kMillisecond}) {
      if (jitter != 0 && !c.jitter_too) continue;
      auto s = c.make();
      const Link clean{100e6, 25 * kMillisecond, 0, 1000, jitter};
      LinkFigures f = RunLink(s.get(), clean, 20 * kSecond, 5 * kSecond);
      ASSERT_FALSE(f.rtt_ms.empty()) << c.what;
      std::sort(f.rtt_ms.begin(), f.rtt_ms.end());
      const double median = f.rtt_ms[f.rtt_ms.size() / 2];
      EXPECT_LT(median, 75) << c.what << ", ACK jitter " << jitter / kMillisecond << " ms";
      EXPECT_GE(f.goodput_bps, 0.9 * clean.rate_bps) << c.what << ", ACK jitter " << jitter / kMillisecond << " ms";
      std::printf("%s without loss, ACK jitter %lld ms: %.1f Mbit/s, median RTT %.1f ms, largest %.1f ms\n", c.what,
                  static_cast<long long>(jitter / kMillisecond), f.goodput_bps / 1e6, median, f.rtt_ms.back());
    }
  }
}

TEST(SimulatedLink, BrutalHoldsItsRate) {
  for (bool hysteria : {true, false}) {
    const uint64_t rate = 50'000'000 / 8;
    std::unique_ptr<congestion::brutalSender> s =
        hysteria ? hysteria::congestion::NewBrutalSender(rate) : NewBrutalSender(rate);
    LinkFigures f = RunLink(s.get(), kLossyLink, 20 * kSecond, 5 * kSecond);
    EXPECT_NEAR(f.goodput_bps, 50e6, 0.03 * 50e6) << (hysteria ? "hysteria" : "v2");
  }
}

}  // namespace
}  // namespace engine::transport::tuic::congestion_v2

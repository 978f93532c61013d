// BBR and BBRv3 on the stack's own TCP, against a link emulated on a hand-turned clock: one
// bottleneck of 9.6 Mbit/s with 40 ms of round trip, a receiver that acknowledges every segment
// with SACK blocks, and loss where a case asks for it. The controller's model is read as the
// connection runs: start-up ends on the rate plateau, drain empties the queue, ProbeRTT comes
// on its interval and holds for 200 ms at its window, and BBRv3 bounds `inflight_hi` after a
// lossy probe.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "core/engine/listener/tun/ipstack/bbr.h"
#include "core/engine/listener/tun/ipstack/ipstack_test_util.h"
#include "core/engine/listener/tun/ipstack/tcp.h"

namespace engine::listener::tun::ipstack {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ParseOut;
using testing::Rig;

// 9.6 Mbit/s: a 1500-byte packet takes 1.25 ms, five steps, so every time lies on the grid
// and the round-trip floor (40 ms plus one packet) repeats exactly.
constexpr uint64_t kRate = 1200000;
constexpr auto kOneWay = 20ms;
constexpr auto kStep = 250us;

CoreOptions Options(const char* cc) {
  CoreOptions o;
  o.mtu = 1500;
  o.addresses = {IP::MustParse("10.0.0.2")};
  o.congestion = cc;
  return o;
}

class Link {
 public:
  explicit Link(const char* cc) : rig_(Options(cc)) {
    auto t = rig_.core->Connect(IP::MustParse("10.0.0.2"), *AddrPort::Parse("10.0.0.1:80"));
    EXPECT_TRUE(t);
    tcb = *t;
    Segment syn;
    packet::View v;
    EXPECT_TRUE(ParseOut(rig_.Take(), syn, &v));
    peer_.src = AddrPort(v.dst, syn.dst_port);
    peer_.dst = AddrPort(v.src, syn.src_port);
    peer_.seq = 5000;
    peer_.ack = syn.seq + 1;
    rcv_nxt_ = peer_.ack;
    SegmentOut opts;
    opts.mss = 1460;
    opts.wscale = 7;
    opts.sack_permitted = true;
    rig_.now += 2 * kOneWay;
    rig_.In(peer_.Segment(kSyn | kAck, {}, opts));
    peer_.seq += 1;
    rig_.out.clear();
    bbr = dynamic_cast<Bbr*>(tcb->cc.get());
    EXPECT_TRUE(bbr) << "the controller is BBR";
  }

  SteadyTime Now() const { return rig_.now; }
  // Runs the link for `d`, calling `watch` after every step.
  void Run(Duration d, const std::function<void()>& watch = {}) {
    const SteadyTime end = rig_.now + d;
    while (rig_.now < end) {
      Fill();
      Carry();
      rig_.now += kStep;
      Deliver();
      rig_.core->Tick(rig_.now);
      if (watch) watch();
    }
  }
  // Drops the n-th data segment the bottleneck would carry when it returns true.
  std::function<bool(uint64_t)> drop;
  uint64_t dropped = 0;

  std::shared_ptr<Tcb> tcb;
  Bbr* bbr = nullptr;

 private:
  struct Packet {
    SteadyTime at;
    std::vector<uint8_t> bytes;
  };
  // The application keeps the send buffer full.
  void Fill() {
    static const std::vector<uint8_t> chunk(64 * 1024, 'x');
    while (tcb->AppWrite(chunk) > 0) {
    }
  }
  // Our segments enter the bottleneck's queue; it sends one after another at the rate.
  void Carry() {
    while (!rig_.out.empty()) {
      auto p = rig_.Take();
      Segment s;
      if (!ParseOut(p, s) || s.payload.empty()) continue;
      if (drop && drop(segments_++)) {
        ++dropped;
        continue;
      }
      const SteadyTime start = std::max(rig_.now, busy_until_);
      busy_until_ = start + std::chrono::nanoseconds(uint64_t(p.size()) * 1000000000ull / kRate);
      to_peer_.push_back({busy_until_ + kOneWay, std::move(p)});
    }
  }
  void Deliver() {
    while (!to_peer_.empty() && to_peer_.front().at <= rig_.now) {
      Receive(to_peer_.front().bytes);
      to_peer_.pop_front();
    }
    while (!to_us_.empty() && to_us_.front().at <= rig_.now) {
      rig_.In(to_us_.front().bytes);
      to_us_.pop_front();
    }
  }
  // The receiver: in-order data moves the acknowledgement, the rest is held and reported.
  void Receive(const std::vector<uint8_t>& p) {
    Segment s;
    if (!ParseOut(p, s)) return;
    const uint32_t l = s.seq, r = s.seq + uint32_t(s.payload.size());
    uint32_t latest = l;
    if (SeqLE(l, rcv_nxt_)) {
      if (SeqGT(r, rcv_nxt_)) rcv_nxt_ = r;
      for (auto it = ooo_.begin(); it != ooo_.end();) {
        if (SeqLE(it->first, rcv_nxt_)) {
          if (SeqGT(it->second, rcv_nxt_)) rcv_nxt_ = it->second;
          it = ooo_.erase(it);
        } else {
          ++it;
        }
      }
    } else {
      uint32_t nl = l, nr = r;
      for (auto it = ooo_.begin(); it != ooo_.end();) {
        if (SeqLE(it->first, nr) && SeqGE(it->second, nl)) {
          nl = SeqLT(it->first, nl) ? it->first : nl;
          nr = SeqGT(it->second, nr) ? it->second : nr;
          it = ooo_.erase(it);
        } else {
          ++it;
        }
      }
      ooo_[nl] = nr;
      latest = nl;
    }
    SegmentOut o;
    int n = 0;
    if (auto it = ooo_.find(latest); it != ooo_.end()) o.sack[size_t(n++)] = {it->first, it->second};
    for (auto& [bl, br] : ooo_)
      if (n < 3 && bl != latest) o.sack[size_t(n++)] = {bl, br};
    o.sack_count = n;
    peer_.ack = rcv_nxt_;
    to_us_.push_back({rig_.now + kOneWay, peer_.Segment(kAck, {}, o)});
  }

  Rig rig_;
  Client peer_;
  uint32_t rcv_nxt_ = 0;
  std::map<uint32_t, uint32_t> ooo_;
  SteadyTime busy_until_{};
  uint64_t segments_ = 0;
  std::deque<Packet> to_peer_, to_us_;
};

const char* ModeName(Bbr::Mode m) {
  switch (m) {
    case Bbr::Mode::Startup: return "Startup";
    case Bbr::Mode::Drain: return "Drain";
    case Bbr::Mode::ProbeBw: return "ProbeBW";
    case Bbr::Mode::ProbeBwDown: return "ProbeBW_DOWN";
    case Bbr::Mode::ProbeBwCruise: return "ProbeBW_CRUISE";
    case Bbr::Mode::ProbeBwRefill: return "ProbeBW_REFILL";
    case Bbr::Mode::ProbeBwUp: return "ProbeBW_UP";
    case Bbr::Mode::ProbeRtt: return "ProbeRTT";
  }
  return "?";
}

struct Transition {
  SteadyTime at;
  Bbr::Mode to;
};

TEST(BbrTest, StartupEndsOnThePlateauThenDrainsAndProbes) {
  for (const char* cc : {"bbr", "bbr3"}) {
    SCOPED_TRACE(cc);
    Link link(cc);
    ASSERT_TRUE(link.bbr);
    const SteadyTime t0 = link.Now();
    std::vector<Transition> seen{{t0, link.bbr->GetMode()}};
    uint64_t bw_at_exit = 0, drain_in_flight = 0;
    link.Run(4s, [&] {
      const auto m = link.bbr->GetMode();
      if (m == seen.back().to) return;
      if (seen.back().to == Bbr::Mode::Startup) bw_at_exit = link.bbr->MaxBw();
      if (seen.back().to == Bbr::Mode::Drain) drain_in_flight = link.tcb->snd_nxt - link.tcb->snd_una;
      seen.push_back({link.Now(), m});
    });
    std::string path;
    for (const auto& s : seen) path += std::string(ModeName(s.to)) + " ";
    SCOPED_TRACE(path);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1].to, Bbr::Mode::Drain);
    // BBRv3 enters DOWN and may move on to CRUISE with the same acknowledgement.
    if (cc == std::string("bbr")) {
      EXPECT_EQ(seen[2].to, Bbr::Mode::ProbeBw);
    } else {
      EXPECT_TRUE(seen[2].to == Bbr::Mode::ProbeBwDown || seen[2].to == Bbr::Mode::ProbeBwCruise) << ModeName(seen[2].to);
    }
    EXPECT_EQ(link.dropped, 0u);
    EXPECT_TRUE(link.bbr->FilledPipe());
    // The plateau: the estimate stood at the link's rate when start-up ended.
    EXPECT_GT(double(bw_at_exit), 0.9 * double(kRate));
    EXPECT_LT(double(bw_at_exit), 1.1 * double(kRate));
    // Start-up takes a handful of rounds to double up to 50 KB, and three more on the plateau.
    const auto startup = seen[1].at - t0;
    EXPECT_GT(startup, 150ms);
    EXPECT_LT(startup, 1200ms);
    // Drain ends once the queue start-up built is gone: in flight down to the path's window.
    const double bdp = double(kRate) * 0.04125;
    EXPECT_LE(double(drain_in_flight), 1.1 * bdp + 3 * 1460);
    EXPECT_LT(seen[2].at - seen[1].at, 500ms);
    EXPECT_GT(double(link.bbr->MaxBw()), 0.9 * double(kRate));
    EXPECT_NEAR(double(link.bbr->MinRtt().count()), 41250.0, 500.0) << "40 ms plus a segment's serialization";
    // Paced near the rate in ProbeBW, not at start-up's gain.
    EXPECT_LT(double(link.bbr->PacingRate()), 1.4 * double(kRate));
  }
}

TEST(BbrTest, ProbeRttTiming) {
  struct Case {
    const char* cc;
    Duration interval;  // from the last round-trip floor to ProbeRTT
    bool half_bdp;      // BBRv3's ProbeRTT window: half the path's window, else 4 segments
  } cases[] = {{"bbr", 10s, false}, {"bbr3", 5s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cc);
    Link link(c.cc);
    ASSERT_TRUE(link.bbr);
    std::vector<std::pair<SteadyTime, SteadyTime>> probes;  // entered, left
    uint32_t max_window_in_probe = 0;
    uint64_t max_in_flight_after_settle = 0;
    SteadyTime settled{};
    link.Run(c.interval * 2 + 3s, [&] {
      const bool in = link.bbr->GetMode() == Bbr::Mode::ProbeRtt;
      if (in && (probes.empty() || probes.back().second != SteadyTime())) {
        probes.push_back({link.Now(), SteadyTime()});
        settled = SteadyTime();
      }
      if (!in && !probes.empty() && probes.back().second == SteadyTime()) probes.back().second = link.Now();
      if (in) {
        const uint32_t f = link.tcb->snd_nxt - link.tcb->snd_una;
        if (settled == SteadyTime() && f <= link.bbr->Window()) settled = link.Now();
        if (settled != SteadyTime() && link.Now() > settled + 100ms) {
          max_window_in_probe = std::max(max_window_in_probe, link.bbr->Window());
          max_in_flight_after_settle = std::max<uint64_t>(max_in_flight_after_settle, f);
        }
      }
    });
    ASSERT_GE(probes.size(), 2u) << "two ProbeRTT periods";
    for (const auto& [in, out] : probes) {
      ASSERT_NE(out, SteadyTime());
      // 200 ms from the time the flight came down, plus at most a round or two.
      EXPECT_GE(out - in, 200ms);
      EXPECT_LT(out - in, 400ms);
    }
    // The second comes one interval after the first one ended (which renewed the floor).
    const auto gap = probes[1].first - probes[0].second;
    EXPECT_GE(gap, c.interval);
    EXPECT_LT(gap, c.interval + 100ms);
    const double bdp = double(kRate) * 0.04125;
    if (c.half_bdp) {
      EXPECT_LE(double(max_window_in_probe), 0.5 * bdp * 1.15);
      EXPECT_GE(double(max_window_in_probe), 4.0 * 1460);
    } else {
      EXPECT_EQ(max_window_in_probe, 4u * 1460);
    }
    EXPECT_LE(max_in_flight_after_settle, max_window_in_probe);
  }
}

TEST(BbrTest, Bbr3BoundsInflightHiAfterLoss) {
  Link link("bbr3");
  ASSERT_TRUE(link.bbr);
  link.Run(1500ms);
  ASSERT_TRUE(link.bbr->FilledPipe());
  EXPECT_EQ(link.bbr->InflightHi(), Bbr::kUnset) << "no loss yet: no upper bound";
  // 2.5 % of the segments lost from now on (every 40th).
  link.drop = [](uint64_t n) { return n % 40 == 39; };
  uint64_t first_hi = Bbr::kUnset;
  bool window_within_hi = true;
  link.Run(8s, [&] {
    const uint64_t hi = link.bbr->InflightHi();
    if (hi == Bbr::kUnset) return;
    if (first_hi == Bbr::kUnset) first_hi = hi;
    const auto m = link.bbr->GetMode();
    if ((m == Bbr::Mode::ProbeBwDown || m == Bbr::Mode::ProbeBwRefill) && link.bbr->Window() > hi)
      window_within_hi = false;
  });
  EXPECT_GT(link.dropped, 0u);
  ASSERT_NE(first_hi, Bbr::kUnset) << "a lossy probe sets inflight_hi";
  const double bdp = double(kRate) * 0.04125;
  // The bound is the in-flight of the lossy round, at least 0.7 of the model's window.
  EXPECT_GE(double(first_hi), 0.3 * bdp);
  EXPECT_LE(double(first_hi), 3.0 * bdp);
  EXPECT_TRUE(window_within_hi) << "the window keeps under inflight_hi while it probes";

  // The first generation keeps no such bound.
  Link v1("bbr");
  ASSERT_TRUE(v1.bbr);
  v1.Run(1500ms);
  v1.drop = [](uint64_t n) { return n % 40 == 39; };
  v1.Run(3s);
  EXPECT_EQ(v1.bbr->InflightHi(), Bbr::kUnset);
}

}  // namespace
}  // namespace engine::listener::tun::ipstack

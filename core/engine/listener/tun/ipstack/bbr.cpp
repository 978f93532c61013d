/*
 * Turns the rate samples reported after acknowledgements into a pacing rate and a congestion
 * window. OnRateSample drives it all: it counts rounds, handles recovery, updates the bandwidth
 * filter, moves the state machine, refreshes the round-trip floor and last derives the rate and
 * window from the gains the current mode set. OnLoss and OnTimeout mostly leave flags that the
 * next samples act on. Both generations share rounds, Bdp, ProbeRTT and the saved window; v3_
 * selects the filter, the probing phases and the extra in-flight bounds. The steps read each
 * other's fields, so their order matters.
 */
#include "core/engine/listener/tun/ipstack/bbr.h"

#include <algorithm>
#include <cmath>

namespace engine::listener::tun::ipstack {
namespace bbr_detail {

using namespace std::chrono_literals;

constexpr uint32_t kInitialSegments = 10;
constexpr uint32_t kMinPipeSegments = 4;
// First generation.
constexpr double kHighGain = 2.885;  // 2 / ln 2
// The eight gains average 1: the 1.25 phase sends above the estimate to look for more bandwidth,
// and the 0.75 phase after it lets the resulting queue empty.
constexpr double kCycleGains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr auto kV1ProbeRttInterval = 10s;
// BBRv3.
constexpr double kStartupPacingGain = 2.77;  // 4 ln 2
constexpr double kStartupCwndGain = 2.0;
constexpr double kDrainPacingGain = 0.35;
constexpr double kLossThresh = 0.02;
constexpr double kBeta = 0.7;
constexpr double kHeadroom = 0.15;
constexpr double kProbeRttCwndGain = 0.5;
constexpr int kStartupFullLossCount = 6;
constexpr double kPacingMargin = 0.01;
constexpr auto kV3ProbeRttInterval = 5s;
// Both.
constexpr auto kMinRttWindow = 10s;
constexpr auto kProbeRttDuration = 200ms;
constexpr int kFullBwRounds = 3;
constexpr double kFullBwGrowth = 1.25;

}  // namespace bbr_detail

using std::chrono::microseconds;
using namespace std::chrono_literals;

Bbr::Bbr(uint32_t mss, bool v3, uint32_t seed) : mss_(mss), v3_(v3), rng_(seed), cwnd_(uint64_t(bbr_detail::kInitialSegments) * mss) {
  // Must come before the pacing rate is set, because it fills in pacing_gain_, which is still 0
  // here.
  EnterStartup();
  // Before any sample: the start-up gain over one window per millisecond.
  pacing_rate_ = uint64_t(pacing_gain_ * double(cwnd_) * 1000.0);
}

uint64_t Bbr::MaxBw() const {
  if (v3_) return std::max(bw_cycle_[0], bw_cycle_[1]);
  uint64_t best = 0;
  // A slot counts only if it was written in the last ten rounds: at round 15, slots stamped 6 to
  // 15 pass and one stamped 5 is ignored. Slots not written yet hold 0 and cannot win the maximum.
  for (size_t i = 0; i < 10; ++i)
    if (bw_slot_round_[i] + 10 > round_count_) best = std::max(best, bw_slots_[i]);
  return best;
}

// Until a round trip is measured, the initial ten segments stand in for the path. Afterwards,
// 1,000,000 bytes per second over a 50,000 us floor gives 50,000 bytes at gain 1 and 100,000 at
// gain 2.
uint64_t Bbr::Bdp(double gain) const {
  if (min_rtt_ == microseconds::max()) return uint64_t(gain * double(bbr_detail::kInitialSegments) * mss_);
  const double bdp = double(MaxBw()) * double(min_rtt_.count()) / 1e6;
  return uint64_t(gain * bdp);
}

uint64_t Bbr::TargetInflight() const { return std::min<uint64_t>(Bdp(1.0), cwnd_); }

uint64_t Bbr::InflightWithHeadroom() const {
  if (inflight_hi_ == kUnset) return kUnset;
  // Leaves 15 % of the bound free, but at least one segment: a bound of 100,000 bytes yields
  // 85,000. The comparison below keeps the unsigned subtraction from wrapping when the bound is
  // tiny, and the result stays at four segments or more.
  const uint64_t headroom = std::max<uint64_t>(mss_, uint64_t(bbr_detail::kHeadroom * double(inflight_hi_)));
  return std::max<uint64_t>(inflight_hi_ > headroom ? inflight_hi_ - headroom : 0, uint64_t(bbr_detail::kMinPipeSegments) * mss_);
}

void Bbr::EnterStartup() {
  mode_ = Mode::Startup;
  pacing_gain_ = v3_ ? bbr_detail::kStartupPacingGain : bbr_detail::kHighGain;
  cwnd_gain_ = v3_ ? bbr_detail::kStartupCwndGain : bbr_detail::kHighGain;
}

void Bbr::SaveCwnd() {
  // In recovery or ProbeRTT the window is already cut: keep the larger of the two.
  if (!in_recovery_ && mode_ != Mode::ProbeRtt) prior_cwnd_ = cwnd_;
  else prior_cwnd_ = std::max(prior_cwnd_, cwnd_);
}

void Bbr::OnAck(uint32_t, TimePoint, microseconds rtt) {
  // The first round trip known before any rate sample: the start-up gain over it.
  if (srtt_.count() == 0 && rtt.count() > 0 && MaxBw() == 0)
    pacing_rate_ = uint64_t(pacing_gain_ * double(cwnd_) * 1e6 / double(rtt.count()));
  srtt_ = rtt;
}

// Only a flag: the window cut needs the in-flight count, which arrives with the next rate sample.
void Bbr::OnLoss(TimePoint) { loss_pending_ = true; }

void Bbr::OnTimeout() {
  // Must run before the window drops to one segment and before in_recovery_ is cleared, as
  // SaveCwnd reads both.
  SaveCwnd();
  cwnd_ = mss_;
  timeout_restore_ = true;
  timeout_round_ = round_count_;
  in_recovery_ = false;
  conservation_ = false;
}

void Bbr::UpdateRound(const RateSample& rs) {
  round_start_ = false;
  // The sample closes the round only if its newest segment was sent once the mark had been
  // delivered. With the mark at 50,000, a prior_delivered of 49,000 does not count and 50,000
  // does; the mark then moves to the current total.
  if (rs.acked && rs.prior_delivered >= next_round_delivered_) {
    next_round_delivered_ = rs.delivered;
    ++round_count_;
    ++rounds_since_probe_;
    round_start_ = true;
  }
}

void Bbr::UpdateBw(const RateSample& rs) {
  if (rs.interval.count() <= 0 || rs.delivery_rate == 0) return;
  // An application-limited sample tells only that the path carries at least that much.
  if (rs.is_app_limited && rs.delivery_rate < MaxBw()) return;
  if (v3_) {
    bw_cycle_[cycle_count_ % 2] = std::max(bw_cycle_[cycle_count_ % 2], rs.delivery_rate);
    return;
  }
  const size_t slot = size_t(round_count_ % 10);
  // The slot still holds the maximum from ten or more rounds ago, so it is emptied before this
  // round's samples are folded in.
  if (bw_slot_round_[slot] != round_count_) {
    bw_slot_round_[slot] = round_count_;
    bw_slots_[slot] = 0;
  }
  bw_slots_[slot] = std::max(bw_slots_[slot], rs.delivery_rate);
}

// Keeps the cycle just finished and drops the one before: going from cycle 4 to 5 clears entry 1,
// which held cycle 3, while entry 0 still holds cycle 4.
void Bbr::AdvanceMaxBwFilter() {
  ++cycle_count_;
  bw_cycle_[cycle_count_ % 2] = 0;
}

void Bbr::CheckFullBw(const RateSample& rs) {
  // Judged once a round, and not on application-limited samples, whose flat rate says nothing
  // about the path.
  if (filled_pipe_ || !round_start_ || rs.is_app_limited) return;
  const uint64_t bw = MaxBw();
  // The baseline moves only on 25 % growth. From a baseline of 100, rounds at 110, 115 and 120
  // count as three without growth and mark the pipe full, while 125 would restart the count.
  if (double(bw) >= double(full_bw_) * bbr_detail::kFullBwGrowth) {
    full_bw_ = bw;
    full_bw_count_ = 0;
    return;
  }
  if (++full_bw_count_ >= bbr_detail::kFullBwRounds) {
    full_bw_now_ = true;
    filled_pipe_ = true;
  }
}

// The two tests follow each other on purpose: one sample can leave Startup and, if the in-flight
// data already fits the path, pass straight through Drain.
void Bbr::CheckDrain(const RateSample& rs) {
  if (mode_ == Mode::Startup && filled_pipe_) {
    mode_ = Mode::Drain;
    pacing_gain_ = v3_ ? bbr_detail::kDrainPacingGain : 1.0 / bbr_detail::kHighGain;
    cwnd_gain_ = v3_ ? bbr_detail::kStartupCwndGain : bbr_detail::kHighGain;
  }
  if (mode_ == Mode::Drain && rs.in_flight <= Bdp(1.0)) EnterProbeBw(rs);
}

void Bbr::EnterProbeBw(const RateSample& rs) {
  if (v3_) {
    StartDown(rs);
    return;
  }
  mode_ = Mode::ProbeBw;
  cwnd_gain_ = 2.0;
  // A random phase, never the draining one.
  cycle_index_ = int(rng_() % 7);
  if (cycle_index_ >= 1) ++cycle_index_;
  pacing_gain_ = bbr_detail::kCycleGains[cycle_index_];
  cycle_stamp_ = rs.now;
}

void Bbr::UpdateCycle(const RateSample& rs) {
  if (mode_ != Mode::ProbeBw || min_rtt_ == microseconds::max()) return;
  // A phase normally lasts one round-trip floor. The 1.25 phase also waits until in-flight data
  // reaches its raised target or loss appears, and the 0.75 phase may end early once the in-flight
  // data is down to the path's window.
  bool next = rs.now - cycle_stamp_ > min_rtt_;
  if (pacing_gain_ > 1.0) next = next && (rs.newly_lost > 0 || rs.prior_in_flight >= Bdp(pacing_gain_));
  else if (pacing_gain_ < 1.0) next = next || rs.prior_in_flight <= Bdp(1.0);
  if (!next) return;
  cycle_index_ = (cycle_index_ + 1) % 8;
  cycle_stamp_ = rs.now;
  pacing_gain_ = bbr_detail::kCycleGains[cycle_index_];
}

void Bbr::UpdateMinRtt(const RateSample& rs) {
  const bool valid = rs.rtt.count() > 0;
  // Starts both windows at the first sample; the default time stamps would otherwise make them
  // look expired at once.
  if (!have_stamp_) {
    min_rtt_stamp_ = probe_rtt_min_stamp_ = rs.now;
    have_stamp_ = true;
  }
  if (!v3_) {
    const bool expired = rs.now > min_rtt_stamp_ + bbr_detail::kV1ProbeRttInterval;
    // Recorded before the stamp is renewed below, because CheckProbeRtt runs later and could no
    // longer see the expiry from the stamp.
    rtt_expired_ = expired;
    // Strictly lower, as the kernel has it: an equal sample does not renew the floor, so
    // ProbeRTT comes on its interval even on a steady path.
    if (valid && (rs.rtt < min_rtt_ || expired)) {
      min_rtt_ = rs.rtt;
      min_rtt_stamp_ = rs.now;
    }
    return;
  }
  const bool probe_expired = rs.now > probe_rtt_min_stamp_ + bbr_detail::kV3ProbeRttInterval;
  rtt_expired_ = probe_expired;
  if (valid && (rs.rtt < probe_rtt_min_delay_ || probe_expired)) {
    probe_rtt_min_delay_ = rs.rtt;
    probe_rtt_min_stamp_ = rs.now;
  }
  const bool min_expired = rs.now > min_rtt_stamp_ + bbr_detail::kMinRttWindow;
  // The long floor is fed from the short one and takes its stamp too, so its age is that of the
  // measurement and not of the copy.
  if (probe_rtt_min_delay_ < min_rtt_ || min_expired) {
    min_rtt_ = probe_rtt_min_delay_;
    min_rtt_stamp_ = probe_rtt_min_stamp_;
  }
}

void Bbr::CheckProbeRtt(const RateSample& rs) {
  // The floor's window ran out (as UpdateMinRtt found it before taking this sample).
  if (mode_ != Mode::ProbeRtt && rtt_expired_) {
    SaveCwnd();
    mode_ = Mode::ProbeRtt;
    pacing_gain_ = 1.0;
    cwnd_gain_ = 1.0;
    probe_rtt_done_set_ = false;
    if (v3_) {
      ack_phase_ = AckPhase::ProbeStopping;
      StartRound(rs);
    }
  }
  if (mode_ != Mode::ProbeRtt) return;
  const uint64_t probe_cwnd = v3_ ? std::max<uint64_t>(Bdp(bbr_detail::kProbeRttCwndGain), uint64_t(bbr_detail::kMinPipeSegments) * mss_)
                                  : uint64_t(bbr_detail::kMinPipeSegments) * mss_;
  // The 200 ms start only once the in-flight data has fallen to the small window; before that the
  // queue may still inflate the round trip. The mark is reset as well, so the round waited for
  // begins here.
  if (!probe_rtt_done_set_ && rs.in_flight <= probe_cwnd) {
    probe_rtt_done_ = rs.now + bbr_detail::kProbeRttDuration;
    probe_rtt_done_set_ = true;
    probe_rtt_round_done_ = false;
    next_round_delivered_ = rs.delivered;
    return;
  }
  if (!probe_rtt_done_set_) return;
  if (round_start_) probe_rtt_round_done_ = true;
  if (probe_rtt_round_done_ && rs.now > probe_rtt_done_) ExitProbeRtt(rs);
}

void Bbr::ExitProbeRtt(const RateSample& rs) {
  // Renews the stamp even if no lower round trip was seen, so the next ProbeRTT is a full interval
  // away.
  if (v3_) probe_rtt_min_stamp_ = rs.now;
  else min_rtt_stamp_ = rs.now;
  RestoreCwnd();
  if (v3_) {
    bw_lo_ = inflight_lo_ = kUnset;
  }
  if (!filled_pipe_) {
    EnterStartup();
    return;
  }
  if (v3_) {
    // StartDown resets the probe wait, the round and the ack phase; StartCruise then replaces only
    // the mode and gains, skipping the draining phase.
    StartDown(rs);
    StartCruise();
    return;
  }
  EnterProbeBw(rs);
}

// BBRv3's ProbeBW phases.
void Bbr::PickProbeWait() {
  rounds_since_probe_ = rng_() % 2;
  // Gives a wait from 2 s to just under 3 s, and the round count starts at 0 or 1, so that probes
  // do not fall on a fixed beat.
  probe_wait_ = 2s + microseconds(rng_() % 1000000);
}

void Bbr::StartDown(const RateSample& rs) {
  loss_in_round_ = false;
  bw_probe_up_cnt_ = kUnset;
  PickProbeWait();
  cycle_stamp_ = rs.now;
  ack_phase_ = AckPhase::ProbeStopping;
  StartRound(rs);
  mode_ = Mode::ProbeBwDown;
  pacing_gain_ = 0.9;
  cwnd_gain_ = 2.0;
}

void Bbr::StartCruise() {
  mode_ = Mode::ProbeBwCruise;
  pacing_gain_ = 1.0;
  cwnd_gain_ = 2.0;
}

// Lifts the lower bounds and paces at gain 1 for one round, so that the pipe is full before UP
// begins to push beyond it.
void Bbr::StartRefill(const RateSample& rs) {
  bw_lo_ = inflight_lo_ = kUnset;
  bw_probe_up_rounds_ = 0;
  bw_probe_up_acks_ = 0;
  ack_phase_ = AckPhase::Refilling;
  StartRound(rs);
  mode_ = Mode::ProbeBwRefill;
  pacing_gain_ = 1.0;
  cwnd_gain_ = 2.0;
}

void Bbr::StartUp(const RateSample& rs) {
  ack_phase_ = AckPhase::ProbeStarting;
  StartRound(rs);
  full_bw_ = rs.delivery_rate;
  full_bw_count_ = 0;
  full_bw_now_ = false;
  mode_ = Mode::ProbeBwUp;
  pacing_gain_ = 1.25;
  cwnd_gain_ = 2.25;
  RaiseInflightHiSlope();
}

void Bbr::RaiseInflightHiSlope() {
  // Growth doubles each round. With a 40,000 byte window and 1,000 byte segments, the bound rises
  // one segment per 40,000 acknowledged bytes, then one per 20,000. The cap of 30 keeps the shift
  // within 64 bits.
  const uint64_t growth = uint64_t(mss_) << bw_probe_up_rounds_;
  bw_probe_up_rounds_ = std::min(bw_probe_up_rounds_ + 1, 30);
  bw_probe_up_cnt_ = std::max<uint64_t>(cwnd_ / growth, 1) * mss_;
}

void Bbr::ProbeInflightHiUpward(const RateSample& rs) {
  const bool cwnd_limited = rs.prior_in_flight + mss_ >= cwnd_;
  // The bound is raised only when the window is in full use and has reached it; otherwise the
  // sample does not show that the bound holds the flow back.
  if (!cwnd_limited || cwnd_ < inflight_hi_) return;
  bw_probe_up_acks_ += rs.acked;
  if (bw_probe_up_acks_ >= bw_probe_up_cnt_) {
    const uint64_t delta = bw_probe_up_acks_ / bw_probe_up_cnt_;
    // The remainder carries over: 50,000 acknowledged bytes at 20,000 per step raise the bound by
    // two segments and leave 10,000.
    bw_probe_up_acks_ -= delta * bw_probe_up_cnt_;
    inflight_hi_ += delta * mss_;
  }
  if (round_start_) RaiseInflightHiSlope();
}

bool Bbr::IsInflightTooHigh(const RateSample& rs) const {
  // With 100,000 bytes in flight when the segment left, more than 2,000 must be lost; exactly 2 %
  // still passes.
  return rs.lost > 0 && double(rs.lost) > double(rs.tx_in_flight) * bbr_detail::kLossThresh;
}

void Bbr::HandleInflightTooHigh(const RateSample& rs) {
  // Cleared so that one probe lowers the bound only once; UpdateProbeBwPhase sets it again when
  // REFILL ends.
  bw_probe_samples_ = 0;
  if (!rs.is_app_limited)
    inflight_hi_ = std::max<uint64_t>(rs.tx_in_flight, uint64_t(double(TargetInflight()) * bbr_detail::kBeta));
  if (mode_ == Mode::ProbeBwUp) StartDown(rs);
}

bool Bbr::CheckInflightTooHigh(const RateSample& rs) {
  if (!IsInflightTooHigh(rs)) return false;
  if (bw_probe_samples_) HandleInflightTooHigh(rs);
  return true;
}

void Bbr::AdaptUpperBounds(const RateSample& rs) {
  if (ack_phase_ == AckPhase::ProbeStarting && round_start_) ack_phase_ = AckPhase::ProbeFeedback;
  if (ack_phase_ == AckPhase::ProbeStopping && round_start_) {
    // The probe's samples are in: the best time to forget the cycle before last.
    bw_probe_samples_ = 0;
    ack_phase_ = AckPhase::Init;
    if (InProbeBw() && !rs.is_app_limited) AdvanceMaxBwFilter();
  }
  // Returns before the raising steps, so a sample with too much loss cannot lift the bound.
  if (CheckInflightTooHigh(rs)) return;
  if (inflight_hi_ == kUnset) return;
  if (rs.tx_in_flight > inflight_hi_) inflight_hi_ = rs.tx_in_flight;
  if (mode_ == Mode::ProbeBwUp) ProbeInflightHiUpward(rs);
}

bool Bbr::CheckTimeToProbe(const RateSample& rs) {
  // Probe after the wait, or once a Reno flow of the same window would have grown as much.
  const uint64_t reno_rounds = std::min<uint64_t>(TargetInflight() / mss_, 63);
  if (rs.now - cycle_stamp_ > probe_wait_ || rounds_since_probe_ >= reno_rounds) {
    StartRefill(rs);
    return true;
  }
  return false;
}

bool Bbr::CheckTimeToCruise(const RateSample& rs) const {
  if (rs.in_flight > InflightWithHeadroom()) return false;
  return rs.in_flight <= Bdp(1.0);
}

bool Bbr::CheckTimeToGoDown(const RateSample& rs) {
  const bool cwnd_limited = rs.prior_in_flight + mss_ >= cwnd_;
  // While the upper bound is what limits the flow, a flat rate is no proof that the path is full,
  // so the plateau count starts again.
  if (cwnd_limited && inflight_hi_ != kUnset && cwnd_ >= inflight_hi_) {
    full_bw_ = rs.delivery_rate;
    full_bw_count_ = 0;
    full_bw_now_ = false;
  } else if (full_bw_now_) {
    return true;
  }
  return false;
}

void Bbr::UpdateProbeBwPhase(const RateSample& rs) {
  if (!filled_pipe_) return;
  AdaptUpperBounds(rs);
  // Drain and ProbeRTT still adapt the bounds above but do not step through the phases.
  if (!InProbeBw()) return;
  switch (mode_) {
    case Mode::ProbeBwDown:
      if (CheckTimeToProbe(rs)) return;
      if (CheckTimeToCruise(rs)) StartCruise();
      return;
    case Mode::ProbeBwCruise:
      (void)CheckTimeToProbe(rs);
      return;
    case Mode::ProbeBwRefill:
      if (round_start_) {
        bw_probe_samples_ = 1;
        StartUp(rs);
      }
      return;
    case Mode::ProbeBwUp:
      // The plateau test of start-up decides when probing found all there is.
      if (round_start_ && !rs.is_app_limited) {
        if (double(MaxBw()) >= double(full_bw_) * bbr_detail::kFullBwGrowth) {
          full_bw_ = MaxBw();
          full_bw_count_ = 0;
        } else if (++full_bw_count_ >= bbr_detail::kFullBwRounds) {
          full_bw_now_ = true;
        }
      }
      if (CheckTimeToGoDown(rs)) StartDown(rs);
      return;
    default:
      return;
  }
}

void Bbr::UpdateCongestionSignals(const RateSample& rs) {
  // The latest round's delivery and in-flight, and whether it saw loss.
  bw_latest_ = std::max(bw_latest_, rs.delivery_rate);
  inflight_latest_ = std::max<uint64_t>(inflight_latest_, rs.interval_delivered);
  if (rs.newly_lost) {
    loss_in_round_ = true;
    ++loss_events_in_round_;
  }
  loss_round_start_ = false;
  // Loss rounds keep their own mark, because StartRound moves the shared one at phase changes.
  if (rs.acked && rs.prior_delivered >= loss_round_delivered_) {
    loss_round_delivered_ = rs.delivered;
    loss_round_start_ = true;
  }
  if (!loss_round_start_) return;
  // Start-up ends on persistent loss too: the queue is full.
  if (!filled_pipe_ && in_recovery_ && loss_events_in_round_ >= bbr_detail::kStartupFullLossCount && IsInflightTooHigh(rs)) {
    inflight_hi_ = std::max<uint64_t>(Bdp(1.0), inflight_latest_);
    filled_pipe_ = true;
  }
  // Lower bounds after a lossy round outside probing.
  const bool probing = mode_ == Mode::Startup || mode_ == Mode::ProbeBwRefill || mode_ == Mode::ProbeBwUp;
  if (!probing && loss_in_round_) {
    if (bw_lo_ == kUnset) bw_lo_ = MaxBw();
    if (inflight_lo_ == kUnset) inflight_lo_ = cwnd_;
    // Cuts by at most 30 % a round and not below what was just delivered: from 1,000,000, a latest
    // rate of 600,000 gives about 700,000 and one of 800,000 gives 800,000.
    bw_lo_ = std::max<uint64_t>(bw_latest_, uint64_t(bbr_detail::kBeta * double(bw_lo_)));
    inflight_lo_ = std::max<uint64_t>(inflight_latest_, uint64_t(bbr_detail::kBeta * double(inflight_lo_)));
  }
  loss_in_round_ = false;
  loss_events_in_round_ = 0;
  bw_latest_ = rs.delivery_rate;
  inflight_latest_ = rs.interval_delivered;
}

void Bbr::SetPacingRate(double gain) {
  uint64_t bw = MaxBw();
  if (v3_ && bw_lo_ != kUnset) bw = std::min(bw, bw_lo_);
  if (bw == 0) return;
  const double margin = v3_ ? 1.0 - bbr_detail::kPacingMargin : 1.0;
  const uint64_t rate = uint64_t(gain * double(bw) * margin);
  // Before the pipe is full the rate only grows.
  if (filled_pipe_ || rate > pacing_rate_) pacing_rate_ = rate;
}

void Bbr::BoundCwndForModel() {
  uint64_t cap = kUnset;
  if (InProbeBw() && mode_ != Mode::ProbeBwCruise) cap = inflight_hi_;
  else if (mode_ == Mode::ProbeRtt || mode_ == Mode::ProbeBwCruise) cap = InflightWithHeadroom();
  cap = std::min(cap, inflight_lo_);
  cap = std::max<uint64_t>(cap, uint64_t(bbr_detail::kMinPipeSegments) * mss_);
  cwnd_ = std::min(cwnd_, cap);
}

void Bbr::SetCwnd(const RateSample& rs) {
  const uint64_t target = Bdp(cwnd_gain_) + 3ull * mss_;  // room for segments held by delayed ACKs
  if (conservation_) {
    cwnd_ = std::max<uint64_t>(cwnd_, uint64_t(rs.in_flight) + rs.acked);
  } else if (filled_pipe_) {
    // Grows by the acknowledged bytes but drops to the target at once: with 1,000 byte segments
    // and a 100,000 byte Bdp result, a window of 120,000 becomes 103,000.
    cwnd_ = std::min(cwnd_ + rs.acked, target);
  } else if (cwnd_ < target || rs.delivered < uint64_t(bbr_detail::kInitialSegments) * mss_) {
    cwnd_ += rs.acked;
  }
  cwnd_ = std::max<uint64_t>(cwnd_, uint64_t(bbr_detail::kMinPipeSegments) * mss_);
  if (mode_ == Mode::ProbeRtt) {
    const uint64_t probe = v3_ ? std::max<uint64_t>(Bdp(bbr_detail::kProbeRttCwndGain), uint64_t(bbr_detail::kMinPipeSegments) * mss_)
                               : uint64_t(bbr_detail::kMinPipeSegments) * mss_;
    cwnd_ = std::min(cwnd_, probe);
  }
  if (v3_) BoundCwndForModel();
}

void Bbr::OnRateSample(const RateSample& rs) {
  // First, since the steps below read round_start_ and round_count_.
  UpdateRound(rs);
  // Recovery: packet conservation for the first round, then the saved window returns when
  // the recovery ends.
  if (loss_pending_ && rs.in_recovery && !in_recovery_) {
    SaveCwnd();
    in_recovery_ = true;
    conservation_ = true;
    conservation_end_ = rs.delivered;
    cwnd_ = std::max<uint64_t>(uint64_t(rs.in_flight) + std::max<uint32_t>(rs.acked, mss_), uint64_t(bbr_detail::kMinPipeSegments) * mss_);
  }
  loss_pending_ = false;
  if (conservation_ && round_start_ && rs.prior_delivered >= conservation_end_) conservation_ = false;
  if (in_recovery_ && !rs.in_recovery) {
    in_recovery_ = false;
    conservation_ = false;
    RestoreCwnd();
  }
  // A time-out in round 7 gets its window back in round 9, after one complete round has passed.
  if (timeout_restore_ && round_count_ > timeout_round_ + 1) {
    timeout_restore_ = false;
    RestoreCwnd();
  }
  UpdateBw(rs);
  if (v3_) UpdateCongestionSignals(rs);
  CheckFullBw(rs);
  CheckDrain(rs);
  if (v3_) UpdateProbeBwPhase(rs);
  else UpdateCycle(rs);
  UpdateMinRtt(rs);
  CheckProbeRtt(rs);
  SetPacingRate(pacing_gain_);
  SetCwnd(rs);
}

CongestionControlPtr NewBbr(uint32_t mss, bool v3) { return std::make_unique<Bbr>(mss, v3); }

}  // namespace engine::listener::tun::ipstack

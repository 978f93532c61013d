#pragma once
// BBR congestion control of the user-space TCP: a model of the path (the bottleneck's
// delivery rate, the windowed maximum of the rate samples, and the round-trip floor) from
// which the pacing rate and the window follow. Two generations share the model:
// - the first as published (Cardwell et al., 2016): Startup at 2/ln 2, Drain, ProbeBW cycling
//   its pacing gain over eight phases [1.25, 0.75, 1 ...], ProbeRTT every 10 s for 200 ms
//   and a round at 4 segments;
// - BBRv3 as the IETF CCWG draft gives it: Startup at 2.77 (window gain 2) ending on a rate
//   plateau or on persistent loss, Drain, ProbeBW as DOWN / CRUISE / REFILL / UP with a
//   loss-bounded upper window `inflight_hi` (2 % loss in a round bounds it at the in-flight
//   of the lossy round, at least 0.7 of the model's window) and lower bounds after loss,
//   ProbeRTT every 5 s for 200 ms at half the estimated path window.
// Loss recovery is packet conservation for a round, then the saved window comes back.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "core/engine/listener/tun/ipstack/congestion.h"

namespace engine::listener::tun::ipstack {

class Bbr final : public CongestionControl {
 public:
  enum class Mode { Startup, Drain, ProbeBw, ProbeBwDown, ProbeBwCruise, ProbeBwRefill, ProbeBwUp, ProbeRtt };
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr uint64_t kUnset = std::numeric_limits<uint64_t>::max();

  Bbr(uint32_t mss, bool v3, uint32_t seed = 1);

  uint32_t Window() const override { return uint32_t(std::min<uint64_t>(cwnd_, kMaxWindow)); }
  uint64_t PacingRate() const override { return pacing_rate_; }
  void OnAck(uint32_t, TimePoint, std::chrono::microseconds rtt) override;
  void OnLoss(TimePoint now) override;
  void OnTimeout() override;
  void OnRateSample(const RateSample& rs) override;
  std::string_view Name() const override { return v3_ ? "bbr3" : "bbr"; }

  // The model, for tests and figures.
  Mode GetMode() const { return mode_; }
  uint64_t MaxBw() const;  // bytes per second
  std::chrono::microseconds MinRtt() const { return min_rtt_; }
  double PacingGain() const { return pacing_gain_; }
  double CwndGain() const { return cwnd_gain_; }
  bool FilledPipe() const { return filled_pipe_; }
  uint64_t InflightHi() const { return inflight_hi_; }
  uint64_t InflightLo() const { return inflight_lo_; }
  uint64_t RoundCount() const { return round_count_; }
  // The path's window at `gain` (bytes): gain times rate times round-trip floor.
  uint64_t Bdp(double gain) const;

 private:
  static constexpr uint64_t kMaxWindow = 64u << 20;
  bool InProbeBw() const { return mode_ >= Mode::ProbeBw && mode_ <= Mode::ProbeBwUp; }
  void UpdateRound(const RateSample& rs);
  void UpdateBw(const RateSample& rs);
  void CheckFullBw(const RateSample& rs);
  void CheckDrain(const RateSample& rs);
  void UpdateMinRtt(const RateSample& rs);
  void CheckProbeRtt(const RateSample& rs);
  void EnterStartup();
  void EnterProbeBw(const RateSample& rs);
  void ExitProbeRtt(const RateSample& rs);
  void SetPacingRate(double gain);
  void SetCwnd(const RateSample& rs);
  void SaveCwnd();
  void RestoreCwnd() { cwnd_ = std::max(cwnd_, prior_cwnd_); }
  // First generation.
  void UpdateCycle(const RateSample& rs);
  // BBRv3.
  void StartRound(const RateSample& rs) { next_round_delivered_ = rs.delivered; }
  void StartDown(const RateSample& rs);
  void StartCruise();
  void StartRefill(const RateSample& rs);
  void StartUp(const RateSample& rs);
  void UpdateProbeBwPhase(const RateSample& rs);
  void AdaptUpperBounds(const RateSample& rs);
  bool CheckInflightTooHigh(const RateSample& rs);
  bool IsInflightTooHigh(const RateSample& rs) const;
  void HandleInflightTooHigh(const RateSample& rs);
  void RaiseInflightHiSlope();
  void ProbeInflightHiUpward(const RateSample& rs);
  bool CheckTimeToProbe(const RateSample& rs);
  bool CheckTimeToCruise(const RateSample& rs) const;
  bool CheckTimeToGoDown(const RateSample& rs);
  void PickProbeWait();
  void UpdateCongestionSignals(const RateSample& rs);
  void AdvanceMaxBwFilter();
  uint64_t InflightWithHeadroom() const;
  uint64_t TargetInflight() const;
  void BoundCwndForModel();

  const uint32_t mss_;
  const bool v3_;
  std::minstd_rand rng_;
  Mode mode_ = Mode::Startup;
  uint64_t cwnd_;
  uint64_t prior_cwnd_ = 0;
  uint64_t pacing_rate_ = 0;
  double pacing_gain_ = 0;
  double cwnd_gain_ = 0;
  std::chrono::microseconds srtt_{0};

  // Rounds: a round ends when a segment sent after its start is acknowledged.
  uint64_t next_round_delivered_ = 0;
  uint64_t round_count_ = 0;
  bool round_start_ = false;
  // The rate filter. First generation: the maxima of the last 10 rounds, one slot a round.
  // BBRv3: the maxima of the current and the previous ProbeBW cycle.
  uint64_t bw_slots_[10] = {};
  uint64_t bw_slot_round_[10] = {};
  uint64_t bw_cycle_[2] = {};
  uint64_t cycle_count_ = 0;
  // The round-trip floor (10 s window) and, BBRv3, the ProbeRTT window's floor (5 s).
  std::chrono::microseconds min_rtt_{std::chrono::microseconds::max()};
  TimePoint min_rtt_stamp_{};
  std::chrono::microseconds probe_rtt_min_delay_{std::chrono::microseconds::max()};
  TimePoint probe_rtt_min_stamp_{};
  bool have_stamp_ = false;
  bool rtt_expired_ = false;
  // Start-up's plateau detection.
  uint64_t full_bw_ = 0;
  int full_bw_count_ = 0;
  bool full_bw_now_ = false;
  bool filled_pipe_ = false;
  // ProbeRTT.
  TimePoint probe_rtt_done_{};
  bool probe_rtt_done_set_ = false;
  bool probe_rtt_round_done_ = false;
  // Recovery.
  bool loss_pending_ = false;
  bool in_recovery_ = false;
  bool conservation_ = false;
  uint64_t conservation_end_ = 0;
  bool timeout_restore_ = false;
  uint64_t timeout_round_ = 0;
  // First generation's gain cycle.
  int cycle_index_ = 0;
  TimePoint cycle_stamp_{};
  // BBRv3's bounds and probing state.
  uint64_t inflight_hi_ = kUnset;
  uint64_t inflight_lo_ = kUnset;
  uint64_t bw_lo_ = kUnset;
  uint64_t bw_latest_ = 0;
  uint64_t inflight_latest_ = 0;
  bool loss_in_round_ = false;
  int loss_events_in_round_ = 0;
  uint64_t loss_round_delivered_ = 0;
  bool loss_round_start_ = false;
  enum class AckPhase { Init, ProbeStarting, ProbeFeedback, ProbeStopping, Refilling } ack_phase_ = AckPhase::Init;
  uint64_t bw_probe_up_cnt_ = kUnset;
  uint64_t bw_probe_up_acks_ = 0;
  int bw_probe_up_rounds_ = 0;
  int bw_probe_samples_ = 0;
  uint64_t rounds_since_probe_ = 0;
  std::chrono::microseconds probe_wait_{0};
};

}  // namespace engine::listener::tun::ipstack

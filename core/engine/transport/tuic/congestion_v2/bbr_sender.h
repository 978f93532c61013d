#pragma once
// bbrSender: the BBR sender with profiles ("bbr", "bbr_halden_v2"). Startup, drain,
// bandwidth probing and RTT probing, with loss recovery beside them once startup has found
// the bottleneck, all worked out once per ACK frame in OnCongestionEventEx. The bandwidth is
// the windowed maximum of the sampler's delivery rates; windows are min RTT × bandwidth in
// bytes times a gain. A profile ("standard", "conservative", "aggressive") tunes the gains
// and the optional mechanisms.
//
// Every profile drains to the target: a draining phase of the gain cycle lasts until the
// bytes in flight are down to one bandwidth-delay product. The windowed maximum of delivery
// rates that scatter (ACKs that come late on a loaded machine) sits a little above the
// bottleneck, so pacing at gain 1 builds a queue that a draining phase of one minimum RTT
// only ever takes back its own probing from; without this the queue grew until the window
// (twice the product) held it, near twice the path's RTT.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/engine/transport/tuic/congestion/pacer.h"
#include "core/engine/transport/tuic/congestion_v2/bandwidth_sampler.h"

namespace engine::transport::tuic::congestion_v2 {

// The second-generation senders' pacer: a 4 ms burst, the budget saturating at the infinite
// byte count, an exact integer wait.
using Pacer = congestion::pacer;
using Profile = std::string_view;

struct CompareBandwidth {
  int operator()(Bandwidth a, Bandwidth b) const { return a < b ? -1 : a > b ? 1 : 0; }
};

class bbrSender final : public component::quic::CongestionControlEx {
 public:
  enum bbrMode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
  enum bbrRecoveryState { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };
  // An integer below 10000, for the first probing phase.
  using RandomFunc = std::function<uint64_t()>;

  bbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
            ByteCount max_congestion_window, Profile profile, RandomFunc random = nullptr);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(uint64_t, ByteCount, ByteCount) override {}
  void OnPacketAcked(uint64_t, ByteCount, ByteCount, MonoTime) override {}
  void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, uint64_t packet_number, ByteCount bytes,
                    bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const component::quic::RTTStatsProvider* provider) override { rttStats = provider; }
  MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                           std::span<const component::quic::AckedPacketInfo> acked,
                           std::span<const component::quic::LostPacketInfo> lost) override;

  Bandwidth BandwidthEstimate() const { return maxBandwidth.GetBest(); }
  // Bits per second; before the first rate the high gain times the initial window per RTT.
  Bandwidth PacingRate() const;
  // The pacer's rate in bytes per second, at least 65536.
  uint64_t PacerBandwidth() const;
  ByteCount TargetCongestionWindow(double gain) const;

  // For tests and figures.
  bbrMode Mode() const { return mode; }
  bbrRecoveryState RecoveryState() const { return recoveryState; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth; }
  ByteCount RawCongestionWindow() const { return congestionWindow; }
  ByteCount RecoveryWindow() const { return recoveryWindow; }
  ByteCount MinCongestionWindow() const { return minCongestionWindow; }
  ByteCount MaxCongestionWindow() const { return maxCongestionWindow; }
  ByteCount InitialCongestionWindow() const { return initialCongestionWindow; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize; }
  ByteCount BytesInFlight() const { return bytesInFlight; }
  RoundTripCount RoundTrips() const { return roundTripCount; }
  double PacingGain() const { return pacingGain; }
  double CongestionWindowGain() const { return congestionWindowGain; }
  double HighGain() const { return highGain; }
  double HighCwndGain() const { return highCwndGain; }
  double DrainGain() const { return drainGain; }
  double ProbeBandwidthWindowGain() const { return congestionWindowGainConstant; }
  int64_t NumStartupRtts() const { return numStartupRtts; }
  bool DrainToTarget() const { return drainToTarget; }
  bool DetectOvershooting() const { return detectOvershooting; }
  ByteCount BytesLostMultiplier() const { return bytesLostMultiplierWhileDetectingOvershooting; }
  bool AckAggregationDuringStartup() const { return enableAckAggregationDuringStartup; }
  bool ExpireAckAggregationInStartup() const { return expireAckAggregationInStartup; }
  int CycleOffset() const { return cycleCurrentOffset; }
  MonoDuration MinRtt() const;
  const bandwidthSampler& Sampler() const { return sampler; }
  const Pacer& GetPacer() const { return pacer_; }

 private:
  void applyProfile(Profile profile);
  bool InRecoveryNow() const { return recoveryState != NOT_IN_RECOVERY; }
  void UpdateRecoveryState(int64_t last_acked_packet, bool has_losses, bool is_round_start);
  bool MaybeUpdateMinRtt(MonoTime now, MonoDuration sample_min_rtt);
  void UpdateGainCyclePhase(MonoTime now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state);
  bool ShouldExitStartupDueToLoss(const SendTimeState& last_packet_send_state) const;
  void MaybeExitStartupOrDrain(MonoTime now);
  void MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired);
  void EnterStartupMode();
  void EnterProbeBandwidthMode(MonoTime now);
  void CalculatePacingRate(ByteCount bytes_lost);
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);
  Bandwidth RateOverMinRtt(ByteCount bytes) const;

  const component::quic::RTTStatsProvider* rttStats = nullptr;
  bbrMode mode = STARTUP;
  bandwidthSampler sampler{10};
  RoundTripCount roundTripCount = 0;
  int64_t lastSentPacket = -1;
  int64_t currentRoundTripEnd = -1;
  int64_t numLossEventsInRound = 0;
  ByteCount bytesLostInRound = 0;
  WindowedFilter<Bandwidth, CompareBandwidth> maxBandwidth{10};
  MonoDuration minRtt = 0;
  MonoTime minRttTimestamp = 0;
  ByteCount congestionWindow;
  ByteCount initialCongestionWindow;
  ByteCount maxCongestionWindow;
  ByteCount minCongestionWindow;
  double highGain = 2.885;
  double highCwndGain = 2.0;
  double drainGain = 1.0 / 2.885;
  Bandwidth pacingRate = 0;
  double pacingGain = 1;
  double congestionWindowGain = 1;
  double congestionWindowGainConstant = 2.0;
  int64_t numStartupRtts = 3;
  int cycleCurrentOffset = 0;
  MonoTime lastCycleStart = 0;
  bool isAtFullBandwidth = false;
  int64_t roundsWithoutBandwidthGain = 0;
  Bandwidth bandwidthAtLastRound = 0;
  bool exitingQuiescence = false;
  MonoTime exitProbeRttAt = 0;
  bool probeRttRoundPassed = false;
  bool lastSampleIsAppLimited = false;
  bool hasNoAppLimitedSample = false;
  bbrRecoveryState recoveryState = NOT_IN_RECOVERY;
  int64_t endRecoveryAt = -1;
  ByteCount recoveryWindow;
  bool enableAckAggregationDuringStartup = false;
  bool expireAckAggregationInStartup = false;
  bool drainToTarget = true;
  bool detectOvershooting = false;
  ByteCount bytesLostWhileDetectingOvershooting = 0;
  ByteCount bytesLostMultiplierWhileDetectingOvershooting = 2;
  ByteCount cwndToCalculateMinPacingRate;
  ByteCount maxDatagramSize;
  ByteCount bytesInFlight = 0;
  RandomFunc random_;
  // Last: its rate function reads the fields above.
  Pacer pacer_;
};

std::unique_ptr<bbrSender> newBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window, Profile profile);

}  // namespace engine::transport::tuic::congestion_v2

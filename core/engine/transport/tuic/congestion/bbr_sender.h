/*
 * Turns ACK and loss reports into a pacing rate and a congestion window. Sends are recorded one by
 * one; OnCongestionEventEx then hands acknowledged and lost packets to the sampler, whose rates
 * enter a filter that remembers the best of recent rounds. That estimate, scaled by the current
 * gains, sets the pacer's rate and the target window. CanSend answers for the window and
 * HasPacingBudget for the pacer, independently of each other.
 */
#pragma once
// bbrSender: the first-generation BBR sender ("bbr_halden_v1"): startup, drain,
// bandwidth probing and RTT probing, with loss recovery beside them, all worked out once per
// ACK frame in OnCongestionEventEx. Its bandwidth estimate is the windowed maximum of the
// sampler's delivery rates; it paces at the current gain times that estimate. Units are
// sound throughout: a target window is min RTT × bandwidth / (8 × 10^9) × gain
// bytes, the initial window is bytes, and products saturate.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "core/engine/transport/tuic/congestion/pacer.h"

namespace engine::transport::tuic::congestion {

// Kathleen Nichols' windowed maximum over three estimates; windows in round trips.
template <class T>
class WindowedFilter {
 public:
  explicit WindowedFilter(int64_t window_length) : windowLength(window_length) {}
  void Update(T sample, int64_t time);
  T GetBest() const { return estimates[0].sample; }
  T GetSecondBest() const { return estimates[1].sample; }
  T GetThirdBest() const { return estimates[2].sample; }

 private:
  struct Sample {
    T sample{};
    int64_t time = 0;
  };
  int64_t windowLength;
  Sample estimates[3];
};

// Keeps samples never rising and times never falling from slot 0 to slot 2, so a younger fallback
// is ready when the best ages out. Callers must pass times that do not decrease.
template <class T>
void WindowedFilter<T>::Update(T sample, int64_t time) {
  // Time 0 in the first slot marks an empty filter, so useful times start at 1. When even the
  // newest estimate is too old, all restart: with window 10, a 9 at time 1 followed by a 4 at time
  // 20 leaves 4, 4, 4.
  if (estimates[0].time == 0 || sample >= estimates[0].sample || time - estimates[2].time > windowLength) {
    estimates[0] = estimates[1] = estimates[2] = {sample, time};
    return;
  }
  if (sample >= estimates[1].sample) {
    estimates[1] = estimates[2] = {sample, time};
  } else if (sample >= estimates[2].sample) {
    estimates[2] = {sample, time};
  }
  // With window 10 and 9, 5, 3 held from times 1, 4 and 10, a 1 at time 12 finds the 9 aged 11 and
  // leaves 5, 3, 1. A second shift is enough, because the first check ruled out a stale third
  // estimate.
  if (time - estimates[0].time > windowLength) {
    estimates[0] = estimates[1];
    estimates[1] = estimates[2];
    estimates[2] = {sample, time};
    if (time - estimates[0].time > windowLength) {
      estimates[0] = estimates[1];
      estimates[1] = estimates[2];
    }
    return;
  }
  // Equal samples mean the second offers no fallback of its own, so a newer, smaller one takes its
  // place. Integer division makes a quarter of 10 equal 2, so an age of 3 qualifies.
  if (estimates[1].sample == estimates[0].sample && time - estimates[1].time > windowLength / 4) {
    estimates[1] = estimates[2] = {sample, time};
    return;
  }
  if (estimates[2].sample == estimates[1].sample && time - estimates[2].time > windowLength / 2) {
    estimates[2] = {sample, time};
  }
}

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0, totalBytesAcked = 0, totalBytesLost = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  MonoDuration rtt = INT64_MAX;
  SendTimeState stateAtSend;
};

struct ConnectionStateOnSentPacket {
  bool present = false;
  uint64_t packetNumber = 0;
  MonoTime sendTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  MonoTime lastAckedPacketSentTime = 0, lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

// The delivery-rate sampler: one state per packet in flight, dropped on ACK or loss. States
// sit in a ring by packet number, so a packet costs no allocation once the ring has grown.
class BandwidthSampler {
 public:
  void OnPacketSent(MonoTime sent_time, uint64_t packet_number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool retransmittable);
  BandwidthSample OnPacketAcked(MonoTime ack_time, uint64_t packet_number);
  void OnPacketLost(uint64_t packet_number);
  // The phase is bounded by a packet number, not a time: it reaches to the last packet sent, and
  // another call moves that end forward.
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSendPacket;
  }
  bool IsAppLimited() const { return isAppLimited; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked; }
  ByteCount TotalBytesLost() const { return totalBytesLost; }
  size_t StatesInFlight() const { return live_; }

 private:
  ConnectionStateOnSentPacket* Find(uint64_t pn);
  void Drop(ConnectionStateOnSentPacket* s);

  ByteCount totalBytesSent = 0, totalBytesAcked = 0, totalBytesLost = 0, totalBytesSentAtLastAckedPacket = 0;
  MonoTime lastAckedPacketSentTime = 0, lastAckedPacketAckTime = 0;
  uint64_t lastSendPacket = 0;
  bool isAppLimited = false;
  uint64_t endOfAppLimitedPhase = 0;
  std::deque<ConnectionStateOnSentPacket> connectionStats;
  uint64_t first_pn_ = 0;  // the packet number of connectionStats.front()
  size_t live_ = 0;
};

class bbrSender final : public component::quic::CongestionControlEx {
 public:
  enum Mode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
  enum RecoveryState { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };
  // A random 64-bit number, for the first probing phase.
  using RandomFunc = std::function<uint64_t()>;

  bbrSender(ByteCount max_datagram_size, ByteCount initial_congestion_window, ByteCount initial_recovery_window,
            RandomFunc random = nullptr);

  // Also stores the figure, as TimeUntilSend does. The last datagram may overshoot the window: at
  // a window of 40960, 40959 bytes in flight still allow a send.
  bool CanSend(ByteCount bytes_in_flight) override {
    bytesInFlight = bytes_in_flight;
    return bytes_in_flight < GetCongestionWindow();
  }
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  // Stays false even in CONSERVATION or GROWTH; code in this class must ask InRecoveryNow instead.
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
  MonoTime TimeUntilSend(ByteCount bytes_in_flight) override {
    bytesInFlight = bytes_in_flight;
    return pacer_.TimeUntilSend();
  }
  // An event with losses but no ACKs leaves the round count and recovery state alone. The lost
  // packets still leave the sampler, and the window is still computed, with nothing acknowledged
  // to make it grow.
  void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                           std::span<const component::quic::AckedPacketInfo> acked,
                           std::span<const component::quic::LostPacketInfo> lost) override;

  Bandwidth BandwidthEstimate() const;
  // The gain times the estimate; the high gain times one window per RTT before any sample.
  Bandwidth PacingRate() const;
  // For tests and figures.
  Mode GetMode() const { return mode; }
  RecoveryState GetRecoveryState() const { return recoveryState; }
  ByteCount RawCongestionWindow() const { return congestionWindow; }
  ByteCount RecoveryWindow() const { return recoveryWindow; }
  int64_t RoundTripCount() const { return roundTripCount; }
  double PacingGain() const { return pacingGain; }
  int CycleOffset() const { return cycleCurrentOffset; }
  const BandwidthSampler& Sampler() const { return sampler; }
  const pacer& Pacer() const { return pacer_; }
  // At 8012800 bits per second and a min RTT of 50 ms, gain 1 gives 50080 bytes. Gain 0.5 would
  // give 25040, which an initial window of 40960 raises to 40960.
  ByteCount TargetCongestionWindow(double gain) const;

 private:
  bool InRecoveryNow() const { return recoveryState != NOT_IN_RECOVERY; }
  MonoDuration MinRttOrDefault() const;
  bool UpdateBandwidthAndMinRtt(MonoTime now, std::span<const component::quic::AckedPacketInfo> acked);
  void UpdateRecoveryState(bool has_losses, bool is_round_start);
  ByteCount UpdateAckAggregationBytes(MonoTime ack_time, ByteCount newly_acked);
  void UpdateGainCyclePhase(MonoTime now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(MonoTime now);
  void MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired);
  // The random number, without its top bit, is taken modulo 7, and results above 0 move up by one.
  // So 9 gives 2, then offset 3. Offset 1 is never chosen, which keeps probing from starting at
  // the 0.75 gain.
  void EnterProbeBandwidthMode(MonoTime now);
  void EnterStartupMode();
  void CalculateCongestionWindow(ByteCount acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount acked, ByteCount lost);
  // Wins over the initial window: with datagrams of 1 byte, a window that began at 40960 is 10000
  // after the first ACK.
  ByteCount MaxCongestionWindow() const { return maxDatagramSize * 10000; }

  Mode mode = STARTUP;
  const component::quic::RTTStatsProvider* rttStats = nullptr;
  ByteCount bytesInFlight = 0;
  BandwidthSampler sampler;
  int64_t roundTripCount = 0;
  uint64_t lastSendPacket = 0;
  uint64_t currentRoundTripEnd = 0;
  WindowedFilter<Bandwidth> maxBandwidth{10};
  WindowedFilter<ByteCount> maxAckHeight{10};
  MonoTime aggregationEpochStartTime = 0;
  ByteCount aggregationEpochBytes = 0;
  MonoDuration minRtt = 0;
  MonoTime minRttTimestamp = 0;
  ByteCount congestionWindow;
  ByteCount initialCongestionWindow;
  // The drain gain is the inverse of the startup gain, so the two cancel out; change them
  // together.
  double highGain = 2.77, highCwndGain = 2.77, drainGain = 1.0 / 2.77;
  double pacingGain = 1, congestionWindowGain = 1;
  double congestionWindowGainConst = 2.0;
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
  RecoveryState recoveryState = NOT_IN_RECOVERY;
  uint64_t endRecoveryAt = 0;
  ByteCount recoveryWindow;
  ByteCount maxDatagramSize;
  RandomFunc random_;
  // Members are built in declaration order, so as the last one the pacer may read the fields above
  // while it is being made.
  pacer pacer_;
};

std::unique_ptr<bbrSender> NewBBRSender(ByteCount max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount initial_recovery_window);

}  // namespace engine::transport::tuic::congestion

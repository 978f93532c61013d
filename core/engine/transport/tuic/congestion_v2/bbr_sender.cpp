/*
 * Runs a BBR congestion controller that turns ACK and loss events into a pacing rate, a congestion
 * window and a recovery window. Sends feed the pacer and the bandwidth sampler. A congestion event
 * first updates the round count, recovery state, bandwidth and min RTT, then the mode, and last
 * the rate and the windows; the order matters because the last steps read the gains the mode step
 * sets. Startup leads through drain to bandwidth probing, and an expired min RTT leads into
 * probe-RTT, which returns to startup or bandwidth probing. Rates are bits per second, except the
 * pacer's bytes per second.
 */
#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"

#include <algorithm>
#include <random>

#include "core/engine/log/log.h"

namespace engine::transport::tuic::congestion_v2 {

using congestion::kBitsPerByteSecond;
using congestion::kInfiniteBandwidth;
using congestion::kMaxByteCount;
using congestion::kMillisecond;
using congestion::kSecond;
using congestion::MulDivSat;
using congestion::ToBytesSat;
using congestion::WindowBandwidth;

namespace {
// One phase probes at 25% above the estimate, the next drains what that queued and six cruise. The
// gains add up to 8 over 8 phases, so the average pace equals the estimate.
constexpr double kPacingGain[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// Must match the number of entries in kPacingGain, as offsets wrap at it.
constexpr int kGainCycleLength = 8;
constexpr double kStartupGrowthTarget = 1.25;
constexpr MonoDuration kMinRttExpiry = 10 * kSecond;
constexpr MonoDuration kProbeRttTime = 200 * kMillisecond;
constexpr MonoDuration kDefaultMinRtt = 100 * kMillisecond;
// Bytes in flight below the probe-RTT window plus this start the probe-RTT timer.
constexpr ByteCount kProbeRttEntryMargin = 1452;
constexpr int64_t kStartupLossEvents = 8;
constexpr double kStartupLossFraction = 0.02;
constexpr uint64_t kMinPacerBandwidth = 65536;  // bytes per second
constexpr ByteCount kPacerMaxDatagramSize = 1280;
constexpr MonoDuration kPacerBurst = 4 * kMillisecond;

// The limit is tested as a double before the cast, because converting an out-of-range double to an
// integer is undefined.
Bandwidth GainRate(Bandwidth b, double gain) {
  double v = double(b) * gain;
  return v >= double(kInfiniteBandwidth) ? kInfiniteBandwidth : Bandwidth(v);
}

ByteCount GainBytes(ByteCount bytes, double gain) {
  double v = double(bytes) * gain;
  return v >= double(kMaxByteCount) ? kMaxByteCount : ByteCount(v);
}
}  // namespace

// The pacer's callback captures this, so it is bound to the address the sender is constructed at.
// The profile has to be applied before startup is entered, since EnterStartupMode copies the gains
// the profile sets.
bbrSender::bbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount max_congestion_window, Profile profile, RandomFunc random)
    : congestionWindow(initial_congestion_window),
      initialCongestionWindow(initial_congestion_window),
      maxCongestionWindow(max_congestion_window),
      minCongestionWindow(4 * initial_max_datagram_size),
      recoveryWindow(max_congestion_window),
      cwndToCalculateMinPacingRate(initial_congestion_window),
      maxDatagramSize(initial_max_datagram_size),
      random_(std::move(random)),
      pacer_([this] { return PacerBandwidth(); }, kPacerMaxDatagramSize, kPacerBurst) {
  if (!random_) {
    random_ = [gen = std::mt19937_64(std::random_device{}())]() mutable { return gen() % 10000; };
  }
  applyProfile(profile);
  EnterStartupMode();
}

std::unique_ptr<bbrSender> newBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window, Profile profile) {
  return std::make_unique<bbrSender>(initial_max_datagram_size, initial_congestion_window, max_congestion_window,
                                     profile);
}

// Profiles overwrite the default gains and switches. The drain gain is then derived as the inverse
// of the startup gain, for example 1 / 2.25 = 0.44 for the conservative profile, so it must be
// computed after highGain is final.
void bbrSender::applyProfile(Profile profile) {
  if (profile == "aggressive") {
    highGain = 3.0;
    highCwndGain = 2.25;
    congestionWindowGainConstant = 2.5;
    numStartupRtts = 4;
    enableAckAggregationDuringStartup = true;
    expireAckAggregationInStartup = true;
  } else if (profile == "conservative") {
    highGain = 2.25;
    highCwndGain = 1.75;
    congestionWindowGainConstant = 1.75;
    numStartupRtts = 2;
    drainToTarget = true;
    detectOvershooting = true;
    bytesLostMultiplierWhileDetectingOvershooting = 1;
    sampler.EnableOverestimateAvoidance();
    sampler.SetReduceExtraAckedOnBandwidthIncrease(true);
  }
  // Any other name, the empty one too, keeps the standard values of the fields.
  drainGain = 1.0 / highGain;
}

// Prefers the minimum from the sampler's own samples, then the connection's statistics, then a
// default. Zero means unknown in both sources and is not returned, which keeps rates over this RTT
// finite.
MonoDuration bbrSender::MinRtt() const {
  if (minRtt != 0) return minRtt;
  if (rttStats != nullptr && rttStats->MinRTT() != 0) return rttStats->MinRTT();
  return kDefaultMinRtt;
}

// bytes per min RTT in bits per second.
Bandwidth bbrSender::RateOverMinRtt(ByteCount bytes) const { return WindowBandwidth(bytes, MinRtt()); }

// Before a rate has been computed, an initial window of 40000 bytes over the default 100 ms gives
// 3.2 Mbit/s, and a startup gain of 3 makes that 9.6 Mbit/s.
Bandwidth bbrSender::PacingRate() const {
  if (pacingRate != 0) return pacingRate;
  return GainRate(RateOverMinRtt(initialCongestionWindow), highGain);
}

// Converts bits to bytes per second. The floor keeps the pacer releasing packets when the estimate
// is tiny.
uint64_t bbrSender::PacerBandwidth() const {
  double bytes_per_second = double(PacingRate()) * 0.125;
  uint64_t b = bytes_per_second >= double(kInfiniteBandwidth) ? kInfiniteBandwidth : uint64_t(bytes_per_second);
  return std::max(b, kMinPacerBandwidth);
}

// The bandwidth-delay product times the gain: 16 Mbit/s over 50 ms is 100000 bytes, and a gain of
// 2 makes it 200000. With no bandwidth estimate the product is 0 and the initial window stands in.
// The result is at least the minimum window.
ByteCount bbrSender::TargetCongestionWindow(double gain) const {
  ByteCount bdp = ToBytesSat(MulDivSat(uint64_t(MinRtt()), BandwidthEstimate(), kBitsPerByteSecond));
  ByteCount target = GainBytes(bdp, gain);
  if (target == 0) target = GainBytes(initialCongestionWindow, gain);
  return std::max(target, minCongestionWindow);
}

// Probe-RTT takes precedence over recovery. The stored congestionWindow is left alone during it,
// so the former window is back as soon as the mode ends.
ByteCount bbrSender::GetCongestionWindow() {
  if (mode == PROBE_RTT) return minCongestionWindow;
  if (InRecoveryNow()) return std::min(congestionWindow, recoveryWindow);
  return congestionWindow;
}

void bbrSender::OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, uint64_t packet_number, ByteCount bytes,
                             bool retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  lastSentPacket = int64_t(packet_number);
  bytesInFlight = bytes_in_flight;
  // bytes_in_flight does not include this packet, so 0 means the connection was idle. The flag
  // keeps the next congestion event from entering probe-RTT.
  if (bytes_in_flight == 0) exitingQuiescence = true;
  sampler.OnPacketSent(sent_time, int64_t(packet_number), bytes, bytes_in_flight, retransmittable);
}

void bbrSender::OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                    std::span<const component::quic::AckedPacketInfo> acked,
                                    std::span<const component::quic::LostPacketInfo> lost) {
  // Taken before the sampler runs, so that the differences further down are the bytes of this
  // event alone.
  const ByteCount total_acked_before = sampler.TotalBytesAcked();
  const ByteCount total_lost_before = sampler.TotalBytesLost();
  bool is_round_start = false, min_rtt_expired = false;
  const bool has_losses = !lost.empty();

  // Sending below one BDP says nothing about the bottleneck: the samples until then are
  // application-limited.
  if (prior_in_flight < TargetCongestionWindow(1)) sampler.OnAppLimited();

  ByteCount event_acked = 0, event_lost = 0;
  for (const auto& a : acked) event_acked += a.BytesAcked;
  for (const auto& l : lost) event_lost += l.BytesLost;
  bytesInFlight = std::max<ByteCount>(prior_in_flight - event_acked - event_lost, 0);

  if (!acked.empty()) {
    const int64_t last_acked = int64_t(acked.back().PacketNumber);
    // A round ends when a packet sent after the round began is acknowledged. With the end at 20,
    // an ACK of 21 starts a new round whose end is the last packet sent so far. This relies on the
    // last entry of acked having the highest number.
    if (currentRoundTripEnd == -1 || currentRoundTripEnd < last_acked) {
      roundTripCount++;
      currentRoundTripEnd = lastSentPacket;
      is_round_start = true;
    }
    // Losses in startup are the bottleneck's queue filling, not a reason to hold back.
    if (isAtFullBandwidth) UpdateRecoveryState(last_acked, has_losses, is_round_start);
  }

  congestionEventSample sample =
      sampler.OnCongestionEvent(event_time, acked, lost, maxBandwidth.GetBest(), roundTripCount);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited = sample.lastPacketSendState.isAppLimited;
    if (!lastSampleIsAppLimited) hasNoAppLimitedSample = true;
  }
  if (total_acked_before != sampler.TotalBytesAcked()) {
    // An application-limited rate only counts when it beats the estimate.
    if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth.GetBest()) {
      maxBandwidth.Update(sample.sampleMaxBandwidth, int64_t(roundTripCount));
    }
  }
  if (sample.sampleRtt != 0) min_rtt_expired = MaybeUpdateMinRtt(event_time, sample.sampleRtt);

  const ByteCount bytes_lost = sampler.TotalBytesLost() - total_lost_before;
  if (has_losses) {
    numLossEventsInRound++;
    bytesLostInRound += bytes_lost;
  }

  if (mode == PROBE_BW) UpdateGainCyclePhase(event_time, prior_in_flight, has_losses);
  // Runs before MaybeExitStartupOrDrain so that a plateau found now ends startup in the same
  // event.
  if (is_round_start && !isAtFullBandwidth) CheckIfFullBandwidthReached(sample.lastPacketSendState);
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  const ByteCount bytes_acked = sampler.TotalBytesAcked() - total_acked_before;
  CalculatePacingRate(bytes_lost);
  CalculateCongestionWindow(bytes_acked, sample.extraAcked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  // The states of packets well below the largest acknowledged one will not be asked for.
  if (!acked.empty()) {
    sampler.RemoveObsoletePackets(int64_t(acked.back().PacketNumber) - 2);
  } else if (has_losses) {
    sampler.RemoveObsoletePackets(int64_t(lost.back().PacketNumber) + 1);
  }
  // Cleared last, because the startup check above still needs the losses of the round that just
  // ended.
  if (is_round_start) {
    numLossEventsInRound = 0;
    bytesLostInRound = 0;
  }
}

void bbrSender::UpdateRecoveryState(int64_t last_acked_packet, bool has_losses, bool is_round_start) {
  // Each further loss moves the end of recovery out to the newest packet sent, so recovery ends
  // with a loss-free event that acknowledges something sent after the last loss.
  if (has_losses) endRecoveryAt = lastSentPacket;
  switch (recoveryState) {
    case NOT_IN_RECOVERY:
      if (has_losses) {
        recoveryState = CONSERVATION;
        // Zero marks the window as unset; CalculateRecoveryWindow fills it in later in the same
        // event.
        recoveryWindow = 0;
        // The round trip of the recovery starts now.
        currentRoundTripEnd = lastSentPacket;
      }
      break;
    case CONSERVATION:
      // Conservation lasts until the next round starts. The fall-through lets recovery also end in
      // that same event.
      if (is_round_start) recoveryState = GROWTH;
      [[fallthrough]];
    case GROWTH:
      if (!has_losses && last_acked_packet > endRecoveryAt) recoveryState = NOT_IN_RECOVERY;
      break;
  }
}

// An expired minimum is replaced by the current sample even if that is larger, and the returned
// flag is what triggers probe-RTT. A sample equal to the minimum does not renew its timestamp.
bool bbrSender::MaybeUpdateMinRtt(MonoTime now, MonoDuration sample_min_rtt) {
  bool expired = minRtt != 0 && minRttTimestamp + kMinRttExpiry < now;
  if (expired || sample_min_rtt < minRtt || minRtt == 0) {
    minRtt = sample_min_rtt;
    minRttTimestamp = now;
  }
  return expired;
}

void bbrSender::UpdateGainCyclePhase(MonoTime now, ByteCount prior_in_flight, bool has_losses) {
  // By default a phase lasts one min RTT; the two conditions below stretch probing or cut draining
  // short.
  bool advance = now - lastCycleStart > MinRtt();
  // Probing lasts until the bytes in flight reach the probing target (or a loss says the
  // path is full); draining ends early once the queue is gone.
  if (pacingGain > 1 && !has_losses && prior_in_flight < TargetCongestionWindow(pacingGain)) advance = false;
  if (pacingGain < 1 && bytesInFlight <= TargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycleCurrentOffset = (cycleCurrentOffset + 1) % kGainCycleLength;
  lastCycleStart = now;
  // The offset has already moved on while the gain stays below 1. If draining is still unfinished
  // when the offset wraps to 0, the entry there is 1.25, not 1, so probing starts anyway.
  if (drainToTarget && pacingGain < 1 && kPacingGain[cycleCurrentOffset] == 1 &&
      bytesInFlight > TargetCongestionWindow(1)) {
    return;  // keep draining until the queue is gone
  }
  pacingGain = kPacingGain[cycleCurrentOffset];
}

// Needs both enough separate loss events and enough bytes: with 100000 bytes in flight, eight
// events and more than 2000 bytes lost in the round.
bool bbrSender::ShouldExitStartupDueToLoss(const SendTimeState& s) const {
  if (numLossEventsInRound < kStartupLossEvents || !s.isValid || s.bytesInFlight <= 0) return false;
  return bytesLostInRound > 0 && double(bytesLostInRound) > kStartupLossFraction * double(s.bytesInFlight);
}

void bbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state) {
  // An application-limited round proves nothing about the path, so it neither counts as a plateau
  // nor resets the count.
  if (lastSampleIsAppLimited) return;
  // From 10 Mbit/s the estimate must reach 12.5. A round at 13 becomes the new base and clears the
  // count; a round at 12 counts as one without growth, and numStartupRtts of those end startup.
  Bandwidth target = GainRate(bandwidthAtLastRound, kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidthAtLastRound = BandwidthEstimate();
    roundsWithoutBandwidthGain = 0;
    // Aggregation heights measured against the lower bandwidth would be too large now.
    if (expireAckAggregationInStartup) sampler.ResetMaxAckHeightTracker(0, roundTripCount);
    return;
  }
  roundsWithoutBandwidthGain++;
  if (roundsWithoutBandwidthGain >= numStartupRtts || ShouldExitStartupDueToLoss(last_packet_send_state)) {
    isAtFullBandwidth = true;
  }
}

void bbrSender::EnterStartupMode() {
  mode = STARTUP;
  pacingGain = highGain;
  congestionWindowGain = highCwndGain;
}

void bbrSender::EnterProbeBandwidthMode(MonoTime now) {
  mode = PROBE_BW;
  congestionWindowGain = congestionWindowGainConstant;
  // Any phase but the draining one (offset 1) may come first.
  int offset = int(random_() % (kGainCycleLength - 1));
  // The draw is 0 to 6; 0 stays and 1 to 6 become 2 to 7.
  if (offset > 0) offset++;
  cycleCurrentOffset = offset;
  lastCycleStart = now;
  pacingGain = kPacingGain[cycleCurrentOffset];
}

void bbrSender::MaybeExitStartupOrDrain(MonoTime now) {
  if (mode == STARTUP && isAtFullBandwidth) {
    mode = DRAIN;
    pacingGain = drainGain;
    congestionWindowGain = highCwndGain;
  }
  // Not an else branch: if the bytes in flight are already within one bandwidth-delay product,
  // startup passes through drain to bandwidth probing in a single event.
  if (mode == DRAIN && bytesInFlight <= TargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

// Probe-RTT first waits for the bytes in flight to fall near the minimum window, then holds for
// kProbeRttTime and until a new round has started, whichever takes longer. An exitProbeRttAt of 0
// means the wait is still on.
void bbrSender::MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exitingQuiescence && mode != PROBE_RTT) {
    mode = PROBE_RTT;
    pacingGain = 1;
    exitProbeRttAt = 0;
  }
  if (mode == PROBE_RTT) {
    // Rates measured with so small a window reflect the window and not the path, so they are
    // marked application-limited.
    sampler.OnAppLimited();
    if (exitProbeRttAt == 0) {
      if (bytesInFlight < minCongestionWindow + kProbeRttEntryMargin) {
        exitProbeRttAt = now + kProbeRttTime;
        probeRttRoundPassed = false;
      }
    } else {
      if (is_round_start) probeRttRoundPassed = true;
      if (now - exitProbeRttAt >= 0 && probeRttRoundPassed) {
        // Without a fresh timestamp the old minimum could expire again at once and lead straight
        // back into probe-RTT.
        minRttTimestamp = now;
        if (!isAtFullBandwidth) {
          EnterStartupMode();
        } else {
          EnterProbeBandwidthMode(now);
        }
      }
    }
  }
  // The idle exemption covers one congestion event.
  exitingQuiescence = false;
}

void bbrSender::CalculatePacingRate(ByteCount bytes_lost) {
  // Without an estimate the target would be 0, so the current rate is left as it is.
  if (BandwidthEstimate() == 0) return;
  Bandwidth target = GainRate(BandwidthEstimate(), pacingGain);
  if (isAtFullBandwidth) {
    pacingRate = target;
    return;
  }
  const MonoDuration provider_min_rtt = rttStats != nullptr ? rttStats->MinRTT() : 0;
  // The first rate is the initial window over the connection's min RTT, with no gain applied.
  if (pacingRate == 0 && provider_min_rtt != 0) {
    pacingRate = WindowBandwidth(initialCongestionWindow, provider_min_rtt);
    return;
  }
  if (detectOvershooting) {
    bytesLostWhileDetectingOvershooting += bytes_lost;
    // Startup is overshooting when it loses more than its initial window's worth: slow the
    // pace down to what the initial window sends per RTT (or the target, if higher).
    if (pacingRate > target && bytesLostWhileDetectingOvershooting > 0 &&
        (hasNoAppLimitedSample || bytesLostWhileDetectingOvershooting * bytesLostMultiplierWhileDetectingOvershooting >
                                      initialCongestionWindow)) {
      Bandwidth floor = provider_min_rtt != 0 ? WindowBandwidth(cwndToCalculateMinPacingRate, provider_min_rtt)
                                              : RateOverMinRtt(cwndToCalculateMinPacingRate);
      // If the initial window over the RTT gives 6.4 Mbit/s and the target is 5, the pace drops to
      // 6.4. Detection is then switched off, so this correction is made once.
      pacingRate = std::max(target, floor);
      bytesLostWhileDetectingOvershooting = 0;
      detectOvershooting = false;
    }
  }
  // Apart from the correction above, the pace does not fall during startup, even when the target
  // does.
  pacingRate = std::max(pacingRate, target);
}

void bbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked) {
  if (mode == PROBE_RTT) return;
  ByteCount target = TargetCongestionWindow(congestionWindowGain);
  if (isAtFullBandwidth) {
    // The extra room keeps data flowing while ACKs are held back and arrive in bunches.
    target = std::min(kMaxByteCount, target + sampler.MaxAckHeight());
  } else if (enableAckAggregationDuringStartup) {
    target = std::min(kMaxByteCount, target + excess_acked);
  }
  if (isAtFullBandwidth) {
    // Growth is limited to the bytes acknowledged, but a lower target applies at once: from 100000
    // with 3000 acknowledged, a target of 102000 gives 102000 and one of 90000 gives 90000.
    congestionWindow = std::min(target, congestionWindow + bytes_acked);
  } else if (congestionWindow < target || sampler.TotalBytesAcked() < initialCongestionWindow) {
    // In startup the target decides whether to grow, not how far, so the window may pass it by one
    // event's bytes.
    congestionWindow += bytes_acked;
  }
  congestionWindow = std::max(minCongestionWindow, std::min(congestionWindow, maxCongestionWindow));
}

void bbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (!InRecoveryNow()) return;
  if (recoveryWindow == 0) {
    // Recovery starts from what is actually in flight, so sending continues at the pace of the
    // ACKs.
    recoveryWindow = std::max(minCongestionWindow, bytesInFlight + bytes_acked);
    return;
  }
  // A loss larger than the window must not make it negative, so it falls to one datagram before
  // the lower bounds below apply.
  recoveryWindow = recoveryWindow >= bytes_lost ? recoveryWindow - bytes_lost : maxDatagramSize;
  // With a window of 50000, 3000 lost and 2000 acknowledged, conservation gives 47000 and growth
  // 49000, provided the bytes in flight plus those acknowledged are no more.
  if (recoveryState == GROWTH) recoveryWindow += bytes_acked;
  recoveryWindow = std::max(recoveryWindow, bytesInFlight + bytes_acked);
  recoveryWindow = std::max(minCongestionWindow, recoveryWindow);
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize) {
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize, size);
    return;
  }
  if (size == maxDatagramSize) return;
  const ByteCount old = maxDatagramSize;
  // Both comparisons need the old values, so they are made before the limits are scaled.
  const bool was_min = congestionWindow == minCongestionWindow;
  const bool was_initial = congestionWindow == initialCongestionWindow;
  // Windows keep their size in packets: 32 packets of 1280 bytes (40960) become 32 of 1452
  // (46464).
  initialCongestionWindow = ByteCount(MulDivSat(uint64_t(initialCongestionWindow), uint64_t(size), uint64_t(old)));
  maxCongestionWindow = ByteCount(MulDivSat(uint64_t(maxCongestionWindow), uint64_t(size), uint64_t(old)));
  cwndToCalculateMinPacingRate =
      ByteCount(MulDivSat(uint64_t(cwndToCalculateMinPacingRate), uint64_t(size), uint64_t(old)));
  minCongestionWindow = 4 * size;
  maxDatagramSize = size;
  // A window that sat at a limit follows it to the new value; the minimum is checked first in case
  // both limits were equal.
  if (was_min) {
    congestionWindow = minCongestionWindow;
  } else if (was_initial) {
    congestionWindow = initialCongestionWindow;
  } else {
    congestionWindow = std::max(minCongestionWindow, std::min(congestionWindow, maxCongestionWindow));
  }
  // The recovery window is not scaled, just brought within the new limits.
  recoveryWindow = std::max(minCongestionWindow, std::min(recoveryWindow, maxCongestionWindow));
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace engine::transport::tuic::congestion_v2

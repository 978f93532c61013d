/*
 * Sets the sending rate and the window from two estimates: the link's bandwidth and its shortest
 * round trip. OnPacketSent stores a snapshot for the packet in the sampler; OnCongestionEventEx
 * settles losses first, then turns the snapshots of acked packets into samples that feed
 * maxBandwidth and minRtt. Those move the mode from STARTUP through DRAIN to PROBE_BW, with
 * PROBE_RTT when minRtt is too old, and the windows are worked out last, from the new mode and
 * gains. The pacer reads PacingRate through a callback.
 */
#include "core/engine/transport/tuic/congestion/bbr_sender.h"

#include <algorithm>
#include <random>

#include "core/engine/log/log.h"

namespace engine::transport::tuic::congestion {

namespace {
// One phase sends above the estimate to look for more bandwidth, the next below it to drain the
// queue that built up, and six hold steady. The gains average (1.25 + 0.75 + 6) / 8 = 1.
constexpr double kPacingGain[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kGainCycleLength = 8;
constexpr double kStartupGrowthTarget = 1.25;
constexpr MonoDuration kMinRttExpiry = 10 * kSecond;
constexpr MonoDuration kProbeRttTime = 200 * kMillisecond;
constexpr MonoDuration kDefaultMinRtt = 100 * kMillisecond;

Bandwidth RateOf(ByteCount bytes, MonoDuration interval) {
  return WindowBandwidth(bytes, interval);
}

Bandwidth SatGain(Bandwidth b, double gain) {
  // The limit is tested while the value is still a double, because converting a double too large
  // for the integer type is undefined. GainBytes does the same for byte counts.
  double v = double(b) * gain;
  return v >= double(kInfiniteBandwidth) ? kInfiniteBandwidth : Bandwidth(v);
}

ByteCount GainBytes(ByteCount bytes, double gain) {
  double v = double(bytes) * gain;
  return v >= double(kMaxByteCount) ? kMaxByteCount : ByteCount(v);
}
}  // namespace

// ---- BandwidthSampler ----------------------------------------------------------------------

ConnectionStateOnSentPacket* BandwidthSampler::Find(uint64_t pn) {
  // A packet's slot is its number minus first_pn_: with first_pn_ 10, packet 12 is in slot 2.
  // Smaller numbers are turned away first, since the unsigned subtraction would wrap.
  if (pn < first_pn_ || pn - first_pn_ >= connectionStats.size()) return nullptr;
  auto& s = connectionStats[size_t(pn - first_pn_)];
  return s.present ? &s : nullptr;
}

// A slot in the middle is just marked empty; slots leave from the front. With 10, 11 and 12 kept,
// dropping 11 leaves a hole, and dropping 10 then removes both and moves first_pn_ to 12. The
// pointer passed in may be dangling afterwards.
void BandwidthSampler::Drop(ConnectionStateOnSentPacket* s) {
  s->present = false;
  live_--;
  while (!connectionStats.empty() && !connectionStats.front().present) {
    connectionStats.pop_front();
    first_pn_++;
  }
  if (connectionStats.empty()) first_pn_ = lastSendPacket + 1;
}

void BandwidthSampler::OnPacketSent(MonoTime sent_time, uint64_t packet_number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool retransmittable) {
  lastSendPacket = packet_number;
  // Such packets get no state, so a later ack or loss for them finds nothing and changes no
  // totals.
  if (!retransmittable) return;
  totalBytesSent += bytes;
  // Nothing was in flight, so the measuring interval restarts at this packet; otherwise the idle
  // time before it would drag the rate down.
  if (bytes_in_flight == 0) {
    lastAckedPacketAckTime = sent_time;
    lastAckedPacketSentTime = sent_time;
    totalBytesSentAtLastAckedPacket = totalBytesSent;
  }
  if (connectionStats.empty()) first_pn_ = packet_number;
  if (packet_number < first_pn_) return;  // older than every state kept: not in order
  if (Find(packet_number) != nullptr) return;
  while (first_pn_ + connectionStats.size() <= packet_number) connectionStats.emplace_back();
  // The loop above has added empty slots for any numbers passed over, so this index is in range.
  auto& s = connectionStats[size_t(packet_number - first_pn_)];
  s = {true,
       packet_number,
       sent_time,
       bytes,
       totalBytesSentAtLastAckedPacket,
       lastAckedPacketSentTime,
       lastAckedPacketAckTime,
       {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost}};
  live_++;
}

// The sample is the lower of the send rate and the ack rate. If 30000 bytes were sent over 10 ms
// but acked over 20 ms, the ack rate wins. An unknown packet, or one without a usable interval,
// gives an empty sample.
BandwidthSample BandwidthSampler::OnPacketAcked(MonoTime ack_time, uint64_t packet_number) {
  ConnectionStateOnSentPacket* p = Find(packet_number);
  if (p == nullptr) return {};
  // Copied because Drop may remove the slot p points into.
  ConnectionStateOnSentPacket sent = *p;
  Drop(p);
  totalBytesAcked += sent.size;
  totalBytesSentAtLastAckedPacket = sent.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = sent.sendTime;
  lastAckedPacketAckTime = ack_time;
  if (isAppLimited && endOfAppLimitedPhase < packet_number) isAppLimited = false;
  if (sent.lastAckedPacketSentTime == 0) return {};
  // Without a positive send interval the send rate is unknown; infinity lets the ack rate decide
  // in the min below.
  Bandwidth send_rate = kInfiniteBandwidth;
  if (sent.sendTime > sent.lastAckedPacketSentTime) {
    send_rate = RateOf(sent.sendTimeState.totalBytesSent - sent.totalBytesSentAtLastAckedPacket,
                       sent.sendTime - sent.lastAckedPacketSentTime);
  }
  if (ack_time <= sent.lastAckedPacketAckTime) return {};
  Bandwidth ack_rate = RateOf(totalBytesAcked - sent.sendTimeState.totalBytesAcked,
                              ack_time - sent.lastAckedPacketAckTime);
  return {std::min(send_rate, ack_rate), ack_time - sent.sendTime, sent.sendTimeState};
}

void BandwidthSampler::OnPacketLost(uint64_t packet_number) {
  ConnectionStateOnSentPacket* p = Find(packet_number);
  if (p == nullptr) return;
  totalBytesLost += p->size;
  Drop(p);
}

// ---- bbrSender -----------------------------------------------------------------------------

bbrSender::bbrSender(ByteCount max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount initial_recovery_window, RandomFunc random)
    : congestionWindow(initial_congestion_window),
      initialCongestionWindow(initial_congestion_window),
      recoveryWindow(initial_recovery_window),
      maxDatagramSize(max_datagram_size),
      random_(std::move(random)),
      pacer_([this] { return PacingRate() / 8; }) {
  pacer_.SetMaxDatagramSize(1252);
  // Startup doubles the window each round trip from the first packet on.
  EnterStartupMode();
  // A caller may pass its own random source to fix the starting phase; otherwise a generator is
  // seeded here. EnterStartupMode does not draw from it, so it can run first.
  if (!random_) {
    random_ = [gen = std::mt19937_64(std::random_device{}())]() mutable { return gen(); };
  }
}

std::unique_ptr<bbrSender> NewBBRSender(ByteCount max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount initial_recovery_window) {
  // The pacer's callback holds this, so the sender must stay at one address; it is built directly
  // on the heap.
  return std::make_unique<bbrSender>(max_datagram_size, initial_congestion_window, initial_recovery_window);
}

// The bottleneck bandwidth is the largest delivery rate the sampler measured over the last
// ten round trips. One window per smoothed RTT would be the sender's own rate: it follows
// the window down in recovery and never finds the link's rate. Before the first sample the
// window per smoothed RTT stands in (infinite without an RTT).
Bandwidth bbrSender::BandwidthEstimate() const {
  if (Bandwidth best = maxBandwidth.GetBest(); best > 0) return best;
  if (rttStats == nullptr) return kInfiniteBandwidth;
  return WindowBandwidth(congestionWindow, rttStats->SmoothedRTT());
}

Bandwidth bbrSender::PacingRate() const {
  Bandwidth b = BandwidthEstimate();
  // Until the first sample arrives, the rate is highGain times the window per smoothed RTT, and an
  // infinite estimate is passed on as it is.
  if (maxBandwidth.GetBest() == 0) return b == kInfiniteBandwidth ? b : SatGain(b, highGain);
  return SatGain(b, pacingGain);
}

ByteCount bbrSender::GetCongestionWindow() {
  // The small window is only reported, not stored: congestionWindow keeps its value through
  // PROBE_RTT and applies again afterwards.
  if (mode == PROBE_RTT) return initialCongestionWindow;
  if (InRecoveryNow()) return std::min(congestionWindow, recoveryWindow);
  return congestionWindow;
}

MonoDuration bbrSender::MinRttOrDefault() const { return minRtt < 1 ? kDefaultMinRtt : minRtt; }

// The window is bandwidth times shortest round trip times gain, and at least the initial window.
// At 100 Mbit/s and 40 ms the product is 500000 bytes, so a gain of 2 gives 1000000.
ByteCount bbrSender::TargetCongestionWindow(double gain) const {
  uint64_t bdp = MulDivSat(uint64_t(MinRttOrDefault()), BandwidthEstimate(), kBitsPerByteSecond);
  ByteCount target = GainBytes(ToBytesSat(bdp), gain);
  if (target == 0) target = GainBytes(initialCongestionWindow, gain);
  return std::max(target, initialCongestionWindow);
}

void bbrSender::OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, uint64_t packet_number, ByteCount bytes,
                             bool retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  lastSendPacket = packet_number;
  bytesInFlight = bytes_in_flight;
  if (bytes_in_flight == 0 && sampler.IsAppLimited()) exitingQuiescence = true;
  if (aggregationEpochStartTime == 0) aggregationEpochStartTime = sent_time;
  sampler.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, retransmittable);
}

void bbrSender::OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                    std::span<const component::quic::AckedPacketInfo> acked,
                                    std::span<const component::quic::LostPacketInfo> lost) {
  // Kept so that the difference taken later counts the bytes this event acked, as the sampler
  // knows them.
  ByteCount total_acked_before = sampler.TotalBytesAcked();
  bool is_round_start = false, min_rtt_expired = false;
  ByteCount excess_acked = 0;
  ByteCount lost_bytes = 0;
  for (const auto& l : lost) {
    sampler.OnPacketLost(l.PacketNumber);
    lost_bytes += l.BytesLost;
  }
  bool has_losses = !lost.empty();
  if (!acked.empty()) {
    uint64_t last = acked.back().PacketNumber;
    if (currentRoundTripEnd == 0 || currentRoundTripEnd < last) {
      currentRoundTripEnd = last;
      roundTripCount++;
      is_round_start = true;
    }
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);
    if (has_losses) endRecoveryAt = lastSendPacket;
    UpdateRecoveryState(has_losses, is_round_start);
    excess_acked = UpdateAckAggregationBytes(event_time, sampler.TotalBytesAcked() - total_acked_before);
  }
  if (mode == PROBE_BW) UpdateGainCyclePhase(event_time, prior_in_flight, has_losses);
  if (is_round_start && !isAtFullBandwidth) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);
  ByteCount newly_acked = sampler.TotalBytesAcked() - total_acked_before;
  CalculateCongestionWindow(newly_acked, excess_acked);
  CalculateRecoveryWindow(newly_acked, lost_bytes);
}

bool bbrSender::UpdateBandwidthAndMinRtt(MonoTime now, std::span<const component::quic::AckedPacketInfo> acked) {
  // The largest value means that no usable round trip was seen; the function then returns false
  // and leaves minRtt alone.
  MonoDuration sample_min_rtt = INT64_MAX;
  for (const auto& a : acked) {
    BandwidthSample s = sampler.OnPacketAcked(now, a.PacketNumber);
    lastSampleIsAppLimited = s.stateAtSend.isAppLimited;
    if (s.rtt > 0 && s.rtt != INT64_MAX) sample_min_rtt = std::min(sample_min_rtt, s.rtt);
    // An invalid sample (no rate) would only age the filter's estimates.
    if (s.bandwidth == 0) continue;
    // A sample taken while the application had little to send shows its own pace, not the link's.
    // It is used only when it beats the best rate so far.
    if (!s.stateAtSend.isAppLimited || s.bandwidth > maxBandwidth.GetBest()) {
      maxBandwidth.Update(s.bandwidth, roundTripCount);
    }
  }
  if (sample_min_rtt == INT64_MAX) return false;
  bool expired = minRtt > 0 && now > minRttTimestamp + kMinRttExpiry;
  // After ten seconds without a renewal the new sample replaces minRtt even if it is larger, so a
  // path that got longer is noticed.
  if (expired || sample_min_rtt < minRtt || minRtt == 0) {
    minRtt = sample_min_rtt;
    minRttTimestamp = now;
  }
  return expired;
}

void bbrSender::UpdateRecoveryState(bool has_losses, bool is_round_start) {
  if (!InRecoveryNow() && has_losses) {
    recoveryState = CONSERVATION;
    // Zero marks the window as not yet set; CalculateRecoveryWindow fills it later in the same
    // event.
    recoveryWindow = 0;
    currentRoundTripEnd = lastSendPacket;
    return;
  }
  if (recoveryState == CONSERVATION && is_round_start) recoveryState = GROWTH;
  if (InRecoveryNow() && !has_losses && endRecoveryAt < lastSendPacket) recoveryState = NOT_IN_RECOVERY;
}

// Measures how far acks run ahead of the estimated rate. At 80 Mbit/s, 2 ms should bring 20000
// bytes; if the epoch holds 25000 and 5000 more arrive, the excess is 10000. An epoch that is not
// ahead restarts and returns 0.
ByteCount bbrSender::UpdateAckAggregationBytes(MonoTime ack_time, ByteCount newly_acked) {
  MonoDuration since = std::max<MonoDuration>(ack_time - aggregationEpochStartTime, 0);
  ByteCount expected = ToBytesSat(MulDivSat(maxBandwidth.GetBest(), uint64_t(since), kBitsPerByteSecond));
  if (aggregationEpochBytes <= expected) {
    aggregationEpochBytes = newly_acked;
    aggregationEpochStartTime = ack_time;
    return 0;
  }
  aggregationEpochBytes += newly_acked;
  maxAckHeight.Update(aggregationEpochBytes - expected, roundTripCount);
  return aggregationEpochBytes - expected;
}

// A phase normally lasts one shortest round trip. The 1.25 phase is held longer until enough bytes
// were in flight or a loss occurred, and the 0.75 phase ends early once the queue is drained.
void bbrSender::UpdateGainCyclePhase(MonoTime now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now - lastCycleStart > MinRttOrDefault();
  if (pacingGain > 1 && !has_losses && prior_in_flight < TargetCongestionWindow(pacingGain)) advance = false;
  if (pacingGain < 1 && bytesInFlight <= TargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycleCurrentOffset = (cycleCurrentOffset + 1) % kGainCycleLength;
  lastCycleStart = now;
  pacingGain = kPacingGain[cycleCurrentOffset];
}

// Startup goes on while the estimate grows by a quarter: from 100 it must reach 125 to become the
// new base. After numStartupRtts checks in a row without that, the link counts as full.
// App-limited samples prove nothing and are skipped.
void bbrSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited) return;
  Bandwidth target = Bandwidth(double(bandwidthAtLastRound) * kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidthAtLastRound = BandwidthEstimate();
    roundsWithoutBandwidthGain = 0;
    return;
  }
  if (++roundsWithoutBandwidthGain >= numStartupRtts) isAtFullBandwidth = true;
}

void bbrSender::EnterStartupMode() {
  mode = STARTUP;
  pacingGain = highGain;
  congestionWindowGain = highCwndGain;
}

void bbrSender::EnterProbeBandwidthMode(MonoTime now) {
  mode = PROBE_BW;
  congestionWindowGain = congestionWindowGainConst;
  // The remainder is 0 to 6, and anything but 0 moves up by one, so 3 becomes 4 and the result is
  // 0 or 2 to 7. The cycle therefore does not start in phase 1, the draining one.
  int offset = int((random_() & ~(uint64_t{1} << 63)) % (kGainCycleLength - 1));
  if (offset != 0) offset++;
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
  // Not an else: with few bytes in flight, one event can pass from STARTUP through DRAIN into
  // PROBE_BW.
  if (mode == DRAIN && bytesInFlight <= TargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

// Once the bytes in flight have fallen below the initial window plus one datagram, the mode lasts
// at least 200 ms and until a round start is seen. It then returns to STARTUP or PROBE_BW,
// depending on whether full bandwidth was reached.
void bbrSender::MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exitingQuiescence && mode != PROBE_RTT) {
    mode = PROBE_RTT;
    pacingGain = 1;
    exitProbeRttAt = 0;
  }
  if (mode == PROBE_RTT) {
    // Sending is held back on purpose here, so packets sent now are marked app-limited and cannot
    // lower the bandwidth estimate.
    sampler.OnAppLimited();
    if (exitProbeRttAt == 0) {
      if (bytesInFlight < initialCongestionWindow + maxDatagramSize) {
        exitProbeRttAt = now + kProbeRttTime;
        probeRttRoundPassed = false;
      }
    } else {
      if (is_round_start) probeRttRoundPassed = true;
      if (now >= exitProbeRttAt && probeRttRoundPassed) {
        minRttTimestamp = now;
        if (!isAtFullBandwidth) {
          EnterStartupMode();
        } else {
          EnterProbeBandwidthMode(now);
        }
      }
    }
  }
  // The flag shields one event: an old minRtt after an idle spell does not by itself force
  // PROBE_RTT.
  exitingQuiescence = false;
}

void bbrSender::CalculateCongestionWindow(ByteCount acked, ByteCount excess_acked) {
  (void)excess_acked;
  if (mode == PROBE_RTT) return;
  ByteCount target = TargetCongestionWindow(congestionWindowGain);
  // At full bandwidth the window grows by the acked bytes up to the target, which is widened by
  // the largest ack excess so that bursts of acks do not stall sending. Before that it grows
  // without being cut to the target.
  if (isAtFullBandwidth) {
    target = std::min(kMaxByteCount, target + maxAckHeight.GetBest());
    congestionWindow = std::min(target, congestionWindow + acked);
  } else if (congestionWindow < target || sampler.TotalBytesAcked() < initialCongestionWindow) {
    congestionWindow += acked;
  }
  congestionWindow = std::max(congestionWindow, initialCongestionWindow);
  congestionWindow = std::min(congestionWindow, MaxCongestionWindow());
}

void bbrSender::CalculateRecoveryWindow(ByteCount acked, ByteCount lost) {
  if (!InRecoveryNow()) return;
  if (recoveryWindow == 0) {
    recoveryWindow = bytesInFlight + acked;
  } else {
    // Losses shrink the window but cannot take it below zero: 50000 less 1252 lost is 48748, and a
    // loss larger than the window leaves one datagram. The max steps that follow then lift it to
    // the bytes in flight plus those acked, and to the initial window.
    recoveryWindow = recoveryWindow >= lost ? recoveryWindow - lost : maxDatagramSize;
    if (recoveryState == GROWTH) recoveryWindow += acked;
    recoveryWindow = std::max(recoveryWindow, bytesInFlight + acked);
  }
  recoveryWindow = std::max(recoveryWindow, initialCongestionWindow);
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  // The datagram size may only grow; a smaller one is logged and ignored, leaving the sender and
  // its pacer as they were.
  if (size < maxDatagramSize) {
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize, size);
    return;
  }
  maxDatagramSize = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace engine::transport::tuic::congestion

/*
 * Grows the congestion window as packets are acknowledged and cuts it when they are lost, by
 * Reno's rule or along a cubic curve. Sends charge the pacer and mark the newest packet number;
 * acknowledgements outside recovery reach MaybeIncreaseCwnd, which adds a datagram in slow start
 * and otherwise uses Reno's counter or Cubic. A cutback records the newest number sent, so further
 * losses up to it cut nothing and growth waits until a later packet is acknowledged. The pacer's
 * rate is derived from the same window, so it follows every change.
 */
#include "core/engine/transport/tuic/congestion/cubic_sender.h"

#include <algorithm>
#include <cmath>

#include "core/engine/log/log.h"

namespace engine::transport::tuic::congestion {

namespace {
// The curve is 410 × 1280 × t³ / 2^40 bytes, with t in 1/1024 s. kCubeFactor is the inverse of
// that factor, so changing the scale, 410 or 1280 means recomputing it too.
constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr int64_t kReferenceDatagramSize = 1280;
// 2^40 / 410 / 1280, truncated.
constexpr int64_t kCubeFactor = 2095105;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
constexpr double kRenoBeta = 0.7;
constexpr int64_t kMaxBurstPackets = 3;
constexpr uint32_t kHybridStartMinSamples = 8;
constexpr int64_t kHybridStartLowWindow = 16;
constexpr int64_t kHybridStartDelayMinThresholdUs = 4000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 16000;

// (410 × 1280 × offset³) >> 40, saturated.
int64_t CubeDelta(int64_t offset) {
  // The offset must not be negative; the caller passes its absolute value. A 32-bit offset cubed
  // takes up to 96 bits and the factor 20 more, which 64-bit arithmetic could not hold.
  unsigned __int128 o = static_cast<unsigned __int128>(offset);
  unsigned __int128 d = (o * o * o * (kCubeCongestionWindowScale * kReferenceDatagramSize)) >> kCubeScale;
  return d > static_cast<unsigned __int128>(kMaxByteCount) ? kMaxByteCount : int64_t(d);
}
}  // namespace

bool HybridSlowStart::ShouldExitSlowStart(MonoDuration latest_rtt, MonoDuration min_rtt,
                                          int64_t congestion_window_packets) {
  if (!started) {
    started = true;
    endPacketNumber = lastSentPacketNumber;
    currentMinRTT = 0;
    rttSampleCount = 0;
  }
  // Once found, the flag outlasts the round: later calls answer true without looking at the sample
  // or the window.
  if (hystartFound) return true;
  rttSampleCount++;
  if (rttSampleCount <= kHybridStartMinSamples && (currentMinRTT == 0 || currentMinRTT > latest_rtt)) {
    currentMinRTT = latest_rtt;
  }
  // Decided once per round, at exactly the eighth sample. A 100 ms minimum gives a 12.5 ms
  // threshold, so the smallest of the eight must exceed 112.5 ms.
  if (rttSampleCount == kHybridStartMinSamples) {
    int64_t threshold_us = std::clamp<int64_t>(min_rtt / 1000 / 8, kHybridStartDelayMinThresholdUs,
                                               kHybridStartDelayMaxThresholdUs);
    if (currentMinRTT > min_rtt + threshold_us * 1000) hystartFound = true;
  }
  return congestion_window_packets >= kHybridStartLowWindow && hystartFound;
}

void Cubic::Reset() {
  epoch = 0;
  lastMaxCongestionWindow = 0;
  ackedBytesCount = 0;
  estimatedTCPcongestionWindow = 0;
  originPointCongestionWindow = 0;
  timeToOriginPoint = 0;
  lastTargetCongestionWindow = 0;
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current) {
  float n = float(numConnections);
  // The loss came before the window regained its last maximum, so the new maximum is set below the
  // current window: at 10000 bytes it becomes 8500, and the next curve levels off earlier.
  if (current + kReferenceDatagramSize < lastMaxCongestionWindow) {
    lastMaxCongestionWindow = ByteCount((n - 1 + kBetaLastMax) / n * float(current));
  } else {
    lastMaxCongestionWindow = current;
  }
  // Forces the next acknowledgement to start a new curve from the reduced window.
  epoch = 0;
  return ByteCount((n - 1 + kBeta) / n * float(current));
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked_bytes, ByteCount current, MonoDuration min_rtt,
                                          MonoTime event_time) {
  ackedBytesCount += acked_bytes;
  if (epoch == 0) {
    epoch = event_time;
    ackedBytesCount = acked_bytes;
    estimatedTCPcongestionWindow = current;
    if (current < lastMaxCongestionWindow) {
      // Inverts the curve to find how long the climb back takes: from 26880 to 38400 the gap is
      // 11520 bytes, which gives 2889 units, about 2.8 s.
      timeToOriginPoint = uint32_t(std::cbrt(double(kCubeFactor * (lastMaxCongestionWindow - current))));
      originPointCongestionWindow = lastMaxCongestionWindow;
    } else {
      timeToOriginPoint = 0;
      originPointCongestionWindow = current;
    }
  }
  // In 1/1024 s, through microseconds.
  int64_t elapsed = ((event_time + min_rtt - epoch) / 1000 * 1024) / 1'000'000;
  int64_t offset = int64_t(timeToOriginPoint) - elapsed;
  if (offset < 0) offset = -offset;
  int64_t delta = CubeDelta(offset);
  // Before the origin the curve rises towards the old maximum and flattens; after it, it climbs
  // ever faster. At 3 s (3072 units) with the origin at 2889, the offset is 183 and delta is 2
  // bytes, so the target is 38402.
  ByteCount target = elapsed > int64_t(timeToOriginPoint) ? originPointCongestionWindow + delta
                                                          : originPointCongestionWindow - delta;

  float n = float(numConnections);
  float beta = (n - 1 + kBeta) / n;
  float alpha = 3 * n * n * (1 - beta) / (1 + beta);
  ByteCount acked_before = ackedBytesCount;
  // Guards the division below. With one connection alpha is about 0.53, so 1200 acknowledged bytes
  // at a 26880 window add 30.
  if (estimatedTCPcongestionWindow > 0) {
    estimatedTCPcongestionWindow += ByteCount(float(ackedBytesCount) * alpha * float(kReferenceDatagramSize) /
                                              float(estimatedTCPcongestionWindow));
  }
  ackedBytesCount = 0;
  // Limits the cubic step to half the acknowledged bytes, so a target far ahead is approached
  // gradually. The Reno-friendly estimate is compared afterwards and is not held by this limit.
  lastTargetCongestionWindow = std::min(target, current + acked_before / 2);
  return std::max(lastTargetCongestionWindow, estimatedTCPcongestionWindow);
}

// The rate callback captures this, so a copied or moved sender would have a pacer still reading
// the old object.
cubicSender::cubicSender(bool reno_on, ByteCount max_datagram_size, ByteCount initial_congestion_window,
                         ByteCount initial_max_congestion_window)
    : pacer_([this] { return pacer::AdjustedRate(BandwidthEstimate()); }, max_datagram_size),
      reno(reno_on),
      congestionWindow(initial_congestion_window),
      initialCongestionWindow(initial_congestion_window),
      initialMaxCongestionWindow(initial_max_congestion_window),
      maxDatagramSize(max_datagram_size) {}

std::unique_ptr<cubicSender> NewCubicSender(bool reno, ByteCount max_datagram_size,
                                            ByteCount initial_congestion_window,
                                            ByteCount initial_max_congestion_window) {
  return std::make_unique<cubicSender>(reno, max_datagram_size, initial_congestion_window,
                                       initial_max_congestion_window);
}

Bandwidth cubicSender::BandwidthEstimate() const {
  if (rttStats == nullptr) return kInfiniteBandwidth;
  return WindowBandwidth(congestionWindow, rttStats->SmoothedRTT());
}

void cubicSender::OnPacketSent(MonoTime sent_time, ByteCount, uint64_t packet_number, ByteCount bytes,
                               bool retransmittable) {
  // Every packet uses up pacing budget, but only retransmittable ones advance the numbers that
  // delimit recovery and slow start rounds.
  pacer_.SentPacket(sent_time, bytes);
  if (!retransmittable) return;
  largestSentPacketNumber = int64_t(packet_number);
  hybridSlowStart.OnPacketSent(int64_t(packet_number));
}

void cubicSender::MaybeExitSlowStart() {
  if (!InSlowStartNow() || rttStats == nullptr) return;
  if (hybridSlowStart.ShouldExitSlowStart(rttStats->LatestRTT(), rttStats->MinRTT(),
                                          congestionWindow / maxDatagramSize)) {
    // Slow start needs the window strictly below the threshold, so making them equal ends it
    // without changing the window.
    slowStartThreshold = congestionWindow;
  }
}

void cubicSender::OnPacketAcked(uint64_t packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                                MonoTime event_time) {
  // Must precede the recovery check: the first acknowledgement of a packet sent after the cutback
  // then ends recovery and already counts towards growth.
  largestAckedPacketNumber = std::max(largestAckedPacketNumber, int64_t(packet_number));
  if (InRecoveryNow()) return;
  MaybeIncreaseCwnd(acked_bytes, prior_in_flight, event_time);
  if (InSlowStartNow()) hybridSlowStart.OnPacketAcked(int64_t(packet_number));
}

bool cubicSender::IsCwndLimited(ByteCount bytes_in_flight) const {
  if (bytes_in_flight >= congestionWindow) return true;
  ByteCount available = congestionWindow - bytes_in_flight;
  // In slow start more than half a window in flight is enough, since the window may have grown
  // well past what was sent before. Otherwise at most three datagrams may be left free.
  bool slow_start_limited = InSlowStartNow() && bytes_in_flight > congestionWindow / 2;
  return slow_start_limited || available <= kMaxBurstPackets * maxDatagramSize;
}

void cubicSender::MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, MonoTime event_time) {
  if (!IsCwndLimited(prior_in_flight)) {
    // Drops the curve's start time, so a spell without enough data to send does not count as time
    // spent climbing.
    cubic.OnApplicationLimited();
    return;
  }
  if (congestionWindow >= MaxCongestionWindow()) return;
  if (InSlowStartNow()) {
    congestionWindow += maxDatagramSize;
    return;
  }
  if (reno) {
    numAckedPackets++;
    // Counts packets, not bytes: at 7000 bytes with 1000-byte datagrams, the seventh
    // acknowledgement raises the window to 8000.
    if (numAckedPackets >= congestionWindow / maxDatagramSize) {
      congestionWindow += maxDatagramSize;
      numAckedPackets = 0;
    }
    return;
  }
  MonoDuration min_rtt = rttStats != nullptr ? rttStats->MinRTT() : 0;
  congestionWindow = std::min(MaxCongestionWindow(),
                              cubic.CongestionWindowAfterAck(acked_bytes, congestionWindow, min_rtt, event_time));
}

void cubicSender::OnCongestionEvent(uint64_t packet_number, ByteCount, ByteCount) {
  // With packets 0 to 9 sent, losing 2 cuts the window and records 9, so losing 5 afterwards
  // returns here.
  if (int64_t(packet_number) <= largestSentAtLastCutback) return;
  if (reno) {
    congestionWindow = ByteCount(double(congestionWindow) * kRenoBeta);
  } else {
    congestionWindow = cubic.CongestionWindowAfterPacketLoss(congestionWindow);
  }
  // The floor comes before the threshold is set, so both stay equal and slow start does not
  // resume.
  congestionWindow = std::max(congestionWindow, MinCongestionWindow());
  slowStartThreshold = congestionWindow;
  largestSentAtLastCutback = largestSentPacketNumber;
  numAckedPackets = 0;
}

void cubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize) {
    // A broken invariant of the connection: the size only grows. Keep the larger one.
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize, size);
    return;
  }
  // Must be evaluated before the size changes, because the minimum derives from it: 2400 at
  // 1200-byte datagrams becomes 2800 at 1400.
  bool cwnd_is_min = congestionWindow == MinCongestionWindow();
  maxDatagramSize = size;
  if (cwnd_is_min) congestionWindow = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace engine::transport::tuic::congestion

/*
 * Sizes the window from the RTT and the configured rate, and measures the share of packets
 * acknowledged. Each congestion event adds its counts to a ring of one-second slots and recomputes
 * ackRate, which the next window and pacing rate divide by.
 */
#include "core/engine/transport/tuic/congestion/brutal.h"

#include <algorithm>

namespace engine::transport::tuic::congestion {

brutalSender::brutalSender(uint64_t rate, const BrutalFlavor& flavor)
    : bps(rate),
      maxDatagramSize(flavor.max_datagram_size),
      pacer_([this] { return PacingRate(); }, flavor.max_datagram_size, flavor.pacer_burst),
      flavor_(flavor) {}

bool brutalSender::CanSend(ByteCount bytes_in_flight) {
  ByteCount w = GetCongestionWindow();
  return flavor_.can_send_at_window ? bytes_in_flight <= w : bytes_in_flight < w;
}

ByteCount brutalSender::GetCongestionWindow() {
  if (rttStats == nullptr) return kWindowBeforeRTT;
  MonoDuration rtt = rttStats->SmoothedRTT();
  if (flavor_.rtt_max_of_latest_and_smoothed) rtt = std::max(rttStats->LatestRTT(), rtt);
  if (rtt <= 0) return kWindowBeforeRTT;
  double seconds = double(rtt / kSecond) + double(rtt % kSecond) / 1e9;
  double w = double(bps) * seconds * flavor_.window_gain / ackRate;
  // Converting a double beyond the integer's range is undefined, so the limit is tested first.
  ByteCount window = w >= double(kMaxByteCount) ? kMaxByteCount : ByteCount(w);
  if (flavor_.window_floor && window < maxDatagramSize) window = maxDatagramSize;
  return window;
}

void brutalSender::OnCongestionEventEx(ByteCount, MonoTime event_time,
                                       std::span<const component::quic::AckedPacketInfo> acked,
                                       std::span<const component::quic::LostPacketInfo> lost) {
  int64_t now = event_time / kSecond;
  auto& slot = pktInfoSlots[size_t(now % kSlots)];
  if (slot.Timestamp == now) {
    slot.AckCount += acked.size();
    slot.LossCount += lost.size();
  } else {
    slot = {now, acked.size(), lost.size()};
  }
  uint64_t acks = 0, losses = 0;
  for (const auto& s : pktInfoSlots) {
    // A slot exactly kSlots old would pass, but it shares its index with the current second and
    // was just overwritten.
    if (s.Timestamp < now - kSlots) continue;
    acks += s.AckCount;
    losses += s.LossCount;
  }
  // Too few packets to judge: 45 ACKs and 4 losses still count as a rate of 1.
  if (acks + losses < kMinSampleCount) {
    ackRate = 1.0;
    return;
  }
  // 60 ACKs and 40 losses give 0.6, raised to 0.8, so compensation stops at 1.25 times the rate.
  ackRate = std::max(double(acks) / double(acks + losses), kMinAckRate);
}

}  // namespace engine::transport::tuic::congestion

/*
 * Declares a congestion controller that turns a connection's per-packet send, acknowledgement and
 * loss calls into a window and a pacing decision. The sender owns the window and the packet number
 * marks, and lends its figures to two helpers: one judges from RTT samples when slow start should
 * end, the other computes cubic windows. Both helpers keep state between calls, so events must
 * arrive in the order they happen. RTT figures come from a provider set after construction; until
 * then the bandwidth counts as infinite.
 */
#pragma once
// cubicSender: the loss-based sender of "cubic" (CUBIC with its Reno-friendly estimate) and
// "new_reno" (plain Reno), with hybrid slow start and the shared pacer. CUBIC runs in the
// fixed-point form below (2^40 scale, time in 1/1024 s, 1280-byte reference datagrams).

#include <cstdint>
#include <memory>

#include "core/engine/transport/tuic/congestion/pacer.h"

namespace engine::transport::tuic::congestion {

// Hybrid slow start: leaves slow start when the smallest RTT of a round trip's first eight
// samples rose above the minimum RTT by an eighth of it (4 to 16 ms).
class HybridSlowStart {
 public:
  // Must run for new sends before the next RTT check, which takes this number as the end of a
  // starting round.
  void OnPacketSent(int64_t packet_number) { lastSentPacketNumber = packet_number; }
  // Ends the round trip when the acknowledged packet was sent after its end.
  void OnPacketAcked(int64_t acked_packet_number) {
    if (acked_packet_number > endPacketNumber) started = false;
  }
  bool ShouldExitSlowStart(MonoDuration latest_rtt, MonoDuration min_rtt, int64_t congestion_window_packets);
  bool Started() const { return started; }
  bool Found() const { return hystartFound; }

 private:
  int64_t endPacketNumber = 0;
  int64_t lastSentPacketNumber = 0;
  bool started = false;
  MonoDuration currentMinRTT = 0;
  // Samples seen in the current round; those after the eighth no longer affect the result.
  uint32_t rttSampleCount = 0;
  bool hystartFound = false;
};

// Computes windows but does not own the one in use: the caller passes the current window in and
// stores the result, after applying its own floor and ceiling.
class Cubic {
 public:
  Cubic() { Reset(); }
  void Reset();
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current);
  ByteCount CongestionWindowAfterAck(ByteCount acked_bytes, ByteCount current, MonoDuration min_rtt,
                                     MonoTime event_time);
  void OnApplicationLimited() { epoch = 0; }

 private:
  // Stays 1 here, which reduces the loss factor to plain 0.7.
  int numConnections = 1;
  // Zero means that no curve is running, so event times must be nonzero.
  MonoTime epoch = 0;
  ByteCount lastMaxCongestionWindow = 0;
  ByteCount ackedBytesCount = 0;
  ByteCount estimatedTCPcongestionWindow = 0;
  ByteCount originPointCongestionWindow = 0;
  // In 1/1024 s from the epoch, not a clock time; zero when the curve starts at or above the last
  // maximum.
  uint32_t timeToOriginPoint = 0;
  ByteCount lastTargetCongestionWindow = 0;
};

class cubicSender final : public component::quic::CongestionControlEx {
 public:
  cubicSender(bool reno, ByteCount max_datagram_size, ByteCount initial_congestion_window,
              ByteCount initial_max_congestion_window);

  // Compares only what is already in flight, so the last packet admitted may carry the total past
  // the window by less than its own size.
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < congestionWindow; }
  ByteCount GetCongestionWindow() override { return congestionWindow; }
  bool HasPacingBudget(MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(uint64_t packet_number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnPacketAcked(uint64_t packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     MonoTime event_time) override;
  void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, uint64_t packet_number, ByteCount bytes,
                    bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  // The pointer is borrowed: the provider must outlive its use here.
  void SetRTTStatsProvider(const component::quic::RTTStatsProvider* provider) override { rttStats = provider; }
  MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  // Works per packet.
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const component::quic::AckedPacketInfo>,
                           std::span<const component::quic::LostPacketInfo>) override {}

  Bandwidth BandwidthEstimate() const;
  // For tests and figures.
  bool InSlowStartNow() const { return congestionWindow < slowStartThreshold; }
  // The -1 test keeps a fresh sender out of recovery, since both marks start at -1 and would
  // compare as equal.
  bool InRecoveryNow() const {
    return largestAckedPacketNumber != -1 && largestAckedPacketNumber <= largestSentAtLastCutback;
  }
  ByteCount SlowStartThreshold() const { return slowStartThreshold; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize; }
  bool Reno() const { return reno; }

 private:
  void MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, MonoTime event_time);
  bool IsCwndLimited(ByteCount bytes_in_flight) const;
  ByteCount MaxCongestionWindow() const { return 20000 * maxDatagramSize; }
  // Also the floor after a loss: 2400 bytes for 1200-byte datagrams.
  ByteCount MinCongestionWindow() const { return 2 * maxDatagramSize; }

  HybridSlowStart hybridSlowStart;
  const component::quic::RTTStatsProvider* rttStats = nullptr;
  Cubic cubic;
  // Must stay declared after rttStats. The pacer's constructor already asks for the rate, and the
  // null provider makes BandwidthEstimate return before it reads congestionWindow, which is
  // initialized later.
  pacer pacer_;
  bool reno;
  int64_t largestSentPacketNumber = -1;
  int64_t largestAckedPacketNumber = -1;
  int64_t largestSentAtLastCutback = -1;
  ByteCount congestionWindow;
  // Starts at the maximum, so a new sender is in slow start until a loss or an RTT rise lowers it.
  ByteCount slowStartThreshold = kMaxByteCount;
  int64_t numAckedPackets = 0;
  ByteCount initialCongestionWindow;
  ByteCount initialMaxCongestionWindow;
  ByteCount maxDatagramSize;
};

std::unique_ptr<cubicSender> NewCubicSender(bool reno, ByteCount max_datagram_size,
                                            ByteCount initial_congestion_window,
                                            ByteCount initial_max_congestion_window);

}  // namespace engine::transport::tuic::congestion

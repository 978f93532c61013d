#pragma once
// The Brutal sender: a fixed target rate that ignores congestion signals and divides its
// rate and window by the acknowledgement rate of the last five seconds (at least 0.8), so
// that a lossy path still carries the configured rate. The two copies (hysteria and
// congestion_v2) differ only in the figures of BrutalFlavor; each package's constructor
// refuses a rate of 0.

#include <array>

#include "core/engine/transport/tuic/congestion/pacer.h"

namespace engine::transport::tuic::congestion {

struct BrutalFlavor {
  ByteCount max_datagram_size;
  MonoDuration pacer_burst;
  // The larger of the latest and smoothed RTT (else the smoothed one).
  bool rtt_max_of_latest_and_smoothed;
  double window_gain;
  // The window is at least one datagram.
  bool window_floor;
  // CanSend while bytes in flight ≤ window (else <).
  bool can_send_at_window;
};

struct brutalPacketInfo {
  int64_t Timestamp = 0;  // whole seconds of the monotonic clock
  uint64_t AckCount = 0;
  uint64_t LossCount = 0;
};

class brutalSender final : public component::quic::CongestionControlEx {
 public:
  // bps: bytes per second, above 0.
  brutalSender(uint64_t bps, const BrutalFlavor& flavor);

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(uint64_t, ByteCount, ByteCount) override {}
  void OnPacketAcked(uint64_t, ByteCount, ByteCount, MonoTime) override {}
  void OnPacketSent(MonoTime sent_time, ByteCount, uint64_t, ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override {
    maxDatagramSize = size;
    pacer_.SetMaxDatagramSize(size);
  }
  void SetRTTStatsProvider(const component::quic::RTTStatsProvider* provider) override { rttStats = provider; }
  MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                           std::span<const component::quic::AckedPacketInfo> acked,
                           std::span<const component::quic::LostPacketInfo> lost) override;

  double AckRate() const { return ackRate; }
  // Bytes per second: bps / ackRate.
  uint64_t PacingRate() const { return uint64_t(double(bps) / ackRate); }
  const pacer& Pacer() const { return pacer_; }

 private:
  static constexpr int kSlots = 5;
  static constexpr uint64_t kMinSampleCount = 50;
  static constexpr double kMinAckRate = 0.8;
  static constexpr ByteCount kWindowBeforeRTT = 10240;

  const component::quic::RTTStatsProvider* rttStats = nullptr;
  uint64_t bps;
  ByteCount maxDatagramSize;
  // Before the pacer, which reads it when it is made.
  double ackRate = 1.0;
  pacer pacer_;
  std::array<brutalPacketInfo, kSlots> pktInfoSlots{};
  BrutalFlavor flavor_;
};

}  // namespace engine::transport::tuic::congestion

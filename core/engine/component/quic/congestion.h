#pragma once
// The congestion-control seam of the QUIC connection, the RTT statistics every sender reads,
// and the default sender (NewReno with a pacer at 1.25 x cwnd / srtt).
//
// Units: byte counts are signed 64-bit; times are monotonic instants in nanoseconds (0 means
// never); durations are nanoseconds. A sender belongs to one connection and is called from
// that connection's packet processing only, so it takes no locks.
//
// The connection calls a sender as follows: CanSend before each ack-eliciting packet,
// TimeUntilSend / HasPacingBudget to pace, OnPacketSent after each packet; per ACK frame
// MaybeExitSlowStart when it gave an RTT sample, OnPacketAcked per newly acknowledged packet
// that counted in flight and OnCongestionEvent per lost one, then (for a sender that offers
// it) one OnCongestionEventEx with both lists in packet-number order; a loss time-out makes
// the same calls with nothing acknowledged.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

namespace engine::component::quic {

using ByteCount = int64_t;
using MonoTime = int64_t;   // ns
using MonoDuration = int64_t;  // ns

MonoTime MonoNow();

class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual MonoDuration LatestRTT() const = 0;
  virtual MonoDuration MaxAckDelay() const = 0;
  virtual MonoDuration MeanDeviation() const = 0;
  virtual MonoDuration MinRTT() const = 0;
  // The probe time-out: srtt + max(4 rttvar, 1 ms), plus the peer's max_ack_delay when asked.
  virtual MonoDuration PTO(bool include_max_ack_delay) const = 0;
  virtual void SetInitialRTT(MonoDuration d) = 0;
  virtual void SetMaxAckDelay(MonoDuration d) = 0;
  virtual MonoDuration SmoothedRTT() const = 0;
  // One sample: the time from sending to the ACK, and the delay the peer reported.
  virtual void UpdateRTT(MonoDuration send_delta, MonoDuration ack_delay, MonoTime now) = 0;
};

// The connection's RTT estimate (RFC 9002 section 5).
class RTTStats final : public RTTStatsProvider {
 public:
  MonoDuration LatestRTT() const override { return latest_; }
  MonoDuration MaxAckDelay() const override { return max_ack_delay_; }
  MonoDuration MeanDeviation() const override { return rttvar_; }
  MonoDuration MinRTT() const override { return min_; }
  MonoDuration PTO(bool include_max_ack_delay) const override;
  void SetInitialRTT(MonoDuration d) override;
  void SetMaxAckDelay(MonoDuration d) override { max_ack_delay_ = d; }
  MonoDuration SmoothedRTT() const override { return smoothed_; }
  void UpdateRTT(MonoDuration send_delta, MonoDuration ack_delay, MonoTime now) override;
  bool HasSample() const { return has_sample_; }
  // Before the first sample the estimate starts from this (333 ms unless set).
  MonoDuration InitialRTT() const { return initial_; }

 private:
  MonoDuration latest_ = 0, min_ = 0, smoothed_ = 0, rttvar_ = 0;
  MonoDuration max_ack_delay_ = 25'000'000;
  MonoDuration initial_ = 333'000'000;
  bool has_sample_ = false;
};

struct AckedPacketInfo {
  uint64_t PacketNumber;
  ByteCount BytesAcked;
  MonoTime ReceivedTime;
};
struct LostPacketInfo {
  uint64_t PacketNumber;
  ByteCount BytesLost;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual bool HasPacingBudget(MonoTime now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(uint64_t packet_number, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;
  virtual void OnPacketAcked(uint64_t packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             MonoTime event_time) = 0;
  virtual void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, uint64_t packet_number, ByteCount bytes,
                            bool retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // Given once, right after installation; the provider lives as long as the connection.
  virtual void SetRTTStatsProvider(const RTTStatsProvider* provider) = 0;
  virtual MonoTime TimeUntilSend(ByteCount bytes_in_flight) = 0;
};

// A sender that also wants each ACK frame's (or loss time-out's) packets in one call.
class CongestionControlEx : public CongestionControl {
 public:
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                   std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) = 0;
};

// Whether a sender whose window has room waits for the next acknowledgement rather than
// send now: when the room is less than a burst of `burst` bytes and at least that much is in
// flight, whose acknowledgements open the window further soon. A window-limited bulk sender
// would otherwise send the few datagrams each ACK frees, each such send a system call and a
// wake-up of the receiver; so it sends a burst at every few ACKs, and never lets less than a
// burst stay in flight.
bool WaitsForBurst(CongestionControl& cc, ByteCount in_flight, ByteCount burst);

// Paces at a rate the caller sets: a budget of bytes that refills with time, at most a
// burst of ten datagrams.
class Pacer {
 public:
  explicit Pacer(ByteCount max_datagram) : max_datagram_(max_datagram), budget_(MaxBurst()) {}
  void SetMaxDatagramSize(ByteCount s) { max_datagram_ = s; }
  // bytes per second; 0: unpaced
  void SetRate(uint64_t bytes_per_second) { rate_ = bytes_per_second; }
  void OnPacketSent(MonoTime now, ByteCount bytes);
  bool HasBudget(MonoTime now) const { return Budget(now) >= max_datagram_; }
  // When one more full datagram may go; 0 when it may now.
  MonoTime TimeUntilSend(MonoTime now) const;

 private:
  // Ten datagrams, or at a high rate what it sends in 1 ms up to 64 KiB: bursts the size of
  // a segmentation-offload send, so a fast path is not paced in slices of ten datagrams
  // (each a timer and a wake-up of the send loop).
  ByteCount MaxBurst() const {
    const ByteCount per_ms = ByteCount(std::min<uint64_t>(rate_ / 1000, 65536));
    return std::max<ByteCount>(10 * max_datagram_, per_ms);
  }
  ByteCount Budget(MonoTime now) const;
  // The rate first: the burst, which the budget starts at, reads it.
  uint64_t rate_ = 0;
  ByteCount max_datagram_;
  ByteCount budget_;
  MonoTime last_ = 0;
};

// RFC 9002 NewReno, paced at 1.25 x cwnd / srtt.
class NewRenoSender final : public CongestionControl {
 public:
  explicit NewRenoSender(ByteCount max_datagram);
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < cwnd_; }
  ByteCount GetCongestionWindow() override { return cwnd_; }
  bool HasPacingBudget(MonoTime now) override;
  bool InRecovery() override { return in_recovery_; }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(uint64_t packet_number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnPacketAcked(uint64_t packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     MonoTime event_time) override;
  void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, uint64_t packet_number, ByteCount bytes,
                    bool retransmittable) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rtt_ = provider; }
  MonoTime TimeUntilSend(ByteCount bytes_in_flight) override;
  // Persistent congestion: the window falls to its minimum.
  void OnPersistentCongestion();

 private:
  void UpdateRate();
  ByteCount MinWindow() const { return 2 * max_datagram_; }
  ByteCount max_datagram_;
  ByteCount cwnd_;
  ByteCount ssthresh_ = INT64_MAX;
  ByteCount acked_in_ca_ = 0;
  // Packets up to this number were sent before the current recovery began.
  uint64_t recovery_end_pn_ = 0;
  bool in_recovery_ = false;
  bool any_recovery_ = false;
  uint64_t largest_sent_ = 0;
  const RTTStatsProvider* rtt_ = nullptr;
  Pacer pacer_;
};

}  // namespace engine::component::quic

#pragma once
// The pacer of the first-generation senders: a byte budget that refills at 5/4 of the
// sender's bandwidth estimate, at most a burst of 2 ms or ten datagrams.

#include <functional>

#include "core/engine/transport/tuic/congestion/units.h"

namespace engine::transport::tuic::congestion {

class pacer {
 public:
  // The sender's bandwidth in bits per second; set once, read on every packet.
  using BandwidthFunc = std::function<Bandwidth()>;
  // burst: the burst's length in time (2 ms here; the hysteria copy's too).
  explicit pacer(BandwidthFunc bandwidth, ByteCount max_datagram_size = 1252, MonoDuration burst = 2 * kMillisecond);

  // Bytes per second: the estimate / 8 × 5 / 4.
  uint64_t AdjustedBandwidth() const;
  ByteCount MaxBurstSize() const;
  ByteCount Budget(MonoTime now) const;
  void SentPacket(MonoTime send_time, ByteCount size);
  // 0 when a datagram may go now; else the instant it may.
  MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }

 private:
  BandwidthFunc bandwidth_;
  ByteCount max_datagram_size_;
  MonoDuration burst_;
  ByteCount budget_at_last_sent_;
  MonoTime last_sent_time_ = 0;
};

}  // namespace engine::transport::tuic::congestion

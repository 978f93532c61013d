#pragma once
// The senders' pacer: a byte budget that refills at the sender's rate, at most a burst of
// some milliseconds' worth or ten datagrams. CUBIC and Reno pace at 5/4 of their bandwidth
// estimate with a 2 ms burst (AdjustedRate); the BBR senders at their pacing gain times
// their bandwidth estimate; the Brutal senders at their rate, the hysteria copy with 2 ms,
// the second with 4 ms.
//
// A send loop that waits for the pacer wakes late on a loaded machine: the burst alone would
// then cap what it may send, and every late wake-up would lose the rest of the time it
// overslept. When the last packet left the budget short, the time between the instant
// TimeUntilSend named and now (up to kCatchUpHorizon) refills beyond the burst, and such a
// budget is spent before it refills again, so the rate holds across late wake-ups; a
// wake-up later than that is a pause, and the burst alone counts again.

#include <functional>

#include "core/engine/transport/tuic/congestion/units.h"

namespace engine::transport::tuic::congestion {

class pacer {
 public:
  // The sender's rate in bytes per second; set once, read on every packet.
  using RateFunc = std::function<uint64_t()>;
  // The first-generation senders' rate: a bandwidth estimate / 8 × 5 / 4.
  static uint64_t AdjustedRate(Bandwidth b) { return b / 8 * 5 / 4; }
  explicit pacer(RateFunc rate, ByteCount max_datagram_size = 1252, MonoDuration burst = 2 * kMillisecond);
  static constexpr MonoDuration kCatchUpHorizon = 10 * kMillisecond;

  uint64_t AdjustedBandwidth() const { return bandwidth_(); }
  ByteCount MaxBurstSize() const;
  ByteCount Budget(MonoTime now) const;
  void SentPacket(MonoTime send_time, ByteCount size);
  // 0 when a datagram may go now; else the instant it may.
  MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }

 private:
  RateFunc bandwidth_;
  ByteCount max_datagram_size_;
  MonoDuration burst_;
  // The budget's cap at now: the burst, plus what a late wake-up overslept.
  ByteCount Cap(MonoTime now) const;
  ByteCount budget_at_last_sent_;
  MonoTime last_sent_time_ = 0;
  // The part of the budget above the burst that a late wake-up gave and is not spent yet.
  ByteCount catch_up_ = 0;
};

}  // namespace engine::transport::tuic::congestion

/*
 * Meters sends with a byte budget derived on demand from the last send. Budget adds what the rate
 * has refilled since then and limits it by Cap; SentPacket stores the remainder, and TimeUntilSend
 * turns a shortfall into a wake-up time, which Cap in turn uses to measure lateness. The rate is
 * read anew at each use, so a change applies at once to the whole elapsed time.
 */
#include "core/engine/transport/tuic/congestion/pacer.h"

#include <algorithm>

namespace engine::transport::tuic::congestion {

pacer::pacer(RateFunc bandwidth, ByteCount max_datagram_size, MonoDuration burst)
    : bandwidth_(std::move(bandwidth)), max_datagram_size_(max_datagram_size), burst_(burst) {
  budget_at_last_sent_ = MaxBurstSize();
}

ByteCount pacer::MaxBurstSize() const {
  ByteCount by_time = ToBytesSat(MulDivSat(AdjustedBandwidth(), uint64_t(burst_), kSecond));
  return std::max(by_time, 10 * max_datagram_size_);
}

ByteCount pacer::Cap(MonoTime now) const {
  const ByteCount burst = MaxBurstSize();
  // What a late wake-up was given beyond the burst is spent before the budget refills.
  if (budget_at_last_sent_ >= max_datagram_size_) return burst + catch_up_;
  const MonoTime due = TimeUntilSend();
  if (now <= due || now - due > kCatchUpHorizon) return burst;
  const ByteCount late = ToBytesSat(MulDivSat(AdjustedBandwidth(), uint64_t(now - due), kSecond));
  return late > kMaxByteCount - burst ? kMaxByteCount : burst + late;
}

ByteCount pacer::Budget(MonoTime now) const {
  // Zero marks a pacer that has not sent yet.
  if (last_sent_time_ == 0) return MaxBurstSize();
  MonoDuration elapsed = std::max<MonoDuration>(now - last_sent_time_, 0);
  uint64_t refill = MulDivSat(AdjustedBandwidth(), uint64_t(elapsed), kSecond);
  ByteCount budget = ToBytesSat(uint64_t(std::max<ByteCount>(budget_at_last_sent_, 0)) + std::min(refill, uint64_t(kMaxByteCount)));
  return std::min(Cap(now), budget);
}

void pacer::SentPacket(MonoTime send_time, ByteCount size) {
  // Budget reads all three fields, so it must run before they are overwritten.
  budget_at_last_sent_ = std::max<ByteCount>(Budget(send_time) - size, 0);
  last_sent_time_ = send_time;
  catch_up_ = std::max<ByteCount>(budget_at_last_sent_ - MaxBurstSize(), 0);
}

MonoTime pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  // Exact integer ceiling; a zero rate would never refill, so it counts as 1 byte/s.
  uint64_t rate = std::max<uint64_t>(AdjustedBandwidth(), 1);
  unsigned __int128 missing = static_cast<unsigned __int128>(max_datagram_size_ - budget_at_last_sent_) * kSecond;
  unsigned __int128 wait = (missing + rate - 1) / rate;
  MonoDuration d = wait > static_cast<unsigned __int128>(kMaxByteCount) ? kMaxByteCount : MonoDuration(wait);
  // At 12.5 MB/s, 1252 missing bytes take about 100 µs, but the wait is still 1 ms.
  return last_sent_time_ + std::max<MonoDuration>(d, kMillisecond);
}

}  // namespace engine::transport::tuic::congestion

#include "core/engine/transport/tuic/congestion/pacer.h"

#include <algorithm>
#include <cmath>

namespace engine::transport::tuic::congestion {

pacer::pacer(BandwidthFunc bandwidth, ByteCount max_datagram_size, MonoDuration burst)
    : bandwidth_(std::move(bandwidth)), max_datagram_size_(max_datagram_size), burst_(burst) {
  budget_at_last_sent_ = MaxBurstSize();
}

uint64_t pacer::AdjustedBandwidth() const { return bandwidth_() / 8 * 5 / 4; }

ByteCount pacer::MaxBurstSize() const {
  ByteCount by_time = ToBytesSat(MulDivSat(AdjustedBandwidth(), uint64_t(burst_), kSecond));
  return std::max(by_time, 10 * max_datagram_size_);
}

ByteCount pacer::Budget(MonoTime now) const {
  if (last_sent_time_ == 0) return MaxBurstSize();
  MonoDuration elapsed = std::max<MonoDuration>(now - last_sent_time_, 0);
  uint64_t refill = MulDivSat(AdjustedBandwidth(), uint64_t(elapsed), kSecond);
  ByteCount budget = ToBytesSat(uint64_t(std::max<ByteCount>(budget_at_last_sent_, 0)) + std::min(refill, uint64_t(kMaxByteCount)));
  return std::min(MaxBurstSize(), budget);
}

void pacer::SentPacket(MonoTime send_time, ByteCount size) {
  budget_at_last_sent_ = std::max<ByteCount>(Budget(send_time) - size, 0);
  last_sent_time_ = send_time;
}

MonoTime pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  // A zero rate would never refill: wait the floor and look again.
  double rate = double(std::max<uint64_t>(AdjustedBandwidth(), 1));
  double wait = std::ceil(double(max_datagram_size_ - budget_at_last_sent_) * 1e9 / rate);
  double floor = double(kMillisecond);
  double d = std::min(std::max(wait, floor), double(kMaxByteCount));
  return last_sent_time_ + MonoDuration(d);
}

}  // namespace engine::transport::tuic::congestion

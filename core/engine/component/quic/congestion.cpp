#include "core/engine/component/quic/congestion.h"

#include <algorithm>
#include <chrono>

namespace engine::component::quic {

namespace {
constexpr MonoDuration kGranularity = 1'000'000;  // 1 ms
}

MonoTime MonoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- RTT ----------------------------------------------------------------------------------------

void RTTStats::SetInitialRTT(MonoDuration d) {
  initial_ = d;
  if (!has_sample_) {
    smoothed_ = 0;
    rttvar_ = 0;
  }
}

MonoDuration RTTStats::PTO(bool include_max_ack_delay) const {
  const MonoDuration srtt = has_sample_ ? smoothed_ : initial_;
  const MonoDuration var = has_sample_ ? rttvar_ : initial_ / 2;
  return srtt + std::max(4 * var, kGranularity) + (include_max_ack_delay ? max_ack_delay_ : 0);
}

void RTTStats::UpdateRTT(MonoDuration send_delta, MonoDuration ack_delay, MonoTime) {
  if (send_delta <= 0) return;
  latest_ = send_delta;
  if (!has_sample_) {
    has_sample_ = true;
    min_ = latest_;
    smoothed_ = latest_;
    rttvar_ = latest_ / 2;
    return;
  }
  min_ = std::min(min_, latest_);
  // The peer's delay counts only as far as it leaves the sample above the minimum.
  MonoDuration adjusted = latest_;
  if (latest_ >= min_ + ack_delay) adjusted = latest_ - ack_delay;
  const MonoDuration dev = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  rttvar_ = (3 * rttvar_ + dev) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

bool WaitsForBurst(CongestionControl& cc, ByteCount in_flight, ByteCount burst) {
  // The window read, not asked with CanSend: a sender may note the bytes in flight it is
  // asked about.
  const ByteCount cwnd = cc.GetCongestionWindow();
  return in_flight >= burst && in_flight < cwnd && cwnd - in_flight < burst;
}

// ---- pacing -------------------------------------------------------------------------------------

ByteCount Pacer::Budget(MonoTime now) const {
  if (rate_ == 0 || last_ == 0) return MaxBurst();
  const MonoDuration elapsed = std::max<MonoDuration>(0, now - last_);
  // elapsed (ns) x rate (B/s) in integers, as this runs several times per packet: in 64
  // bits, a division by a constant, unless a long idle time makes it overflow, then in 128.
  uint64_t product = 0;
  const unsigned __int128 refill = __builtin_mul_overflow(uint64_t(elapsed), rate_, &product)
                                       ? static_cast<unsigned __int128>(elapsed) * rate_ / 1'000'000'000u
                                       : product / 1'000'000'000u;
  const ByteCount burst = MaxBurst();
  if (refill >= static_cast<unsigned __int128>(burst)) return burst;
  return std::min<ByteCount>(burst, budget_ + static_cast<ByteCount>(refill));
}

void Pacer::OnPacketSent(MonoTime now, ByteCount bytes) {
  budget_ = std::max<ByteCount>(0, Budget(now) - bytes);
  last_ = now;
}

MonoTime Pacer::TimeUntilSend(MonoTime now) const {
  if (rate_ == 0) return 0;
  const ByteCount b = Budget(now);
  if (b >= max_datagram_) return 0;
  const ByteCount missing = max_datagram_ - b;
  return now + static_cast<MonoDuration>(static_cast<uint64_t>(missing) * 1'000'000'000u / rate_) + 1;
}

// ---- NewReno ------------------------------------------------------------------------------------

NewRenoSender::NewRenoSender(ByteCount max_datagram)
    : max_datagram_(max_datagram),
      cwnd_(std::min<ByteCount>(10 * max_datagram, std::max<ByteCount>(14720, 2 * max_datagram))),
      pacer_(max_datagram) {}

void NewRenoSender::UpdateRate() {
  const MonoDuration srtt = rtt_ ? rtt_->SmoothedRTT() : 0;
  if (srtt <= 0) {
    pacer_.SetRate(0);
    return;
  }
  // 1.25 x cwnd per smoothed RTT, in bytes per second (a 64-bit division while the product
  // fits, as it does for any window below 14 GB: a 128-bit one costs a library call).
  uint64_t product = 0;
  const unsigned __int128 rate = __builtin_mul_overflow(uint64_t(cwnd_), uint64_t(1'250'000'000u), &product)
                                     ? static_cast<unsigned __int128>(cwnd_) * 1'250'000'000u / uint64_t(srtt)
                                     : product / uint64_t(srtt);
  pacer_.SetRate(rate > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rate));
}

bool NewRenoSender::HasPacingBudget(MonoTime now) {
  UpdateRate();
  return pacer_.HasBudget(now);
}

MonoTime NewRenoSender::TimeUntilSend(ByteCount) {
  UpdateRate();
  return pacer_.TimeUntilSend(MonoNow());
}

void NewRenoSender::OnPacketSent(MonoTime sent_time, ByteCount, uint64_t packet_number, ByteCount bytes,
                                 bool retransmittable) {
  largest_sent_ = std::max(largest_sent_, packet_number);
  if (retransmittable) pacer_.OnPacketSent(sent_time, bytes);
}

void NewRenoSender::OnPacketAcked(uint64_t pn, ByteCount acked, ByteCount, MonoTime) {
  if (in_recovery_ && pn > recovery_end_pn_) in_recovery_ = false;
  if (in_recovery_) return;  // no growth for packets sent before the recovery began
  if (cwnd_ < ssthresh_) {
    cwnd_ += acked;
    return;
  }
  acked_in_ca_ += acked;
  if (acked_in_ca_ >= cwnd_) {
    acked_in_ca_ -= cwnd_;
    cwnd_ += max_datagram_;
  }
}

void NewRenoSender::OnCongestionEvent(uint64_t pn, ByteCount, ByteCount) {
  // One reduction per round: losses of packets sent before the recovery began are part of it.
  if (any_recovery_ && pn <= recovery_end_pn_) return;
  any_recovery_ = true;
  in_recovery_ = true;
  recovery_end_pn_ = largest_sent_;
  ssthresh_ = std::max(cwnd_ / 2, MinWindow());
  cwnd_ = ssthresh_;
  acked_in_ca_ = 0;
}

void NewRenoSender::OnPersistentCongestion() {
  cwnd_ = MinWindow();
  in_recovery_ = false;
}

void NewRenoSender::OnRetransmissionTimeout(bool) {}

void NewRenoSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_ = size;
  pacer_.SetMaxDatagramSize(size);
  cwnd_ = std::max(cwnd_, MinWindow());
}

}  // namespace engine::component::quic

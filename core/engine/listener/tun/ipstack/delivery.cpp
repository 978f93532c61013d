/*
 * Turns sends and acknowledgements into delivery-rate samples, and a rate into departure times.
 * OnSent stamps a segment's record with the running totals, and OnAck sets the newest delivered
 * record's stamps against the totals at that moment: bytes gained over time passed is the rate.
 * New data must be reported in sequence order, because the early break in OnSent and the removal
 * from the head in OnAck rely on sorted records. The pacer shares no state with the sampler.
 */
#include "core/engine/listener/tun/ipstack/delivery.h"

#include <algorithm>

namespace engine::listener::tun::ipstack {

void RateSampler::OnSent(uint32_t begin, uint32_t end, SteadyTime now, uint32_t in_flight, bool retransmission) {
  // With nothing outstanding both clocks restart, so an idle gap does not count as sending or
  // delivery time.
  if (in_flight == 0) first_sent_time_ = delivered_time_ = now;
  auto stamp = [&](Record& r) {
    r.sent = now;
    r.delivered_time = delivered_time_;
    r.first_sent = first_sent_time_;
    r.delivered = delivered_;
    r.lost = lost_;
    r.tx_in_flight = in_flight + (end - begin);
    r.app_limited = app_limited_until_ != 0;
  };
  if (retransmission) {
    for (size_t i = 0; i < count_; ++i) {
      Record& r = At(i);
      if (SeqGE(r.begin, end)) break;
      if (SeqGE(r.begin, begin) && !r.done) {
        stamp(r);
        r.retransmitted = true;
      }
    }
    return;
  }
  // A flight of tiny segments is not followed segment by segment beyond this many: those
  // segments go unsampled.
  if (count_ == kMaxRecords) return;
  if (count_ == cap_) {
    // Grow: the records keep their order from the head.
    const size_t cap = cap_ ? cap_ * 2 : 64;
    auto ring = std::make_unique<Record[]>(cap);
    for (size_t i = 0; i < count_; ++i) ring[i] = At(i);
    ring_ = std::move(ring);
    cap_ = cap;
    head_ = 0;
  }
  Record& r = ring_[(head_ + count_) & (cap_ - 1)];
  ++count_;
  r = Record{};
  r.begin = begin;
  r.end = end;
  stamp(r);
}

// The floor of 1 covers a start with nothing delivered or in flight, where 0 would read as not
// limited.
void RateSampler::OnAppLimited(uint32_t in_flight) { app_limited_until_ = std::max<uint64_t>(delivered_ + in_flight, 1); }

void RateSampler::Deliver(Record& r, SteadyTime now, RateSample& rs, bool& have, Record& newest) {
  if (r.done) return;
  r.done = true;
  const uint32_t len = r.end - r.begin;
  delivered_ += len;
  delivered_time_ = now;
  rs.acked += len;
  // The newest segment delivered (the latest sent) gives the sample.
  if (!have || r.delivered > newest.delivered || (r.delivered == newest.delivered && r.sent > newest.sent)) {
    have = true;
    newest = r;
    first_sent_time_ = r.sent;
  }
}

void RateSampler::OnAck(uint32_t una, std::span<const SackBlock> sacked, SteadyTime now, RateSample& rs) {
  rs.now = now;
  bool have = false;
  Record newest;
  while (count_ > 0 && SeqLE(At(0).end, una)) {
    Deliver(At(0), now, rs, have, newest);
    head_ = (head_ + 1) & (cap_ - 1);
    --count_;
  }
  // Segments received beyond a gap count now but stay in the ring until una passes them; done
  // prevents a second count.
  if (!sacked.empty())
    for (size_t i = 0; i < count_; ++i) {
      Record& r = At(i);
      if (r.done) continue;
      for (const auto& b : sacked)
        if (SeqGE(r.begin, b.left) && SeqLE(r.end, b.right)) {
          Deliver(r, now, rs, have, newest);
          break;
        }
    }
  rs.delivered = delivered_;
  rs.newly_lost = lost_ - lost_reported_;
  lost_reported_ = lost_;
  if (app_limited_until_ && delivered_ > app_limited_until_) app_limited_until_ = 0;
  if (!have) return;
  rs.prior_delivered = newest.delivered;
  rs.is_app_limited = newest.app_limited;
  rs.tx_in_flight = newest.tx_in_flight;
  rs.lost = lost_ - newest.lost;
  rs.interval_delivered = delivered_ - newest.delivered;
  // An acknowledgement after a retransmission may belong to either copy, so it gives no round-trip
  // time.
  if (!newest.retransmitted) {
    rs.rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - newest.sent);
    if (rs.rtt.count() > 0) min_rtt_ = std::min(min_rtt_, rs.rtt);
  }
  const auto send_elapsed = newest.sent - newest.first_sent;
  const auto ack_elapsed = now - newest.delivered_time;
  const auto interval = std::chrono::duration_cast<std::chrono::microseconds>(std::max(send_elapsed, ack_elapsed));
  // An interval below the round-trip floor would overstate the rate (a burst acknowledged
  // together): no sample.
  if (interval.count() <= 0 || (min_rtt_ != std::chrono::microseconds::max() && interval < min_rtt_)) return;
  rs.interval = interval;
  rs.delivery_rate = uint64_t(double(rs.interval_delivered) * 1e6 / double(interval.count()));
}

void Pacer::Sent(SteadyTime now, uint32_t bytes, uint64_t rate, uint32_t mss) {
  if (rate == 0) return;
  // At most a millisecond's worth (2 to 44 segments' worth, up to 64 KiB) may leave at once.
  const uint64_t quantum = std::clamp<uint64_t>(rate / 1000, 2ull * mss, std::max<uint64_t>(64ull << 10, 2ull * mss));
  const auto burst = std::chrono::nanoseconds(quantum * 1000000000ull / rate);
  // Credit saved while idle is capped at one burst. At 10,000,000 bytes per second and an MSS of
  // 1460 the quantum is 10,000 bytes, so next_ lies at most 1 ms back, and a 1460-byte segment
  // moves it on by 146 microseconds.
  if (next_ < now - burst) next_ = now - burst;
  next_ += std::chrono::nanoseconds(uint64_t(bytes) * 1000000000ull / rate);
}

}  // namespace engine::listener::tun::ipstack

#pragma once
// The send path's measurements for rate-based congestion control: a delivery-rate sampler
// (one record per data segment in flight, stamped with how much had been delivered when it
// left; each acknowledgement turns the newest segment it delivered into a rate sample) and a
// pacer that spreads segments at the controller's rate, in bursts of at most a millisecond's
// worth. Records live in a ring that grows to the largest flight and is then reused: no
// allocation per segment.

#include <cstdint>
#include <memory>
#include <span>

#include "core/engine/common/runtime/context.h"
#include "core/engine/listener/tun/ipstack/congestion.h"
#include "core/engine/listener/tun/ipstack/segment.h"

namespace engine::listener::tun::ipstack {

class RateSampler {
 public:
  // A data segment [begin, end) left at `now`, with `in_flight` bytes outstanding before it.
  // A retransmission stamps the records it covers afresh.
  void OnSent(uint32_t begin, uint32_t end, SteadyTime now, uint32_t in_flight, bool retransmission);
  // The sender had nothing more to send while the window had room: samples until what is in
  // flight now is delivered do not show the path's rate.
  void OnAppLimited(uint32_t in_flight);
  void OnLost(uint64_t bytes) { lost_ += bytes; }
  // An acknowledgement up to `una` and the SACK blocks it carried: fills what was delivered,
  // the sample, and the loss since the last one.
  void OnAck(uint32_t una, std::span<const SackBlock> sacked, SteadyTime now, RateSample& rs);
  uint64_t Delivered() const { return delivered_; }
  size_t InFlightRecords() const { return count_; }

 private:
  struct Record {
    uint32_t begin = 0, end = 0;
    SteadyTime sent{};
    SteadyTime delivered_time{};
    SteadyTime first_sent{};
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint32_t tx_in_flight = 0;
    bool app_limited = false;
    bool retransmitted = false;
    bool done = false;
  };
  static constexpr size_t kMaxRecords = size_t{1} << 16;
  Record& At(size_t i) { return ring_[(head_ + i) & (cap_ - 1)]; }
  void Deliver(Record& r, SteadyTime now, RateSample& rs, bool& have, Record& newest);

  std::unique_ptr<Record[]> ring_;
  size_t cap_ = 0, head_ = 0, count_ = 0;
  uint64_t delivered_ = 0;
  SteadyTime delivered_time_{};
  SteadyTime first_sent_time_{};
  uint64_t app_limited_until_ = 0;  // 0: not application-limited
  uint64_t lost_ = 0;
  uint64_t lost_reported_ = 0;
  std::chrono::microseconds min_rtt_{std::chrono::microseconds::max()};
};

class Pacer {
 public:
  // True when a segment may leave at `now`; else NextSend says when.
  bool Ready(SteadyTime now) const { return next_ <= now + kSlack; }
  SteadyTime NextSend() const { return next_; }
  // `bytes` left at `now` under a rate of `rate` bytes per second.
  void Sent(SteadyTime now, uint32_t bytes, uint64_t rate, uint32_t mss);

 private:
  // A wait shorter than this is not worth a timer.
  static constexpr auto kSlack = std::chrono::microseconds(50);
  SteadyTime next_{};
};

}  // namespace engine::listener::tun::ipstack

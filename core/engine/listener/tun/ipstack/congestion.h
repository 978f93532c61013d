#pragma once
// Congestion control of the user-space TCP: the sender asks the controller for its window and
// its pacing rate, and reports acknowledgements (with a delivery-rate sample), losses and
// time-outs. "reno" and "cubic" are built here, "bbr" (first generation) and "bbr3" in bbr.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace engine::listener::tun::ipstack {

// What one acknowledgement delivered, measured the way the delivery-rate estimation of BBR
// describes it: bytes delivered between the newest acknowledged segment's send and now, over
// the longer of its send and acknowledgement intervals.
struct RateSample {
  std::chrono::steady_clock::time_point now{};
  uint32_t acked = 0;            // bytes newly delivered by this acknowledgement (cumulative or SACK)
  uint64_t delivered = 0;        // bytes delivered over the connection so far
  uint64_t prior_delivered = 0;  // `delivered` when the newest acknowledged segment was sent
  uint64_t interval_delivered = 0;
  std::chrono::microseconds interval{0};  // zero: no valid sample this time
  uint64_t delivery_rate = 0;             // bytes per second over `interval`
  bool is_app_limited = false;            // the sender had nothing to send when that segment left
  std::chrono::microseconds rtt{0};       // of the newest acknowledged segment; zero: a retransmission
  uint32_t prior_in_flight = 0;
  uint32_t in_flight = 0;     // after this acknowledgement
  uint32_t tx_in_flight = 0;  // in flight when the newest acknowledged segment was sent
  uint64_t lost = 0;          // bytes marked lost since that segment was sent
  uint64_t newly_lost = 0;    // bytes marked lost with this acknowledgement
  bool in_recovery = false;   // a fast recovery is under way
  uint32_t mss = 0;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  // Bytes per second the sender spreads its segments at; 0: no pacing, the window alone limits.
  virtual uint64_t PacingRate() const { return 0; }
  // Every acknowledgement that moved anything, after OnAck, with the sample it gave.
  virtual void OnRateSample(const RateSample&) {}
  // The congestion window in bytes.
  virtual uint32_t Window() const = 0;
  // `acked` new bytes were acknowledged at `now`; `rtt` is the smoothed round trip (zero when
  // not known yet).
  virtual void OnAck(uint32_t acked, std::chrono::steady_clock::time_point now, std::chrono::microseconds rtt) = 0;
  // Three duplicate acknowledgements: the start of a fast recovery.
  virtual void OnLoss(std::chrono::steady_clock::time_point now) = 0;
  // The retransmission timer went off.
  virtual void OnTimeout() = 0;
  virtual std::string_view Name() const = 0;
};
using CongestionControlPtr = std::unique_ptr<CongestionControl>;

// "reno", "cubic", "bbr" or "bbr3"; an empty name is cubic. Other names: null.
CongestionControlPtr NewCongestionControl(std::string_view name, uint32_t mss);
// BBR: the first generation as published (v3 false) or BBRv3 as the IETF draft gives it.
CongestionControlPtr NewBbr(uint32_t mss, bool v3);

}  // namespace engine::listener::tun::ipstack

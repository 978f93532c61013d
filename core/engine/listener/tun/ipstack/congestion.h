#pragma once
// Congestion control of the user-space TCP: the sender asks the controller for its window and
// reports acknowledgements, losses and time-outs. "reno" and "cubic" are built here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace engine::listener::tun::ipstack {

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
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

// "reno" or "cubic"; an empty name is cubic. Other names: null.
CongestionControlPtr NewCongestionControl(std::string_view name, uint32_t mss);

}  // namespace engine::listener::tun::ipstack

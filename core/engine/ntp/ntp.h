#pragma once
// The engine's clock correction: the offset between the system clock and the configured NTP
// server, read by every TLS handshake and the protocols that stamp their packets.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace engine::ntp {

namespace detail {
inline std::atomic<int64_t> offset{0};
}

// Positive when the server's clock is ahead of the system clock.
inline void SetOffset(std::chrono::nanoseconds d) { detail::offset.store(d.count(), std::memory_order_relaxed); }
inline std::chrono::nanoseconds GetOffset() {
  return std::chrono::nanoseconds(detail::offset.load(std::memory_order_relaxed));
}
// The system time plus the offset.
inline std::chrono::system_clock::time_point Now() {
  auto now = std::chrono::system_clock::now();
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(GetOffset());
}

}  // namespace engine::ntp

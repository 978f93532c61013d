#pragma once
// Units of the congestion senders: byte counts and times as the QUIC connection's seam has
// them; bandwidths in bits per second, all ones meaning infinite. Products that can leave
// 64 bits saturate instead of wrapping.

#include <cstdint>
#include <limits>

#include "core/engine/component/quic/congestion.h"

namespace engine::transport::tuic::congestion {

using component::quic::ByteCount;
using component::quic::MonoDuration;
using component::quic::MonoTime;
using Bandwidth = uint64_t;  // bits per second

inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
// The QUIC side's infinite byte count.
inline constexpr ByteCount kMaxByteCount = (int64_t{1} << 62) - 1;
inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMillisecond = 1'000'000;
inline constexpr int64_t kSecond = 1'000'000'000;
// Bits per second times nanoseconds over this is bytes.
inline constexpr uint64_t kBitsPerByteSecond = 8 * uint64_t(kSecond);

// a * b / c, saturated to the unsigned range (c > 0).
inline uint64_t MulDivSat(uint64_t a, uint64_t b, uint64_t c) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b / c;
  return r > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(r);
}

// A non-negative byte figure taken from an unsigned one, at most the infinite byte count.
inline ByteCount ToBytesSat(uint64_t v) { return v > uint64_t(kMaxByteCount) ? kMaxByteCount : ByteCount(v); }

// window × 10^9 / srtt × 8: the rate that sends one window per smoothed RTT; infinite without
// an RTT.
inline Bandwidth WindowBandwidth(ByteCount window, MonoDuration srtt) {
  if (srtt <= 0 || window <= 0) return srtt <= 0 ? kInfiniteBandwidth : 0;
  uint64_t bytes_per_second = MulDivSat(uint64_t(window), kSecond, uint64_t(srtt));
  return bytes_per_second > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : bytes_per_second * 8;
}

}  // namespace engine::transport::tuic::congestion

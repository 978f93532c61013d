#pragma once
// The fast generator of values that only shape traffic or pick among equals (frame masks,
// host, path and user-agent picks), never of keys or nonces:
// a per-thread xoshiro256** seeded from the system's random source, so concurrent callers
// never contend.

#include <cstdint>

namespace engine::common::utils {

uint64_t FastRandUint64();
// Uniform in [0, n); n > 0.
inline uint64_t FastRandN(uint64_t n) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(FastRandUint64()) * n) >> 64);
}

}  // namespace engine::common::utils

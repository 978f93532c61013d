/*
 * Keeps one generator per thread, seeded on that thread's first call and stepped once for each
 * number asked for.
 */
#include "core/engine/common/utils/fastrand.h"

#include <random>

namespace engine::common::utils {

namespace {
struct Xoshiro {
  uint64_t s[4];
  Xoshiro() {
    std::random_device rd;
    for (auto& w : s) w = (uint64_t(rd()) << 32) ^ rd();
    // Next only xors, shifts and rotates these words, so an all-zero state would give 0 forever.
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t Next() {
    uint64_t r = Rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return r;
  }
};
}  // namespace

uint64_t FastRandUint64() {
  thread_local Xoshiro g;
  return g.Next();
}

}  // namespace engine::common::utils

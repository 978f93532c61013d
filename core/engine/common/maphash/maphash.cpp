/*
 * Draws a nonzero 64-bit seed from the kernel, with a fallback generator, and hashes byte ranges
 * with XXH3 under the seed the caller passes in.
 */
#include "core/engine/common/maphash/maphash.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace engine::common::maphash {

uint64_t MakeSeed() {
  uint64_t seed = 0;
  while (seed == 0) {
    ssize_t n = getrandom(&seed, sizeof(seed), 0);
    if (n != static_cast<ssize_t>(sizeof(seed))) {
      // An interrupted call leaves seed at 0, so the loop draws again.
      if (n < 0 && errno == EINTR) continue;
      // Without getrandom the device generator still gives a per-process seed.
      std::random_device rd;
      seed = (static_cast<uint64_t>(rd()) << 32) | rd();
    }
  }
  return seed;
}

uint64_t Bytes(uint64_t seed, const void* data, size_t len) {
  return XXH3_64bits_withSeed(data, len, seed);
}

}  // namespace engine::common::maphash

#include "core/engine/common/utils/forks.h"

#include <pthread.h>

#include <atomic>

namespace engine::common::utils {

namespace {

std::atomic<uint64_t> gForkGeneration{0};

}  // namespace

uint64_t ForkGeneration() {
  // Registered before the first pool is filled, so no fork after it goes uncounted.
  static const int hook =
      pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); });
  (void)hook;
  return gForkGeneration.load(std::memory_order_relaxed);
}

}  // namespace engine::common::utils

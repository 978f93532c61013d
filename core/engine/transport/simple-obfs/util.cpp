/*
 * Draws uniform integers from a generator seeded once per thread, so threads share no state.
 */
#include "core/engine/transport/simple-obfs/util.h"

#include <random>

namespace engine::transport::simpleobfs {

int RandIntn(int n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return int(std::uniform_int_distribution<int64_t>(0, n - 1)(gen));
}

}  // namespace engine::transport::simpleobfs

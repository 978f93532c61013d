#pragma once
// Small helpers of the disguises.

#include <cstdint>

namespace engine::transport::simpleobfs {

// A uniform integer in [0, n) from the general pseudo-random source.
int RandIntn(int n);

}  // namespace engine::transport::simpleobfs

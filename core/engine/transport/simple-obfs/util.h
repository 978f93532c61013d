#pragma once
// Small helpers of the disguises.

#include <cstdint>
#include <span>
#include <string>

namespace engine::transport::simpleobfs {

// A uniform integer in [0, n) from the general pseudo-random source.
int RandIntn(int n);
// URL-safe Base64 with "=" padding.
std::string URLBase64(std::span<const uint8_t> b);

}  // namespace engine::transport::simpleobfs

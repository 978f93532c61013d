#include "core/engine/transport/simple-obfs/util.h"

#include <random>

namespace engine::transport::simpleobfs {

int RandIntn(int n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return int(std::uniform_int_distribution<int64_t>(0, n - 1)(gen));
}

std::string URLBase64(std::span<const uint8_t> b) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlpha[(v >> s) & 63];
  }
  if (size_t rest = b.size() - i) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (rest == 2) v |= uint32_t(b[i + 1]) << 8;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += rest == 2 ? kAlpha[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace engine::transport::simpleobfs

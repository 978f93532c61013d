#pragma once
// Bytes written as hexadecimal text in the tests' vectors; anything but hex digits separates.

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace engine::transport::shadowquic::testing {

inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace engine::transport::shadowquic::testing

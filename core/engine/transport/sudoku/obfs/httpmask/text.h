/*
 * Small string helpers: two return fresh strings, trimmed or lower-cased, and the third views text
 * as bytes without copying it.
 */
#pragma once
// Text helpers the tunnel's sources share.

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/utils/strings.h"

namespace engine::transport::sudoku::httpmask::text {

inline std::string Trim(std::string_view s) { return std::string(common::utils::TrimSpace(s)); }
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
// The span borrows the characters of s, so it is valid only while that storage lives unchanged.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace engine::transport::sudoku::httpmask::text

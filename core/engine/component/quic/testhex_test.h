#pragma once
// Hex helpers of the package's tests, and the inputs that the packet-protection examples of
// both versions share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::component::quic::testing {

inline std::vector<uint8_t> Unhex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
template <class C>
std::string Hex(const C& c) {
  return Hex(c.data(), c.size());
}

// The client's first destination connection ID of the worked examples.
inline constexpr std::string_view kExampleDCID = "8394c8f03e515708";
// The payload of the server's Initial in the worked examples: an ACK and the ServerHello.
inline constexpr std::string_view kServerInitialPlain =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a12001301"
    "00002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";

}  // namespace engine::component::quic::testing

/*
 * Writes and reads fixed-width integers byte by byte, so the result depends on neither the host's
 * byte order nor the pointer's alignment.
 */
#pragma once
// Byte-order helpers of the mux frame codecs.

#include <cstdint>

namespace engine::transport::mux::wire {

inline void PutU16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint16_t GetU16BE(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void PutU32BE(uint8_t* p, uint32_t v) {
  // Fills from the last byte back: 0x01020304 is stored as 01 02 03 04.
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
// Each byte is widened to unsigned before its shift, as a top byte of 0x80 or more would not fit a
// signed int.
inline uint32_t GetU32BE(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void PutU64BE(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
inline uint64_t GetU64BE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline void PutU16LE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline uint16_t GetU16LE(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void PutU32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i, v >>= 8) p[i] = uint8_t(v);
}
inline uint32_t GetU32LE(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace engine::transport::mux::wire

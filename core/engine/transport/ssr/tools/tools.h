#pragma once
// What the ShadowsocksR plug-ins and protocols share: keyed hashes and digests that allocate
// nothing, the xorshift128+ generator both ends of a connection step in lockstep, and the
// random sources and clock, which tests replace to get byte-exact first writes.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace engine::transport::ssr::tools {

// A hash value of up to 20 bytes (16 for MD5, 20 for SHA-1).
struct Sum {
  std::array<uint8_t, 20> b{};
  uint8_t n = 0;
  std::span<const uint8_t> span() const { return {b.data(), n}; }
  const uint8_t* data() const { return b.data(); }
  uint8_t operator[](size_t i) const { return b[i]; }
};

// HMAC with the key given in one or two parts (key = a || b), over one or two message parts.
Sum HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> msg);
Sum HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> msg);
Sum HmacMD5(std::span<const uint8_t> keyA, std::span<const uint8_t> keyB, std::span<const uint8_t> msg,
            std::span<const uint8_t> msg2 = {});
Sum HmacSHA1(std::span<const uint8_t> keyA, std::span<const uint8_t> keyB, std::span<const uint8_t> msg,
             std::span<const uint8_t> msg2 = {});
Sum MD5Sum(std::span<const uint8_t> b);
Sum SHA1Sum(std::span<const uint8_t> b);

// The keyed hash and digest slots a protocol variant fills with the MD5 or the SHA-1 pair.
using HmacFunc = Sum (*)(std::span<const uint8_t>, std::span<const uint8_t>, std::span<const uint8_t>,
                         std::span<const uint8_t>);
using DigestFunc = Sum (*)(std::span<const uint8_t>);

// xorshift128+ with the shifts 23, 17, 26; unsigned, logical shifts, little-endian seeding.
// Not a secret source: its arithmetic is part of the auth_chain wire format.
struct XorShift128Plus {
  uint64_t s[2] = {0, 0};
  uint64_t Next() {
    uint64_t x = s[0];
    const uint64_t y = s[1];
    s[0] = y;
    x ^= x << 23;
    s[1] = x ^ y ^ (x >> 17) ^ (y >> 26);
    return s[1] + y;
  }
  // Bytes past the 16th are ignored; a shorter seed is padded with zeros.
  void InitFromBin(std::span<const uint8_t> seed);
  // As InitFromBin with bytes 0 and 1 replaced by the length's low 16 bits, then four steps.
  void InitFromBinAndLength(std::span<const uint8_t> seed, int64_t length);
};

uint32_t CRC32(std::span<const uint8_t> b);
uint32_t CRC32(uint32_t crc, std::span<const uint8_t> b);
uint32_t Adler32(std::span<const uint8_t> b);

// The random sources and the clock of every ShadowsocksR layer. Secure fills key material,
// ids and padding bytes; Intn and Uint64 are the general source that only shapes traffic.
struct Sources {
  std::function<void(std::span<uint8_t>)> Secure;
  std::function<uint64_t(uint64_t)> Intn;  // uniform in [0, n), n > 0
  std::function<uint64_t()> Uint64;
  std::function<int64_t()> UnixNow;  // seconds, from the engine's corrected clock
};
const Sources& Random();
// Replaces the sources (tests); an empty member keeps the default one. Returns the old set.
Sources SetSourcesForTest(Sources s);

inline void SecureRandom(std::span<uint8_t> b) {
  if (!b.empty()) Random().Secure(b);
}
inline uint64_t Intn(uint64_t n) { return Random().Intn(n); }

inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Constant-time comparison of two equal-length byte strings.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace engine::transport::ssr::tools

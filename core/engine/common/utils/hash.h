#pragma once
// Content hashes of downloads and the process-seeded text hash.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::common::utils {

// An MD5 digest; all zero means no hash.
struct HashType {
  std::array<uint8_t, 16> md5{};

  bool Equal(const HashType& o) const { return md5 == o.md5; }
  std::vector<uint8_t> Bytes() const { return {md5.begin(), md5.end()}; }
  std::string String() const;  // 32 lower-case hexadecimal digits
  Result<std::string> MarshalText() const { return String(); }
  // Leaves the value unchanged on failure.
  Result<void> UnmarshalText(std::string_view text);
  Result<std::vector<uint8_t>> MarshalBinary() const { return Bytes(); }
  Result<void> UnmarshalBinary(std::span<const uint8_t> data);
  static constexpr int Len() { return 16; }
  bool IsValid() const;
  friend bool operator==(const HashType&, const HashType&) = default;
};

HashType MakeHash(std::span<const uint8_t> data);
inline HashType MakeHash(std::string_view data) {
  return MakeHash(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// A 64-bit keyed hash of the text; the key is drawn once per process and never 0.
uint64_t MapHash(std::string_view s);

// The 8-byte global id of a packet flow: MapHash of the material, least significant
// byte first.
std::array<uint8_t, 8> GlobalID(std::string_view material);

}  // namespace engine::common::utils

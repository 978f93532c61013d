#pragma once
// Base64 in the four forms of RFC 4648: the standard and the URL-safe alphabet, each with "="
// padding or without. Decoding is strict: a character outside the alphabet, padding where
// the form has none or in the wrong place, a length no quantum can have, and unused bits of
// the last quantum that are not zero are all refused ("illegal base64 data at input byte N").
// Line breaks are not skipped: a reader of wrapped text filters them out first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::common::encoding::base64 {

class Encoding {
 public:
  constexpr Encoding(bool url, bool padded, bool strict = true) : url_(url), padded_(padded), strict_(strict) {}

  // The same form, accepting non-zero unused bits in the last quantum (what some peers and
  // older files write); they are dropped.
  constexpr Encoding Lenient() const { return Encoding(url_, padded_, false); }

  // The length of the text for n bytes.
  size_t EncodedLen(size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }
  // The most bytes a text of n characters decodes to.
  size_t DecodedLen(size_t n) const { return padded_ ? n / 4 * 3 : n * 6 / 8; }

  // Writes EncodedLen(src.size()) characters to dst.
  void Encode(char* dst, std::span<const uint8_t> src) const;
  std::string EncodeToString(std::span<const uint8_t> src) const;
  std::string EncodeToString(std::string_view src) const;

  // Writes the bytes to dst (room for DecodedLen(src.size())) and gives their count.
  Result<size_t> Decode(uint8_t* dst, std::string_view src) const;
  Result<std::vector<uint8_t>> DecodeString(std::string_view src) const;

 private:
  bool url_, padded_, strict_;
};

inline constexpr Encoding StdEncoding(false, true);
inline constexpr Encoding URLEncoding(true, true);
inline constexpr Encoding RawStdEncoding(false, false);
inline constexpr Encoding RawURLEncoding(true, false);

}  // namespace engine::common::encoding::base64

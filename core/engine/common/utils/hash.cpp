/*
 * Makes MD5 digests, converts them to and from hexadecimal text and raw bytes, and computes a
 * seeded 64-bit hash of text. Parsing stores a digest only after the whole input has passed its
 * checks. The text hash takes its seed from one value held for the life of the process, so its
 * results can be compared only within that process.
 */
#include "core/engine/common/utils/hash.h"

#include <openssl/evp.h>

#include "core/engine/common/maphash/maphash.h"
#include "core/engine/common/utils/strings.h"

namespace engine::common::utils {
namespace {

// The invalid-byte error text of the hex decoder: "U+0067 'g'", the character only when printable.
Error InvalidByte(char c) {
  // Without this cast a byte from 0x80 up could turn negative and print as a sign-extended number.
  auto u = static_cast<unsigned char>(c);
  std::string text = Sprintf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(u));
  if (u >= 0x20 && u < 0x7f) text += std::string(" '") + c + "'";
  return NewError(std::move(text));
}

uint64_t ProcessSeed() {
  static const uint64_t seed = maphash::MakeSeed();
  return seed;
}

}  // namespace

std::string HashType::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : md5) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Result<void> HashType::UnmarshalText(std::string_view text) {
  // The division lets 33 characters through (33 / 2 = 16), leaving them to the odd-length check
  // below; 31 gives 15 and stops here.
  if (text.size() / 2 != 16) return NewError("invalid hash length");
  // The hexadecimal decoder's own checks, in its order: digits first, then the length.
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    for (size_t k = i; k < i + 2; k++) {
      if (HexDigitValue(text[k]) < 0) {
        return InvalidByte(text[k]);
      }
    }
    out[i / 2] = static_cast<uint8_t>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1]));
  }
  // The loop has covered the first 32 characters, so the last one is still unchecked; a bad digit
  // there is reported ahead of the odd length.
  if (text.size() % 2 != 0) {
    if (HexDigitValue(text.back()) < 0) {
      return InvalidByte(text.back());
    }
    return NewError("encoding/hex: odd length hex string");
  }
  md5 = out;
  return Ok();
}

Result<void> HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != md5.size()) return NewError("invalid hash length");
  std::copy(data.begin(), data.end(), md5.begin());
  return Ok();
}

bool HashType::IsValid() const {
  for (uint8_t b : md5) {
    if (b != 0) return true;
  }
  return false;
}

HashType MakeHash(std::span<const uint8_t> data) {
  HashType h;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), h.md5.data(), &len, EVP_md5(), nullptr);
  return h;
}

uint64_t MapHash(std::string_view s) { return maphash::Comparable(ProcessSeed(), s); }

std::array<uint8_t, 8> GlobalID(std::string_view material) {
  uint64_t h = MapHash(material);
  std::array<uint8_t, 8> out{};
  // For h = 0x0102030405060708, out[0] is 0x08 and out[7] is 0x01, whatever the machine's byte
  // order.
  for (size_t i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

}  // namespace engine::common::utils

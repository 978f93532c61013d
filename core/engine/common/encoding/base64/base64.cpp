/*
 * Converts between bytes and base64 text through a 24-bit word, three bytes against four
 * characters. The url_ flag picks the alphabet, padded_ the form of the tail and strict_ the check
 * on leftover bits. Encode and Decode write to the caller's buffer without checking its size; the
 * string forms size one with EncodedLen or DecodedLen and then call them.
 */
#include "core/engine/common/encoding/base64/base64.h"

#include <array>

namespace engine::common::encoding::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character -> 6-bit value; -1 outside the alphabet.
constexpr std::array<int8_t, 256> DecodeMap(const char* alphabet) {
  std::array<int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return m;
}

constexpr auto kStdMap = DecodeMap(kStd);
constexpr auto kURLMap = DecodeMap(kURL);

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

void Encoding::Encode(char* dst, std::span<const uint8_t> src) const {
  const char* a = url_ ? kURL : kStd;
  size_t i = 0;
  const size_t whole = src.size() / 3 * 3;
  for (; i < whole; i += 3) {
    uint32_t v = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
    *dst++ = a[(v >> 18) & 63];
    *dst++ = a[(v >> 12) & 63];
    *dst++ = a[(v >> 6) & 63];
    *dst++ = a[v & 63];
  }
  const size_t rest = src.size() - i;
  if (rest == 0) return;
  // One or two bytes are left; the missing low bits stay zero, so "f" gives Z (25) and g (32).
  uint32_t v = uint32_t(src[i]) << 16;
  if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
  *dst++ = a[(v >> 18) & 63];
  *dst++ = a[(v >> 12) & 63];
  if (rest == 2)
    *dst++ = a[(v >> 6) & 63];
  else if (padded_)
    *dst++ = '=';
  if (padded_) *dst++ = '=';
}

std::string Encoding::EncodeToString(std::span<const uint8_t> src) const {
  std::string out(EncodedLen(src.size()), '\0');
  Encode(out.data(), src);
  return out;
}

std::string Encoding::EncodeToString(std::string_view src) const {
  return EncodeToString(std::span(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

// On failure dst may already hold decoded bytes, since a quantum is written before its last
// checks.
Result<size_t> Encoding::Decode(uint8_t* dst, std::string_view src) const {
  const auto& map = url_ ? kURLMap : kStdMap;
  size_t si = 0, n = 0;
  for (;;) {
    // One quantum: up to four characters, the last one possibly shortened by padding or,
    // in the unpadded forms, by the end of the text.
    uint32_t q[4] = {};
    size_t len = 4;
    bool garbage = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return n;
        // One character carries 6 bits, less than a byte. The error names the first character of
        // the unfinished quantum.
        if (j == 1 || padded_) return Corrupt(si - j);
        len = j;
        break;
      }
      const unsigned char in = static_cast<unsigned char>(src[si++]);
      if (int v = map[in]; v >= 0) {
        q[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (in != '=' || !padded_) return Corrupt(si - 1);
      // Padding ends the text: "xx==" or "xxx=".
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        // A text cut off after one "=" is reported at its end: "Zg=" gives 3.
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      // Text after the padding is only noted here, so that non-zero unused bits are reported
      // first.
      garbage = si < src.size();
      len = j;
      break;
    }
    const uint32_t v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
    const uint8_t b0 = uint8_t(v >> 16), b1 = uint8_t(v >> 8), b2 = uint8_t(v);
    dst[n] = b0;
    // Bytes the quantum lacks must not be written: for two unpadded characters dst need only have
    // room for one.
    if (len >= 3) dst[n + 1] = b1;
    if (len == 4) dst[n + 2] = b2;
    // Unused bits must be zero, so that every value has a single text.
    if (strict_ && len == 3 && b2 != 0) return Corrupt(si - 1);
    if (strict_ && len == 2 && (b1 != 0 || b2 != 0)) return Corrupt(si - 2);
    if (garbage) return Corrupt(si);
    // Four characters give 3 bytes, three give 2, two give 1.
    n += len - 1;
    if (len < 4) return n;
  }
}

Result<std::vector<uint8_t>> Encoding::DecodeString(std::string_view src) const {
  // DecodedLen is an upper bound: "Zg==" reserves 3 bytes and keeps 1.
  std::vector<uint8_t> out(DecodedLen(src.size()));
  auto n = Decode(out.data(), src);
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace engine::common::encoding::base64

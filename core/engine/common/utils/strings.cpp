/*
 * ASCII helpers that look at single bytes, and a reversal that decodes UTF-8 into code points and
 * encodes them again from the last to the first. TrimSpace returns a view into the caller's text
 * and must not outlive it; the upper-casing and the reversal return new strings.
 */
#include "core/engine/common/utils/strings.h"

#include "core/engine/common/utf8/utf8.h"

namespace engine::common::utils {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decodes one code point; invalid input gives U+FFFD and a length of 1.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  uint32_t r;
  size_t n = utf8::DecodeRune(s, i, &r);
  // The length of 1 keeps the loop in Reverse moving past a bad byte.
  if (n == 0) return {utf8::kRuneError, 1};
  return {r, n};
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

std::string Reverse(std::string_view s) {
  std::vector<uint32_t> runes;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    runes.push_back(r);
    i += n;
  }
  std::string out;
  // Only a starting size: an invalid byte grows from one byte to the three of U+FFFD.
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) utf8::AppendRune(out, *it);
  return out;
}

}  // namespace engine::common::utils

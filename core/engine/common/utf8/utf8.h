#pragma once
// UTF-8 encoding and decoding of single code points, shared by the engine's text formatting,
// the JSON readers of the helper and the updater, and the UTF-16 conversions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::common::utf8 {

inline constexpr uint32_t kRuneError = 0xFFFD;

// Appends the UTF-8 form of r; a surrogate or a value past U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, uint32_t r);

// Decodes the sequence that starts at s[i] (i < s.size()) into *r. Gives its length, or 0
// when it is not valid UTF-8: a stray or truncated sequence, an overlong form, a surrogate,
// or a value past U+10FFFF.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r);

// True when the whole text is valid UTF-8.
bool Valid(std::string_view s);

}  // namespace engine::common::utf8

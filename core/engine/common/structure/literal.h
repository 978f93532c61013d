#pragma once
// Number literals as configuration text writes them, shared by the YAML resolver and the
// decoder's text conversions.

#include <cstdint>
#include <string>
#include <string_view>

namespace engine::common::structure::internal {

enum class LiteralStatus { kOk, kSyntax, kRange };

// An integer literal: optional sign, then 0x/0X, 0o/0O (or a plain leading 0), 0b/0B or
// decimal. With `strict_underscores` a "_" may only stand between digits or after a prefix;
// otherwise every "_" is dropped first. The magnitude is checked against `bits` (signed:
// the range of that width; unsigned: no sign allowed).
LiteralStatus ParseSigned(std::string_view s, int bits, bool strict_underscores, int64_t* out);
LiteralStatus ParseUnsigned(std::string_view s, int bits, bool strict_underscores, uint64_t* out);
// A real: decimal with optional fraction and exponent, hexadecimal with a p exponent,
// "inf"/"infinity"/"nan" in any case with an optional sign, "_" between digits.
LiteralStatus ParseReal(std::string_view s, int bits, double* out);

// strconv-style messages: `strconv.ParseInt: parsing "x": invalid syntax`.
std::string LiteralError(std::string_view func, std::string_view text, LiteralStatus status);

// The shortest text that reads back as the same real, in exponent form with a capital E
// ("1.5E+00", "1E+02"); `bits` 32 formats at single precision.
std::string FormatRealE(double f, int bits);

}  // namespace engine::common::structure::internal

/*
 * Parses integer and real literals and formats reals, reporting bad syntax apart from values out
 * of range. Both integer parsers go through Magnitude, which yields a sign and an unsigned 64-bit
 * magnitude, and then apply their own width check. ParseReal handles infinities and NaN itself and
 * leaves the digits to std::from_chars. Underscores are checked on the original text before Strip
 * removes them, because their positions are lost afterwards.
 */
#include "core/engine/common/structure/literal.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/engine/common/errors/errors.h"

namespace engine::common::structure::internal {
namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// "_" only between digits or right after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' for the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. "0x_1" and "1_000" pass; "_1", "1__0" and "1_.5"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the end, as in "1_", has no digit after it.
  return saw != '_';
}

std::string Strip(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Sign and magnitude of an integer literal with a base prefix.
LiteralStatus Magnitude(std::string_view s, bool strict, bool* neg, uint64_t* mag) {
  if (s.empty()) return LiteralStatus::kSyntax;
  if (strict && s.find('_') != std::string_view::npos && !UnderscoreOK(s)) return LiteralStatus::kSyntax;
  std::string digits = Strip(s);
  std::string_view d = digits;
  *neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    *neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() >= 2 && d[0] == '0') {
    char p = Lower(d[1]);
    if (p == 'x') {
      base = 16, d.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, d.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, d.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "010" gives 8, and "08" fails as syntax. A lone "0" is
      // too short for this branch and stays decimal.
      base = 8, d.remove_prefix(1);
    }
  }
  // Catches a prefix with no digits, such as "0x", and a second sign.
  if (d.empty() || d[0] == '+' || d[0] == '-') return LiteralStatus::kSyntax;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), *mag, base);
  // Tested before the range error, because from_chars runs past all digits even on overflow; an
  // overlong number followed by a stray letter is therefore a syntax error.
  if (end != d.data() + d.size()) return LiteralStatus::kSyntax;
  if (ec == std::errc::result_out_of_range) return LiteralStatus::kRange;
  if (ec != std::errc()) return LiteralStatus::kSyntax;
  return LiteralStatus::kOk;
}

}  // namespace

LiteralStatus ParseSigned(std::string_view s, int bits, bool strict, int64_t* out) {
  bool neg = false;
  uint64_t mag = 0;
  auto st = Magnitude(s, strict, &neg, &mag);
  if (st != LiteralStatus::kOk) return st;
  uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is one less
  // For 8 bits the limit is 128, so "-128" passes and "128" does not. The negation below is done
  // in unsigned arithmetic, so the lowest int64 does not overflow.
  if (neg ? mag > limit : mag >= limit) return LiteralStatus::kRange;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return LiteralStatus::kOk;
}

LiteralStatus ParseUnsigned(std::string_view s, int bits, bool strict, uint64_t* out) {
  // Magnitude would accept a sign, so even "+5" has to be refused here.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) return LiteralStatus::kSyntax;
  bool neg = false;
  uint64_t mag = 0;
  auto st = Magnitude(s, strict, &neg, &mag);
  if (st != LiteralStatus::kOk) return st;
  // The width test comes first because shifting a 64-bit value by 64 is undefined. For 8 bits, 256
  // >> 8 is 1 and out of range.
  if (bits < 64 && mag >> bits) return LiteralStatus::kRange;
  *out = mag;
  return LiteralStatus::kOk;
}

LiteralStatus ParseReal(std::string_view s, int bits, double* out) {
  if (s.empty()) return LiteralStatus::kSyntax;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower += Lower(c);
  if (lower == "inf" || lower == "infinity") {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return LiteralStatus::kOk;
  }
  if (lower == "nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return LiteralStatus::kOk;
  }
  if (body.find('_') != std::string_view::npos && !UnderscoreOK(body)) return LiteralStatus::kSyntax;
  std::string digits = Strip(body);
  // from_chars accepts a leading minus, so without this "--5" would be read as 5.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return LiteralStatus::kSyntax;
  auto fmt = std::chars_format::general;
  std::string_view d = digits;
  if (d.size() > 2 && d[0] == '0' && Lower(d[1]) == 'x') {
    fmt = std::chars_format::hex;
    // from_chars expects hexadecimal digits without the 0x prefix.
    d.remove_prefix(2);
    if (d.find_first_of("pP") == std::string_view::npos) return LiteralStatus::kSyntax;  // hex needs an exponent
  } else if (d.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
    // from_chars would itself read forms such as "nan(1)"; the character filter keeps them out.
    return LiteralStatus::kSyntax;
  }
  double v = 0;
  std::errc ec;
  const char* end;
  // Single precision is parsed straight to float, so the text is rounded once and not first to
  // double.
  if (bits == 32) {
    float f = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), f, fmt);
    ec = r.ec, end = r.ptr, v = f;
  } else {
    auto r = std::from_chars(d.data(), d.data() + d.size(), v, fmt);
    ec = r.ec, end = r.ptr;
  }
  if (end != d.data() + d.size()) return LiteralStatus::kSyntax;
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; only too large is a range error.
    std::string text(d);
    if (fmt == std::chars_format::hex) text = "0x" + text;
    // from_chars reports too large and too small alike, so strtod tells them apart: "1e400"
    // becomes infinite and is a range error, "1e-400" falls through to zero. For 32 bits "1e39" is
    // finite here but above the float maximum.
    double approx = std::strtod(text.c_str(), nullptr);
    if (std::isinf(approx) || (bits == 32 && std::fabs(approx) > std::numeric_limits<float>::max())) {
      *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return LiteralStatus::kRange;
    }
    v = 0;
  } else if (ec != std::errc()) {
    return LiteralStatus::kSyntax;
  }
  *out = neg ? -v : v;
  return LiteralStatus::kOk;
}

std::string LiteralError(std::string_view func, std::string_view text, LiteralStatus status) {
  return Sprintf("strconv.%s: parsing %q: %s", func, std::string(text),
                 std::string(status == LiteralStatus::kRange ? "value out of range" : "invalid syntax"));
}

std::string FormatRealE(double f, int bits) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    // Narrowing first gives the shortest float text: 0.1f prints as 1E-01, while as a double it
    // would print as 1.0000000149011612E-01.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  }
  std::string s(buf, r.ptr);
  for (auto& c : s)
    if (c == 'e') c = 'E';
  return s;
}

}  // namespace engine::common::structure::internal

#include "core/engine/common/utils/bps.h"

#include <charconv>
#include <string>

namespace engine::common::utils {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The white space class of the regular expression dialect: \t \n \f \r and blank.
bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "^(\d+)\s*([KMGT]?)([Bb])ps$", by hand.
uint64_t ParseUnit(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) i++;
  if (i == 0) return 0;
  std::string_view digits = s.substr(0, i);
  while (i < s.size() && IsRegexSpace(s[i])) i++;
  uint64_t factor = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': factor = 1000ULL, i++; break;
      case 'M': factor = 1000000ULL, i++; break;
      case 'G': factor = 1000000000ULL, i++; break;
      case 'T': factor = 1000000000000ULL, i++; break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'b' && s[i] != 'B')) return 0;
  bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) {
      n = UINT64_MAX;  // a digit string past 64 bits saturates
      break;
    }
    n = n * 10 + d;
  }
  uint64_t v = n * factor;  // modulo 2^64
  return bits ? v / 8 : v;
}

}  // namespace

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  // A bare signed integer means megabits per second.
  std::string_view num = s;
  if (num.front() == '+') num.remove_prefix(1);
  int64_t n = 0;
  if (!num.empty() && num.front() != '+' && !(s.front() == '+' && num.front() == '-')) {
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec == std::errc() && p == num.data() + num.size()) return ParseUnit(std::to_string(n) + " Mbps");
  }
  return ParseUnit(s);
}

}  // namespace engine::common::utils

/*
 * Matches a connection by its process name or path, using folded equality, a compiled expression
 * or a wildcard, depending on the rule type. Folded equality decodes both strings one code point
 * at a time and compares the folded values.
 */
#include "core/engine/rules/common/process.h"

#include <algorithm>

#include "core/engine/component/wildcard/wildcard.h"

namespace engine::rules::common {
namespace {

// Decodes one code point; malformed bytes stand for themselves.
char32_t Next(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. For C3 A9 the mask leaves 3, and
  // (3 << 6) | 0x29 gives 0xE9.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len <= 1 || i + static_cast<size_t>(len) > s.size()) {
    i++;
    return len == 1 ? b : 0xDC00 + b;  // a lone surrogate never equals a decoded letter
  }
  char32_t c = b & (0x7F >> len);
  for (int k = 1; k < len; k++) {
    auto cb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cb & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh.
      i++;
      return 0xDC00 + b;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += static_cast<size_t>(len);
  return c;
}

// Maps capitals to small letters by fixed offsets: 0x410 becomes 0x430. In the paired Latin blocks
// the capital is the even code in some ranges and the odd one in others, hence the parity tests.
char32_t Fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

std::string LowerASCII(std::string_view s) { return ToLower(s); }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Fold(Next(a, i)) != Fold(Next(b, j))) return false;
  }
  // The loop stops at the shorter string, so "ab" and "abc" are told apart only here.
  return i == a.size() && j == b.size();
}

MatchResult Process::Match(Metadata& m, const RuleMatchHelper& h) {
  // Must come before the switch, whose cases read the process fields of m.
  if (h.FindProcess) h.FindProcess();
  bool ok = false;
  switch (rule_type_) {
    case constant::RuleType::ProcessName:
      ok = EqualFold(m.Process, pattern_);
      break;
    case constant::RuleType::ProcessPath:
      ok = EqualFold(m.ProcessPath, pattern_);
      break;
    case constant::RuleType::ProcessNameRegex:
      ok = regexp_->MatchString(m.Process);
      break;
    case constant::RuleType::ProcessPathRegex:
      ok = regexp_->MatchString(m.ProcessPath);
      break;
    case constant::RuleType::ProcessNameWildcard:
      ok = component::wildcard::Match(LowerASCII(pattern_), LowerASCII(m.Process));
      break;
    case constant::RuleType::ProcessPathWildcard: {
      auto path = LowerASCII(m.ProcessPath);
      // Only the path is converted, not the pattern: C:\Apps\x.exe is compared as c:/apps/x.exe.
      std::replace(path.begin(), path.end(), '\\', '/');
      ok = component::wildcard::Match(LowerASCII(pattern_), path);
      break;
    }
    default:
      break;
  }
  return {ok, adapter_};
}

Result<RulePtr> NewProcess(std::string pattern, std::string adapter, constant::RuleType type) {
  RegexPtr re;
  if (type == constant::RuleType::ProcessNameRegex || type == constant::RuleType::ProcessPathRegex) {
    auto r = Regex::Compile(pattern);
    // A bad expression fails here, because Match uses regexp_ without a null check for the two
    // regex kinds.
    if (!r) return r.error();
    re = std::move(*r);
  }
  return RulePtr(std::make_shared<Process>(std::move(pattern), std::move(adapter), type, std::move(re)));
}

}  // namespace engine::rules::common

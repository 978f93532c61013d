#include "core/engine/component/wildcard/wildcard.h"

namespace engine::component::wildcard {
namespace {

// Linear for one "*": on a mismatch the last "*" absorbs one more byte and matching resumes.
bool MatchByString(std::string_view p, std::string_view s) {
  size_t si = 0, pi = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      pi++;
      si++;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      pi = star + 1;
      si = ++mark;
    }
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  if (pattern == name) return true;
  return MatchByString(pattern, name);
}

}  // namespace engine::component::wildcard

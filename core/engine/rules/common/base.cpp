/*
 * Holds the factory of the catch-all rule and two text helpers for rule payloads.
 */
#include "core/engine/rules/common/base.h"

namespace engine::rules::common {

RulePtr NewMatch(std::string adapter) { return std::make_shared<MatchRule>(std::move(adapter)); }

// Bytes outside A to Z stay as they are, whatever the locale, so UTF-8 text keeps its non-ASCII
// letters unfolded.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "a / b" gives "a" and "b". "a/", "a//b" and a blank payload fail, because each has a piece that
// is empty after trimming.
Result<std::vector<std::string>> SplitNames(std::string_view payload, std::string_view empty_error) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = payload.find('/', start);
    auto name = payload.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (name.empty()) return NewError(std::string(empty_error));
    out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace engine::rules::common

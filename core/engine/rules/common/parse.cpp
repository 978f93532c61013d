/*
 * Cuts a rule line at every comma, trims the spaces around each part and sorts the parts into
 * type, payload, target and extra words. Kinds whose payload may hold commas get their middle
 * parts joined again. A second function turns the extra words into the two flags used by address
 * rules.
 */
#include "core/engine/rules/common/parse.h"

#include <algorithm>

#include "core/engine/common/utils/strings.h"

namespace engine::rules::common {
namespace {

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Kinds whose payload may hold commas of its own.
bool KeepsCommas(std::string_view tp) {
  static constexpr std::string_view kinds[] = {"AND",           "OR",
                                               "NOT",           "SUB-RULE",
                                               "DOMAIN-REGEX",  "PROCESS-NAME-REGEX",
                                               "PROCESS-PATH-REGEX"};
  return std::find(std::begin(kinds), std::end(kinds), tp) != std::end(kinds);
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool need_target) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = line.find(',', start);
    auto part = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    parts.emplace_back(TrimBlank(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  RulePayload out;
  out.type = engine::common::utils::ToUpperASCII(parts[0]);
  const size_t n = parts.size();
  if (n == 1) return out;
  if (KeepsCommas(out.type)) {
    size_t end = n;
    // With a target expected, the last part is taken as the target and everything between it and
    // the type is payload: "AND,((DOMAIN,a),(NETWORK,UDP)),P" gives payload
    // "((DOMAIN,a),(NETWORK,UDP))" and target "P". These kinds never fill params.
    if (need_target) {
      out.target = parts[n - 1];
      end = n - 1;
    }
    for (size_t i = 1; i < end; i++) {
      if (i > 1) out.payload += ',';
      out.payload += parts[i];
    }
    return out;
  }
  if (out.type == "MATCH") {
    out.target = parts[1];
    return out;
  }
  out.payload = parts[1];
  if (n == 2) return out;
  // Inner rules of a logic rule have no target, so their extra words begin at index 2 instead of
  // 3.
  size_t rest = 2;
  if (need_target) {
    out.target = parts[2];
    rest = 3;
  }
  out.params.assign(parts.begin() + static_cast<ptrdiff_t>(rest), parts.end());
  return out;
}

ParamFlags ParseParams(const std::vector<std::string>& params) {
  ParamFlags f;
  for (const auto& p : params) {
    if (p == "src") f.src = true;
  }
  // "src" implies no_resolve.
  f.no_resolve = f.src;
  for (const auto& p : params) {
    if (p == "no-resolve") f.no_resolve = true;
  }
  return f;
}

}  // namespace engine::rules::common

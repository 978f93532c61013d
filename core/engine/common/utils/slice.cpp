#include "core/engine/common/utils/slice.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace engine::common::utils {
namespace {

bool IsPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

enum class Kind { kText, kBool, kInt, kFloat, kNull };

// The kind a plain scalar resolves to, and the text that value prints as.
std::pair<Kind, std::string> Resolve(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (!IsPlain(n)) return {Kind::kText, s};
  if (s == "true" || s == "True" || s == "TRUE") return {Kind::kBool, "true"};
  if (s == "false" || s == "False" || s == "FALSE") return {Kind::kBool, "false"};
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {Kind::kNull, "<nil>"};
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  std::string_view d = digits;
  bool neg = false;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16, d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) {
    base = 8, d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) {
    base = 2, d.remove_prefix(2);
  }
  uint64_t v = 0;
  if (!d.empty()) {
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
    if (ec == std::errc() && p == d.data() + d.size() && (!neg || v <= (1ULL << 63))) {
      return {Kind::kInt, neg && v != 0 ? "-" + std::to_string(v) : std::to_string(v)};
    }
  }
  double f = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  if (ec == std::errc() && p == s.data() + s.size() && s.find_first_of(".eE") != std::string::npos) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), f);
    return {Kind::kFloat, std::string(buf, r.ptr)};
  }
  return {Kind::kText, s};
}

// Nested values print as Go prints them: [a b] for lists, map[k:v] with sorted keys.
std::string Text(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return Resolve(n).second;
    case YAML::NodeType::Sequence: {
      std::string out = "[";
      for (size_t i = 0; i < n.size(); i++) {
        if (i) out += ' ';
        out += Text(n[i]);
      }
      return out + "]";
    }
    case YAML::NodeType::Map: {
      std::map<std::string, std::string> sorted;
      for (const auto& kv : n) sorted[Text(kv.first)] = Text(kv.second);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value) {
  if (value.IsSequence()) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& e : value) out.push_back(Text(e));
    return out;
  }
  // A single text; a plain scalar that resolves to something else is not one.
  if (value.IsScalar()) {
    auto [kind, text] = Resolve(value);
    if (kind == Kind::kText) return std::vector<std::string>{text};
  }
  return NewError("value format error, must be string or array");
}

}  // namespace engine::common::utils

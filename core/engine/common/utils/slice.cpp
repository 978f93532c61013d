/*
 * Turns a configuration value into a list of texts. A list gives one text per element, a single
 * text gives a list of one, and other kinds are an error. Nested lists and maps are rendered
 * recursively into one string, so an outer element stays one entry.
 */
#include "core/engine/common/utils/slice.h"

#include <algorithm>
#include <charconv>

namespace engine::common::utils {
namespace {

// Values print as %v prints them: [a b] for lists, map[k:v] with sorted keys, <nil>.
std::string Text(const structure::Value& v) {
  using structure::Kind;
  switch (v.GetKind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return v.AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(v.AsInt());
    case Kind::kUint: return std::to_string(v.AsUint());
    case Kind::kFloat: {
      char buf[64];
      // With no format or precision given, to_chars writes the shortest text that reads back as
      // the same number, so 1.50 becomes "1.5".
      auto r = std::to_chars(buf, buf + sizeof(buf), v.AsFloat());
      return std::string(buf, r.ptr);
    }
    case Kind::kText: return v.AsText();
    case Kind::kList: {
      std::string out = "[";
      const auto& l = v.AsList();
      for (size_t i = 0; i < l.size(); i++) {
        if (i) out += ' ';
        out += Text(l[i]);
      }
      return out + "]";
    }
    case Kind::kMap: {
      // Sorting the rendered pairs by key makes the text independent of the map's iteration order.
      std::vector<std::pair<std::string, std::string>> sorted;
      for (const auto& [k, e] : v.AsMap()) sorted.emplace_back(k, Text(e));
      std::sort(sorted.begin(), sorted.end());
      std::string out = "map[";
      for (size_t i = 0; i < sorted.size(); i++) {
        if (i) out += ' ';
        out += sorted[i].first + ":" + sorted[i].second;
      }
      return out + "]";
    }
    case Kind::kOpaque: return v.TypeName();
  }
  return "";
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const structure::Value& value) {
  if (value.IsList()) {
    std::vector<std::string> out;
    out.reserve(value.AsList().size());
    for (const auto& e : value.AsList()) out.push_back(Text(e));
    return out;
  }
  // A bare number or boolean is refused, although it is accepted inside a list: 123 fails while
  // [123] gives "123".
  if (value.IsText()) return std::vector<std::string>{value.AsText()};
  return NewError("value format error, must be string or array");
}

}  // namespace engine::common::utils

#include "client/yaml/yaml.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace zup::yaml {

using common::Json;

namespace {

using Lines = std::vector<std::string>;

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) {
    return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
  });
}

// A literal block keeps the text exactly only in its plain shape: it ends with no or one
// line break, has content, no carriage returns or other control characters, and its
// first content line does not start with a blank (that would be read as indentation).
// Other texts with line breaks stay double-quoted with escapes rather than change.
bool FitsLiteral(std::string_view text) {
  if (text.find('\n') == std::string_view::npos || HasControl(text)) return false;
  std::string_view body = text;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.empty() || body.back() == '\n') return false;
  std::size_t first = body.find_first_not_of('\n');
  if (body[first] == ' ' || body[first] == '\t') return false;
  // Blank-only lines before the first content line would also mislead the reader.
  for (std::size_t i = 0; i < first; ++i) {
    if (body[i] != '\n') return false;
  }
  return true;
}

Lines LiteralLines(std::string_view text) {
  bool ends_with_break = text.back() == '\n';
  if (ends_with_break) text.remove_suffix(1);
  Lines out;
  out.emplace_back(ends_with_break ? "|" : "|-");
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out.emplace_back(line.empty() ? std::string() : "  " + std::string(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string Number(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  }
  return v.dump();
}

bool IsScalar(const Json& v) { return !(v.is_object() || v.is_array()) || v.empty(); }

// The one-line form of a scalar or an empty collection, or the block lines of a
// multi-line text (the first one is the "|" or "|-" header).
Lines ScalarLines(const Json& v) {
  if (v.is_object()) return {"{}"};
  if (v.is_array()) return {"[]"};
  if (v.is_null()) return {"null"};
  if (v.is_boolean()) return {v.get<bool>() ? "true" : "false"};
  if (v.is_number()) return {Number(v)};
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (FitsLiteral(s)) return LiteralLines(s);
    return {Quoted(s)};
  }
  return {"null"};  // binary values do not occur in the client's maps
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool LooksNumeric(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  if (t.front() == '.' || std::isdigit(static_cast<unsigned char>(t.front()))) {
    // Anything starting like a number may be read as one (0x1f, 1e3, 1_000, 0o7, 1:30).
    return std::all_of(t.begin(), t.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '+' || c == '-';
    });
  }
  return false;
}

// A key stays bare when a YAML reader gives back the same text from it plainly.
bool NeedsQuotes(std::string_view key) {
  if (key.empty()) return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(key.front()) != std::string_view::npos) return true;
  if (key.front() == ' ' || key.back() == ' ' || key.back() == ':') return true;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return true;
    if (c == ':' && i + 1 < key.size() && key[i + 1] == ' ') return true;
    if (c == '#' && i > 0 && key[i - 1] == ' ') return true;
  }
  static constexpr std::array<std::string_view, 16> kWords = {
      "null", "~", "true", "false", "yes", "no", "on", "off", "y", "n", ".inf", "-.inf", "+.inf", ".nan", "<<", "="};
  std::string lower = Lower(key);
  if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) return true;
  return LooksNumeric(key);
}

std::string Key(std::string_view key) { return NeedsQuotes(key) ? Quoted(key) : std::string(key); }

void Indent(Lines& out, const Lines& inner, std::string_view first, std::string_view rest) {
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const std::string& line = inner[i];
    if (i > 0 && line.empty()) {
      out.emplace_back();  // no trailing blanks on empty lines of a literal block
    } else {
      out.push_back(std::string(i == 0 ? first : rest) + line);
    }
  }
}

Lines Node(const Json& v) {
  if (IsScalar(v)) return ScalarLines(v);
  Lines out;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string key = Key(it.key()) + ":";
      const Json& value = it.value();
      if (IsScalar(value)) {
        Lines scalar = ScalarLines(value);
        Indent(out, scalar, key + " ", "");
      } else {
        out.push_back(key);
        Indent(out, Node(value), "  ", "  ");
      }
    }
  } else {
    for (const auto& item : v) Indent(out, Node(item), "- ", "  ");
  }
  return out;
}

}  // namespace

std::string Yaml::encode(const Json& value) const {
  std::string out;
  for (const auto& line : Node(value)) {
    out += line;
    out += '\n';
  }
  return out;
}

const Yaml& yaml() {
  static const Yaml instance;
  return instance;
}

}  // namespace zup::yaml

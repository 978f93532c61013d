/*
 * Cuts the first JSON value out of a request body and reads an object's members into optional
 * fields. FirstValueEnd merely finds where the value stops, and FirstJSONValue gives that slice to
 * LoadJSON, which judges the syntax. ObjectReader is then asked key by key: a missing or null
 * member leaves the output alone, while a wrong type or range clears ok_, which is not set again.
 * Reading goes on after a fault, so the caller has to test ok() when its reads are done.
 */
#include "core/engine/hub/route/body.h"

#include <cmath>

#include "core/engine/common/structure/json.h"

namespace engine::hub::route {

namespace body_detail {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the first JSON value's text from the start of s (after blanks); 0 when it
// does not end (the decoder then reports the fault).
size_t FirstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Blank(s[i])) i++;
  if (i == s.size()) return 0;
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    bool in_string = false;
    // In `{"a":"}"} x` the brace inside the string is passed over and the one at index 8 brings
    // the depth back to 0, so the result is 9.
    for (; i < s.size(); i++) {
      char c = s[i];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped character, so that \" does not end the string.
          i++;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        depth++;
        // Deeper nesting gives 0, which FirstJSONValue turns into ErrEOF without calling LoadJSON.
        if (depth > 10000) return 0;
      } else if (c == '}' || c == ']') {
        // Both bracket kinds share one counter, so `[}` counts as closed here and it is LoadJSON
        // that has to judge the pairing.
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  if (s[i] == '"') {
    for (i++; i < s.size(); i++) {
      if (s[i] == '\\') {
        i++;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !Blank(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') i++;
  // A bare token such as true or 12 runs up to the next blank, opening bracket or quote.
  return i;
}

}  // namespace body_detail

Result<common::structure::Value> FirstJSONValue(std::string_view body) {
  size_t end = body_detail::FirstValueEnd(body);
  if (end == 0) return ErrEOF;
  return common::structure::LoadJSON(body.substr(0, end));
}

bool ObjectReader::Has(std::string_view key) const { return Raw(key) != nullptr; }

const common::structure::Value* ObjectReader::Raw(std::string_view key) const {
  if (!m_) return nullptr;
  const auto* v = m_->Find(key);
  if (!v || v->IsNull()) return nullptr;
  return v;
}

void ObjectReader::Bool(std::string_view key, std::optional<bool>& out) {
  const auto* v = Raw(key);
  if (!v) return;
  if (!v->IsBool()) {
    ok_ = false;
    return;
  }
  out = v->AsBool();
}

void ObjectReader::Int(std::string_view key, std::optional<int64_t>& out, int64_t min, int64_t max) {
  const auto* v = Raw(key);
  if (!v) return;
  int64_t x;
  if (v->IsInt()) {
    x = v->AsInt();
  } else if (v->IsUint() && v->AsUint() <= static_cast<uint64_t>(INT64_MAX)) {
    // Unsigned values are taken as long as they fit int64_t; larger ones and fractions such as
    // 7890.5 end in the fault branch.
    x = static_cast<int64_t>(v->AsUint());
  } else {
    ok_ = false;
    return;
  }
  if (x < min || x > max) {
    ok_ = false;
    return;
  }
  out = x;
}

void ObjectReader::Text(std::string_view key, std::optional<std::string>& out) {
  const auto* v = Raw(key);
  if (!v) return;
  if (!v->IsText()) {
    ok_ = false;
    return;
  }
  out = v->AsText();
}

void ObjectReader::TextList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const auto* v = Raw(key);
  if (!v) return;
  if (!v->IsList()) {
    ok_ = false;
    return;
  }
  std::vector<std::string> list;
  for (const auto& e : v->AsList()) {
    if (e.IsNull()) {
      // A null element becomes an empty string and keeps its place in the list.
      list.emplace_back();
      continue;
    }
    if (!e.IsText()) {
      ok_ = false;
      return;
    }
    list.push_back(e.AsText());
  }
  // Assigned after the whole list has passed, so a bad element leaves out as it was.
  out = std::move(list);
}

void ObjectReader::PrefixList(std::string_view key, std::optional<std::vector<Prefix>>& out) {
  std::optional<std::vector<std::string>> texts;
  TextList(key, texts);
  // Empty for an absent key and for a fault alike; in the second case TextList has already cleared
  // ok_.
  if (!texts) return;
  std::vector<Prefix> list;
  for (const auto& t : *texts) {
    auto p = Prefix::Parse(t);
    if (!p || !p->IsValid()) {
      ok_ = false;
      return;
    }
    list.push_back(*p);
  }
  out = std::move(list);
}

}  // namespace engine::hub::route

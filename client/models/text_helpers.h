// Small readers shared by the settings records.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/common/json_read.h"

namespace zup::models::detail {

// The entries of a JSON object whose values must be texts, in the object's order; none
// (absent or null) gives no entries.
inline std::vector<std::pair<std::string, std::string>> TextMapEntries(const common::Json& object,
                                                                       std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const common::Json* map = common::json::OptionalObject(object, key);
  if (map == nullptr) return out;
  for (auto it = map->begin(); it != map->end(); ++it) {
    if (!it.value().is_string()) {
      throw common::JsonReadError(common::JsonReadError::Kind::type,
                                  "\"" + std::string(key) + "\": values must be texts");
    }
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// The text without blanks (spaces, tabs, line breaks) at either end.
inline std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace zup::models::detail

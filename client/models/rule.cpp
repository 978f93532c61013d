/*
 * Creates and stores user rules and merges an edited rule into a list, where the id alone decides
 * whether two rules are the same.
 */
#include "client/models/rule.h"

#include <algorithm>

#include "client/common/json_read.h"
#include "client/common/utils.h"

namespace zup::models {

namespace json = common::json;

Rule Rule::value(std::string text) { return Rule({.id = common::utils().uuidV4(), .value = std::move(text)}); }

Rule Rule::fromJson(const Json& j) {
  json::RequireObject(j, "Rule");
  return Rule({.id = json::RequiredString(j, "id"), .value = json::RequiredString(j, "value")});
}

Json Rule::toJson() const {
  Json j = Json::object();
  j["id"] = id();
  j["value"] = value();
  return j;
}

std::vector<Rule> updateWith(const std::vector<Rule>& rules, const Rule& rule) {
  std::vector<Rule> out = rules;
  // Only the first match is replaced, and it keeps its position, so the order of the other rules
  // is unchanged.
  auto it = std::find_if(out.begin(), out.end(), [&](const Rule& r) { return r.id() == rule.id(); });
  if (it != out.end()) {
    *it = rule;
  } else {
    out.insert(out.begin(), rule);
  }
  return out;
}

}  // namespace zup::models

// One user routing rule: an id and one rule line in the engine's rule syntax.
#pragma once

#include <string>
#include <vector>

#include "client/common/record.h"

namespace zup::models {

using common::Json;

class Rule {
#define ZUP_FIELDS(F)       \
  F(std::string, id)        \
  F(std::string, value)
  ZUP_RECORD(Rule, ZUP_FIELDS)
#undef ZUP_FIELDS

  // A new rule with a fresh version-4 UUID as id.
  static Rule value(std::string text);
  // Both keys are required.
  static Rule fromJson(const Json& json);
  Json toJson() const;
};

// A copy of the list with the rule of the same id replaced in place, or the rule inserted
// at the top when no rule has its id.
std::vector<Rule> updateWith(const std::vector<Rule>& rules, const Rule& rule);

}  // namespace zup::models

// How a profile combines the user's rules and scripts with its own engine configuration:
// the overwrite mode (standard: rules added in front; script: an override script runs)
// and the older rule-override record that is only stored and carried.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/common/record.h"
#include "client/enum/enums.h"
#include "client/models/common.h"
#include "client/models/rule.h"

namespace zup::models {

using RuleList = std::vector<Rule>;

class StandardOverwrite {
#define ZUP_FIELDS(F)              \
  F(RuleList, addedRules)          \
  F(std::vector<std::string>, disabledRuleIds)
  ZUP_RECORD(StandardOverwrite, ZUP_FIELDS)
#undef ZUP_FIELDS

  static StandardOverwrite fromJson(const Json& json);
  Json toJson() const;
  // The rules put in front of the profile's own: this profile's added rules, then the
  // user's general rules except those whose id is disabled here, both in order.
  RuleList rulesWith(const RuleList& generalRules) const;
};

class ScriptOverwrite {
#define ZUP_FIELDS(F) F(std::optional<std::string>, scriptId)
  ZUP_RECORD(ScriptOverwrite, ZUP_FIELDS)
#undef ZUP_FIELDS

  static ScriptOverwrite fromJson(const Json& json);
  Json toJson() const;
};

class Overwrite {
#define ZUP_FIELDS(F)                                              \
  F(enums::OverwriteType, type, enums::OverwriteType::standard)    \
  F(StandardOverwrite, standardOverwrite)                          \
  F(ScriptOverwrite, scriptOverwrite)
  ZUP_RECORD(Overwrite, ZUP_FIELDS)
#undef ZUP_FIELDS

  static Overwrite fromJson(const Json& json);
  Json toJson() const;

  // What the configuration set-up takes from the profile. Standard mode: the added rules
  // (StandardOverwrite::rulesWith) and no script. Script mode: no added rules, and the
  // user's script with the id, when it exists and has content.
  RuleList addedRules(const RuleList& generalRules) const;
  const Script* script(const std::vector<Script>& scripts) const;
};

class OverrideRule {
#define ZUP_FIELDS(F)                                                   \
  F(enums::OverrideRuleType, type, enums::OverrideRuleType::added)      \
  F(RuleList, overrideRules)                                            \
  F(RuleList, addedRules)
  ZUP_RECORD(OverrideRule, ZUP_FIELDS)
#undef ZUP_FIELDS

  static OverrideRule fromJson(const Json& json);
  Json toJson() const;
};

class OverrideData {
#define ZUP_FIELDS(F)          \
  F(bool, enable, false)       \
  F(OverrideRule, rule)
  ZUP_RECORD(OverrideData, ZUP_FIELDS)
#undef ZUP_FIELDS

  static OverrideData fromJson(const Json& json);
  Json toJson() const;
};

// Rule lists as lists of {"id", "value"} objects; a missing list reads as empty.
RuleList rulesFromJson(const Json& object, std::string_view key);
Json rulesToJson(const RuleList& rules);

}  // namespace zup::models

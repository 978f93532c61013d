/*
 * Reads and writes the overwrite records and answers which rules and which script a profile
 * contributes. Each fromJson first requires an object, then builds nested records through their
 * own readers, so an error in a nested rule ends the whole read. On use, Overwrite looks at its
 * type and passes the question to the section for that mode. The other section is kept but has no
 * effect.
 */
#include "client/models/overwrite.h"

#include <algorithm>

#include "client/common/json_read.h"

namespace zup::models {

namespace json = common::json;

// One malformed entry throws out of Rule::fromJson and no partial list is returned; list order is
// kept.
RuleList rulesFromJson(const Json& object, std::string_view key) {
  RuleList out;
  if (const Json* list = json::OptionalArray(object, key)) {
    for (const auto& item : *list) out.push_back(Rule::fromJson(item));
  }
  return out;
}

Json rulesToJson(const RuleList& rules) {
  Json out = Json::array();
  for (const auto& r : rules) out.push_back(r.toJson());
  return out;
}

StandardOverwrite StandardOverwrite::fromJson(const Json& j) {
  json::RequireObject(j, "StandardOverwrite");
  return StandardOverwrite({.addedRules = rulesFromJson(j, "addedRules"),
                            .disabledRuleIds = json::StringListOr(j, "disabledRuleIds", {})});
}

Json StandardOverwrite::toJson() const {
  Json j = Json::object();
  j["addedRules"] = rulesToJson(addedRules());
  j["disabledRuleIds"] = json::FromStrings(disabledRuleIds());
  return j;
}

// Disabled ids are compared with the general rules only, so an added rule stays even if its id is
// listed. With added [x], general [a, b] and disabled [a] the result is [x, b].
RuleList StandardOverwrite::rulesWith(const RuleList& generalRules) const {
  RuleList out = addedRules();
  const auto& disabled = disabledRuleIds();
  for (const auto& r : generalRules) {
    if (std::find(disabled.begin(), disabled.end(), r.id()) == disabled.end()) out.push_back(r);
  }
  return out;
}

ScriptOverwrite ScriptOverwrite::fromJson(const Json& j) {
  json::RequireObject(j, "ScriptOverwrite");
  return ScriptOverwrite({.scriptId = json::OptionalString(j, "scriptId")});
}

Json ScriptOverwrite::toJson() const {
  Json j = Json::object();
  j["scriptId"] = json::FromOptional(scriptId());
  return j;
}

Overwrite Overwrite::fromJson(const Json& j) {
  json::RequireObject(j, "Overwrite");
  // Null here means that the section is absent; it then gets a default record instead of failing
  // the read.
  const Json* standard = json::OptionalObject(j, "standardOverwrite");
  const Json* script = json::OptionalObject(j, "scriptOverwrite");
  return Overwrite({.type = json::EnumOr(j, "type", enums::OverwriteType::standard),
                    .standardOverwrite = standard ? StandardOverwrite::fromJson(*standard) : StandardOverwrite(),
                    .scriptOverwrite = script ? ScriptOverwrite::fromJson(*script) : ScriptOverwrite()});
}

// Both sections are written whatever the type, so the settings of the inactive mode survive a save
// and a later switch back.
Json Overwrite::toJson() const {
  Json j = Json::object();
  j["type"] = json::FromEnum(type());
  j["standardOverwrite"] = standardOverwrite().toJson();
  j["scriptOverwrite"] = scriptOverwrite().toJson();
  return j;
}

// An empty list here also covers script mode, so callers need not check the type first.
RuleList Overwrite::addedRules(const RuleList& generalRules) const {
  if (type() != enums::OverwriteType::standard) return {};
  return standardOverwrite().rulesWith(generalRules);
}

// Null has three causes: another mode, no script found for the id, or a script with empty content.
// The pointer comes from getScript and nothing is copied here, so test it before use.
const Script* Overwrite::script(const std::vector<Script>& scripts) const {
  if (type() != enums::OverwriteType::script) return nullptr;
  const Script* s = getScript(scripts, scriptOverwrite().scriptId());
  return s != nullptr && !s->content().empty() ? s : nullptr;
}

OverrideRule OverrideRule::fromJson(const Json& j) {
  json::RequireObject(j, "OverrideRule");
  return OverrideRule({.type = json::EnumOr(j, "type", enums::OverrideRuleType::added),
                       .overrideRules = rulesFromJson(j, "overrideRules"),
                       .addedRules = rulesFromJson(j, "addedRules")});
}

// Both rule lists are stored regardless of type, which keeps the unused one for the next read.
Json OverrideRule::toJson() const {
  Json j = Json::object();
  j["type"] = json::FromEnum(type());
  j["overrideRules"] = rulesToJson(overrideRules());
  j["addedRules"] = rulesToJson(addedRules());
  return j;
}

OverrideData OverrideData::fromJson(const Json& j) {
  json::RequireObject(j, "OverrideData");
  const Json* rule = json::OptionalObject(j, "rule");
  return OverrideData({.enable = json::BoolOr(j, "enable", false),
                       .rule = rule ? OverrideRule::fromJson(*rule) : OverrideRule()});
}

Json OverrideData::toJson() const {
  Json j = Json::object();
  j["enable"] = enable();
  j["rule"] = rule().toJson();
  return j;
}

}  // namespace zup::models

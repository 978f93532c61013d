/*
 * Turns the raw rule-provider, rule, sub-rule and listener sections into the objects the engine
 * runs on. Providers come first, because parseRules looks up the rule set names of each rule in
 * that map. Sub-rule lists come next: parseSubRules sends each list through parseRules and then
 * has the references between lists checked for loops. The resulting table is what parseRules needs
 * for a list that jumps into sub-rules. The first error ends the parse and is returned in place of
 * a partial result.
 */
#include "core/engine/config/ruleparse.h"

#include <algorithm>

#include "core/engine/listener/manager/manager.h"
#include "core/engine/rules/bundle/bundle.h"
#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/provider.h"
#include "core/engine/rules/wrapper/wrapper.h"

namespace engine::config {

// An absent section gives an empty map, yet the tunnel is still installed, since that call comes
// before the check.
Result<adapter::provider::RuleProviderMap> parseRuleProviders(const RawConfig& raw) {
  rules::provider::SetTunnel(tunnel::ProviderTunnel());
  adapter::provider::RuleProviderMap out;
  if (!raw.RuleProvider) return out;
  for (const auto& [name, mapping] : *raw.RuleProvider) {
    auto rp = rules::provider::ParseRuleProvider(name, common::structure::Value(mapping), rules::ParseRule,
                                                 rules::bundle::MakeBundleFile);
    if (!rp) return rp.error();
    out[name] = std::move(*rp);
  }
  return out;
}

Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines,
                                                  const tunnel::ProxyTable& proxies,
                                                  const adapter::provider::RuleProviderMap& ruleProviders,
                                                  const rules::common::SubRuleTablePtr& subRules,
                                                  const std::string& listName) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  // The name does double duty: it prefixes the error texts and decides the wrapping, so rewording
  // "rules" at a call would also drop the wrappers.
  const bool wrap = listName == "rules";
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    auto parts = rules::common::ParseRulePayload(line, true);
    // The index in messages counts from zero, so a bad second line of the main list is reported as
    // rules[1].
    if (parts.target.empty()) return Errorf("%s[%d] [%s] error: format invalid", listName, i, line);
    if (!proxies.contains(parts.target)) {
      if (parts.type == "SUB-RULE") {
        // A SUB-RULE target may name a list instead of a proxy. A null table counts as having no
        // lists.
        if (!subRules || !subRules->contains(parts.target)) {
          return Errorf("%s[%d] [%s] error: sub-rule [%s] not found", listName, i, line, parts.target);
        }
      } else {
        return Errorf("%s[%d] [%s] error: proxy [%s] not found", listName, i, line, parts.target);
      }
    }
    auto rule = rules::ParseRule(parts.type, parts.payload, parts.target, parts.params, subRules);
    if (!rule) return Errorf("%s[%d] [%s] error: %s", listName, i, line, rule.error().Message());
    // The set names come from the built rule, so this check can only follow ParseRule.
    for (const auto& set : (*rule)->ProviderNames()) {
      if (!ruleProviders.contains(set)) return Errorf("%s[%d] [%s] error: rule set [%s] not found", listName, i, line, set);
    }
    if (wrap) {
      out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

// The path is taken by value, so names pushed in one branch do not show up in its siblings, while
// proven is one set shared by the whole walk. With A->B and B->A, the walk from A reaches B with
// path [A, B], finds target A on it and reports A->B->A.
Result<void> verifySubRuleCircularReferences(const std::string& name, const rules::common::SubRuleTable& subRules,
                                             std::vector<std::string> path, std::set<std::string>& proven) {
  path.push_back(name);
  auto list = subRules.find(name);
  if (list != subRules.end()) {
    for (size_t i = 0; i < list->second.size(); i++) {
      const auto& rule = list->second[i];
      if (rule->RuleType() != constant::RuleType::SubRules) continue;
      const std::string target = rule->Adapter();
      if (!subRules.contains(target)) return Errorf("sub-rule[%d:%s] error: [%s] not found", i, name, target);
      // The current list is already on the path, so a list that names itself is caught here too,
      // as A->A.
      if (std::find(path.begin(), path.end(), target) != path.end()) {
        path.push_back(target);
        std::string walk;
        for (size_t k = 0; k < path.size(); k++) walk += (k ? "->" : "") + path[k];
        return Errorf("sub-rule error: circular references [%s]", walk);
      }
      // A list proven free of loops reaches nothing on the current path either (it would
      // have closed a loop through it), so walking it again cannot fail.
      if (proven.contains(target)) continue;
      if (auto r = verifySubRuleCircularReferences(target, subRules, path, proven); !r) return r;
    }
  }
  // Reached only after the list's targets have all passed, because any failure returns earlier.
  proven.insert(name);
  return Ok();
}

Result<rules::common::SubRuleTablePtr> parseSubRules(const RawConfig& raw, const tunnel::ProxyTable& proxies,
                                                     const adapter::provider::RuleProviderMap& ruleProviders) {
  auto table = std::make_shared<rules::common::SubRuleTable>();
  if (!raw.SubRules) return rules::common::SubRuleTablePtr(table);
  // Indexing creates the empty entry as a side effect. Without it, a SUB-RULE naming a list not
  // yet parsed would fail in parseRules as not found.
  for (const auto& [name, _] : *raw.SubRules) (*table)[name];
  const rules::common::SubRuleTablePtr shared = table;
  for (const auto& [name, lines] : *raw.SubRules) {
    if (name.empty()) return NewError("sub-rule name is empty");
    auto parsed = parseRules(lines, proxies, ruleProviders, shared, "sub-rules[" + name + "]");
    if (!parsed) return parsed.error();
    (*table)[name] = std::move(*parsed);
  }
  std::set<std::string> proven;
  // The loop check needs the finished lists, so it runs after the last one is stored. Each start
  // gets an empty path but shares the proven set.
  for (const auto& [name, _] : *table) {
    if (proven.contains(name)) continue;
    if (auto r = verifySubRuleCircularReferences(name, *table, {}, proven); !r) return r.error();
  }
  return shared;
}

Result<ListenerMap> parseListeners(const RawConfig& raw) {
  ListenerMap out;
  if (!raw.Listeners) return out;
  for (size_t i = 0; i < raw.Listeners->size(); i++) {
    auto l = listener::manager::ParseListener((*raw.Listeners)[i]);
    if (!l) return Errorf("listener %d: %w", i, l.error());
    // The name is known only once the listener is parsed, so duplicates are found afterwards. It
    // is copied out before the listener is moved into the map.
    std::string name = (*l)->Name();
    if (out.contains(name)) return Errorf("listener %s is the duplicate name", name);
    out.emplace(std::move(name), std::move(*l));
  }
  return out;
}

}  // namespace engine::config

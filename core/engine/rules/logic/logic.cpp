/*
 * Parses the bracketed payload of a logic rule into inner rules and combines their results.
 * Bracket pairs are located first, the outermost groups are picked, and each is handed to the
 * parse function supplied by the caller, which may build further logic rules in turn. The
 * factories check the number of inner rules, and matching relies on that check.
 */
#include "core/engine/rules/logic/logic.h"

#include <algorithm>

namespace engine::rules::logic {

// Keeps a stack of open positions, so each ")" pairs with the nearest open "(". Brackets are
// counted wherever they stand, so those inside an inner regex must balance too.
Result<std::vector<Range>> FormatRanges(std::string_view payload) {
  // Brackets are ASCII, so a byte walk finds the same positions as a UTF-8 walk.
  std::vector<int> stack;
  std::vector<Range> ranges;
  for (size_t i = 0; i < payload.size(); i++) {
    if (payload[i] == '(') {
      stack.push_back(static_cast<int>(i));
    } else if (payload[i] == ')') {
      if (stack.empty()) return NewError("missing '('");
      ranges.push_back({stack.back(), static_cast<int>(i)});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return NewError("format error is missing )");
  // Pairs are recorded as they close, inner ones first. Sorting by start puts an enclosing pair
  // ahead of those within it, which the selection in ParsePayload depends on.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

namespace {

// Inner rules carry no target and receive no sub-rule table, so the two kinds that live on a
// target are refused here.
Result<RulePtr> PayloadToRule(std::string_view sub, const ParseRuleFunc& parse) {
  auto p = common::ParseRulePayload(sub, false);
  if (p.type.empty()) return Errorf("[%s] format is error", std::string(sub));
  if (p.type == "MATCH" || p.type == "SUB-RULE") {
    return Errorf("unsupported rule type [%s] on logic rule", p.type);
  }
  return parse(p.type, p.payload, "", p.params, nullptr);
}

}  // namespace

// Picks the groups one level below the enclosing pair. For "((a),(b(c)))" the pairs are 0-11, 1-3,
// 5-10 and 7-9: the first encloses everything, the last lies inside 5-10, so "a" and "b(c)" become
// rules.
Result<void> Logic::ParsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (payload.empty() || payload.front() != '(' || payload.back() != ')') return NewError("payload format error");
  auto ranges = FormatRanges(payload);
  if (!ranges) return ranges.error();
  const int last = static_cast<int>(payload.size()) - 1;
  std::vector<Range> selected;
  for (const auto& r : *ranges) {
    if (r.start == 0 && r.end == last) continue;
    bool inside = std::any_of(selected.begin(), selected.end(),
                              [&](const Range& s) { return r.start > s.start && r.end < s.end; });
    if (!inside) selected.push_back(r);
  }
  std::vector<RulePtr> rules;
  for (const auto& r : selected) {
    auto sub = payload.substr(static_cast<size_t>(r.start + 1), static_cast<size_t>(r.end - r.start - 1));
    auto rule = PayloadToRule(sub, parse);
    if (!rule) return rule.error();
    rules.push_back(std::move(*rule));
  }
  // Assigned only after every group has parsed. "()" is accepted and leaves the list empty.
  rules_ = std::move(rules);
  return {};
}

Result<std::shared_ptr<Logic>> Build(std::string payload, std::string adapter, constant::RuleType type,
                                     SubRuleTablePtr sub_rules, const ParseRuleFunc& parse) {
  // The payload is stored before the brackets are added below, so a sub-rule displays its
  // condition as it was written.
  auto l = std::make_shared<Logic>(payload, std::move(adapter), type);
  l->sub_rules_ = std::move(sub_rules);
  // A sub-rule's condition has a single pair, "(NETWORK,TCP)", which ParsePayload would skip as
  // the enclosing one. The added pair takes that role and the condition is kept.
  if (type == constant::RuleType::SubRules) payload = "(" + payload + ")";
  if (auto r = l->ParsePayload(payload, parse); !r) return r.error();
  return l;
}

Result<RulePtr> NewAND(std::string payload, std::string adapter, const ParseRuleFunc& parse) {
  auto l = Build(std::move(payload), std::move(adapter), constant::RuleType::AND, nullptr, parse);
  if (!l) return l.error();
  return RulePtr(*l);
}

Result<RulePtr> NewOR(std::string payload, std::string adapter, const ParseRuleFunc& parse) {
  auto l = Build(std::move(payload), std::move(adapter), constant::RuleType::OR, nullptr, parse);
  if (!l) return l.error();
  return RulePtr(*l);
}

Result<RulePtr> NewNOT(std::string payload, std::string adapter, const ParseRuleFunc& parse) {
  auto l = Build(std::move(payload), std::move(adapter), constant::RuleType::NOT, nullptr, parse);
  if (!l) return l.error();
  // Match and Payload read rules_[0] unchecked, so exactly one inner rule is required.
  if ((*l)->RuleCount() != 1) return NewError("not rule must contain one rule");
  return RulePtr(*l);
}

Result<RulePtr> NewSubRule(std::string payload, std::string adapter, SubRuleTablePtr sub_rules,
                           const ParseRuleFunc& parse) {
  auto l = Build(std::move(payload), std::move(adapter), constant::RuleType::SubRules, std::move(sub_rules), parse);
  if (!l) return l.error();
  if ((*l)->RuleCount() != 1) return NewError("Sub-Rule rule must contain one rule");
  return RulePtr(*l);
}

MatchResult MatchSubRules(Metadata& m, const std::string& name, const SubRuleTablePtr& table,
                          const RuleMatchHelper& h) {
  if (!table) return {};
  auto it = table->find(name);
  if (it == table->end()) return {};
  for (const auto& rule : it->second) {
    auto r = rule->Match(m, h);
    if (!r.matched) continue;
    // A pass result does not end the search; later entries of the list still get their turn.
    if (r.adapter == "PASS-RULE" || (h.CheckPassRule && h.CheckPassRule(r.adapter))) continue;
    return {true, r.adapter};
  }
  return {};
}

MatchResult Logic::Match(Metadata& m, const RuleMatchHelper& h) {
  switch (rule_type_) {
    case constant::RuleType::AND:
      // Stops at the first miss, so in "AND,((DST-PORT,22),(PROCESS-NAME,x))" the process lookup
      // is not requested for other ports. With no inner rules the result is a match.
      for (const auto& r : rules_) {
        if (!r->Match(m, h).matched) return {};
      }
      return {true, adapter_};
    case constant::RuleType::OR:
      for (const auto& r : rules_) {
        if (r->Match(m, h).matched) return {true, adapter_};
      }
      return {};
    case constant::RuleType::NOT:
      if (!rules_[0]->Match(m, h).matched) return {true, adapter_};
      return {};
    case constant::RuleType::SubRules:
      if (!rules_[0]->Match(m, h).matched) return {};
      // Here adapter_ is the name of a list, and the adapter returned comes from the matching
      // entry. If the table is gone, lock() gives null and nothing matches.
      return MatchSubRules(m, adapter_, sub_rules_.lock(), h);
    default:
      return {};
  }
}

std::string Logic::Payload() const {
  // payload_ is rewritten inside a const method that several threads may call, so the write
  // happens once and later callers wait for it. SubRules takes neither branch and keeps its
  // original text.
  std::call_once(payload_once_, [this] {
    auto item = [](const RulePtr& r) {
      return "(" + std::string(constant::ToString(r->RuleType())) + "," + r->Payload() + ")";
    };
    if (rule_type_ == constant::RuleType::AND || rule_type_ == constant::RuleType::OR) {
      std::string out = "(";
      for (size_t i = 0; i < rules_.size(); i++) {
        if (i > 0) out += rule_type_ == constant::RuleType::AND ? " && " : " || ";
        out += item(rules_[i]);
      }
      payload_ = out + ")";
    } else if (rule_type_ == constant::RuleType::NOT) {
      payload_ = "(!" + item(rules_[0]) + ")";
    }
  });
  return payload_;
}

// Gathers the names from nested rules as well; duplicates are kept.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto names = r->ProviderNames();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

}  // namespace engine::rules::logic

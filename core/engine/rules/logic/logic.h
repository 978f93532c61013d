#pragma once
// AND, OR, NOT and SUB-RULE: one record that combines inner rules parsed by the rule parser.

#include <mutex>
#include <string>
#include <vector>

#include "core/engine/rules/common/base.h"
#include "core/engine/rules/common/parse.h"

namespace engine::rules::logic {

using common::ParseRuleFunc;
using common::SubRuleTablePtr;
using constant::MatchResult;
using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;

// The byte positions of a matching "(" and ")".
struct Range {
  int start;
  int end;
};

class Logic final : public common::Base {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType type)
      : payload_(std::move(payload)), adapter_(std::move(adapter)), rule_type_(type) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) override;
  // The display form, computed once on first use.
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return rule_type_; }
  size_t RuleCount() const { return rules_.size(); }

 private:
  friend Result<std::shared_ptr<Logic>> Build(std::string, std::string, constant::RuleType, SubRuleTablePtr,
                                              const ParseRuleFunc&);
  Result<void> ParsePayload(std::string_view payload, const ParseRuleFunc& parse);

  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType rule_type_;
  std::vector<RulePtr> rules_;
  // Weak: the table's own lists hold sub-rules that point back at it; the configuration (and
  // the tunnel's rule snapshot) keeps it alive.
  std::weak_ptr<const common::SubRuleTable> sub_rules_;
  mutable std::once_flag payload_once_;
};

Result<RulePtr> NewAND(std::string payload, std::string adapter, const ParseRuleFunc& parse);
Result<RulePtr> NewOR(std::string payload, std::string adapter, const ParseRuleFunc& parse);
Result<RulePtr> NewNOT(std::string payload, std::string adapter, const ParseRuleFunc& parse);
Result<RulePtr> NewSubRule(std::string payload, std::string adapter, SubRuleTablePtr sub_rules,
                           const ParseRuleFunc& parse);

// The bracket pairs of a payload, sorted by their opening position.
Result<std::vector<Range>> FormatRanges(std::string_view payload);

// The result of the sub-rule list named name: its first matching entry that is not a pass rule.
MatchResult MatchSubRules(Metadata& m, const std::string& name, const SubRuleTablePtr& table,
                          const RuleMatchHelper& h);

}  // namespace engine::rules::logic

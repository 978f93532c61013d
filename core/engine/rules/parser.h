#pragma once
// Turns the parts of a rule line into a rule of the right kind.

#include <string>
#include <vector>

#include "core/engine/rules/common/parse.h"

namespace engine::rules {

using common::ParseRuleFunc;
using common::SubRuleTable;
using common::SubRuleTablePtr;

// type is the upper-cased keyword from ParseRulePayload; sub_rules may be null.
Result<constant::RulePtr> ParseRule(const std::string& tp, const std::string& payload, const std::string& target,
                                    const std::vector<std::string>& params, SubRuleTablePtr sub_rules);

}  // namespace engine::rules

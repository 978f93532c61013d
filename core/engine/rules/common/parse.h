#pragma once
// Splitting a rule line into its type, payload, target and extra words, and the shape of the
// function that turns those parts into a rule (so logic rules can parse their inner rules).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/constant/adapters.h"

namespace engine::rules::common {

using constant::RulePtr;

// Sub-rule lists by name, built by the configuration and shared by every sub-rule made from it.
using SubRuleTable = std::map<std::string, std::vector<RulePtr>>;
using SubRuleTablePtr = std::shared_ptr<const SubRuleTable>;

using ParseRuleFunc = std::function<Result<RulePtr>(const std::string& tp, const std::string& payload,
                                                    const std::string& target,
                                                    const std::vector<std::string>& params,
                                                    SubRuleTablePtr sub_rules)>;

struct RulePayload {
  std::string type;
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

RulePayload ParseRulePayload(std::string_view line, bool need_target);

// The two flags a rule derives from its extra words ("src", "no-resolve"), compared exactly.
struct ParamFlags {
  bool src = false;
  bool no_resolve = false;
};
ParamFlags ParseParams(const std::vector<std::string>& params);

}  // namespace engine::rules::common

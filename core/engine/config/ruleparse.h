#pragma once
// The routing and inbound side of a parsed configuration: rule providers, sub-rule lists,
// the top-level rules (wrapped with their counters) and the named listeners.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/config/config.h"
#include "core/engine/config/raw.h"
#include "core/engine/rules/common/parse.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::config {

// Installs the engine's tunnel for rule sets first, then builds every entry.
Result<adapter::provider::RuleProviderMap> parseRuleProviders(const RawConfig& raw);

// Every list is entered (empty) before any is parsed, so lists may name each other; the one
// table object is then filled in place, so SUB-RULE rules made from it see the final lists.
Result<rules::common::SubRuleTablePtr> parseSubRules(const RawConfig& raw, const tunnel::ProxyTable& proxies,
                                                     const adapter::provider::RuleProviderMap& ruleProviders);

// Depth-first over SUB-RULE references. Lists already proven free of loops are in `proven`
// and are not walked again, so diamonds of lists cost one walk each instead of one per path;
// the first error and its path are those of the full walk.
Result<void> verifySubRuleCircularReferences(const std::string& name, const rules::common::SubRuleTable& subRules,
                                             std::vector<std::string> path, std::set<std::string>& proven);

// Lines of one list ("rules" or "sub-rules[name]"); only the list named "rules" is wrapped.
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines,
                                                  const tunnel::ProxyTable& proxies,
                                                  const adapter::provider::RuleProviderMap& ruleProviders,
                                                  const rules::common::SubRuleTablePtr& subRules,
                                                  const std::string& listName);

Result<ListenerMap> parseListeners(const RawConfig& raw);

}  // namespace engine::config

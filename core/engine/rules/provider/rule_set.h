#pragma once
// RULE-SET: matches a connection against a rule provider found by name in the tunnel's current
// provider map at match time, so a reload of the providers needs no new rule list.

#include <string>
#include <vector>

#include "core/engine/constant/adapters.h"

namespace engine::rules::provider {

class RuleSet final : public constant::Rule {
 public:
  RuleSet(std::string provider_name, std::string adapter, bool is_src, bool no_resolve_ip)
      : ruleProviderName(std::move(provider_name)),
        adapter(std::move(adapter)),
        isSrc(is_src),
        noResolveIP(no_resolve_ip) {}

  std::string Adapter() const override { return adapter; }
  constant::MatchResult Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return ruleProviderName; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

  // Bare domain and address matchers for the configuration layer.
  bool MatchDomain(const std::string& domain);
  bool MatchIp(const IP& ip);

 private:
  const std::string ruleProviderName;
  const std::string adapter;
  const bool isSrc;
  const bool noResolveIP;
};

// "src" among the parameters matches the source address; "no-resolve" (or "src") never
// resolves the destination host.
Result<constant::RulePtr> NewRuleSet(const std::string& provider_name, const std::string& adapter,
                                     const std::vector<std::string>& params);

}  // namespace engine::rules::provider

#pragma once
// The part every basic rule kind shares, and the catch-all MATCH rule.

#include <string>
#include <vector>

#include "core/engine/constant/adapters.h"

namespace engine::rules::common {

using constant::MatchResult;
using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;

// None of the basic kinds refers to a rule provider.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// The MATCH kind (a class cannot share its name with the Match operation).
class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata&, const RuleMatchHelper&) override { return {true, adapter_}; }
  std::string Payload() const override { return ""; }
  constant::RuleType RuleType() const override { return constant::RuleType::Match; }

 private:
  std::string adapter_;
};

RulePtr NewMatch(std::string adapter);

// ASCII lower case; rule payloads and host names are compared in this form.
std::string ToLower(std::string_view s);
// Splits at "/" and trims white space of every name; an empty name fails with empty_error.
Result<std::vector<std::string>> SplitNames(std::string_view payload, std::string_view empty_error);

}  // namespace engine::rules::common

#pragma once
// Process kinds: the executable's name or full path, exact (ignoring case), by expression or
// by wildcard. The helper finds the process once per connection before the first of them asks.

#include <string>

#include "core/engine/rules/common/base.h"
#include "core/engine/rules/common/regex.h"

namespace engine::rules::common {

class Process final : public Base {
 public:
  Process(std::string pattern, std::string adapter, constant::RuleType type, RegexPtr regexp)
      : pattern_(std::move(pattern)), adapter_(std::move(adapter)), rule_type_(type), regexp_(std::move(regexp)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  std::string pattern_;
  std::string adapter_;
  constant::RuleType rule_type_;
  RegexPtr regexp_;
};

// type is one of the six process kinds.
Result<RulePtr> NewProcess(std::string pattern, std::string adapter, constant::RuleType type);

// Equality ignoring case over UTF-8 text: simple folding of the ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic letters; other code points compare exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace engine::rules::common

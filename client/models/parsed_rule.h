// One added rule line split into its fields, and the DIRECT rules for the hosts the
// client must always reach without a proxy.
//
// A line is the kind, the content and the target, then optional flag fields "src" and
// "no-resolve", separated by ","; the content may itself hold commas (logical rules).
// RULE-SET carries a provider name in place of the content, SUB-RULE a sub-rule set name
// in place of the target.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/record.h"
#include "client/enum/enums.h"

namespace zup::models {

// A rule line that cannot be split: an unknown kind (kinds are upper case, as the
// engine reads them) or fewer than two fields besides the flags.
class RuleSyntaxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class ParsedRule {
#define ZUP_FIELDS(F)                                             \
  F(enums::RuleAction, ruleAction, enums::RuleAction::DOMAIN)     \
  F(std::optional<std::string>, content)                          \
  F(std::optional<std::string>, ruleTarget)                       \
  F(std::optional<std::string>, ruleProvider)                     \
  F(std::optional<std::string>, subRule)                          \
  F(bool, noResolve, false)                                       \
  F(bool, src, false)
  ZUP_RECORD(ParsedRule, ZUP_FIELDS)
#undef ZUP_FIELDS

  // Raises RuleSyntaxError for an unknown kind text or a line with fewer than two
  // fields besides the flags.
  static ParsedRule parseString(std::string_view line);
  // The rule line; the flags only for kinds that take them.
  std::string value() const;
};

// The kind's text in a rule line: the name with hyphens for underscores.
std::string_view ruleActionText(enums::RuleAction action);

// The kinds offered for added rules: all but RULE-SET, SUB-RULE and MATCH, in order.
std::vector<enums::RuleAction> addedRuleActions();

// DIRECT rules for the hosts, in their order: an IPv4 address gives an IP-CIDR /32 line,
// an IPv6 address (brackets removed) an IP-CIDR6 /128 line, a plain name a DOMAIN line;
// addresses with a zone, texts with a port or a path, and empty texts give none.
std::vector<std::string> bypassRuleStrings(const std::vector<std::string>& hosts);

}  // namespace zup::models

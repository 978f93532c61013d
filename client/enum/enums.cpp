/*
 * Holds the non-template part of the enumerations: the error text that ParseStored throws with,
 * and small lookups for result codes, proxy group types and rule kinds.
 */
#include "client/enum/enums.h"

#include <algorithm>

namespace zup::enums {

// For Mode and the text "x" this gives "`x` is not one of the supported values: rule, global,
// direct".
std::string UnsupportedValueMessage(std::string_view text, const EnumEntry* entries, std::size_t count) {
  std::string out = "`";
  out += text;
  out += "` is not one of the supported values: ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += entries[i].stored != nullptr ? std::string_view(entries[i].stored) : entries[i].name;
  }
  return out;
}

int WireCode(ResultType type) { return type == ResultType::success ? 0 : -1; }

bool isComputedSelected(GroupType type) { return type == GroupType::URLTest || type == GroupType::Fallback; }

// Built on the first call and kept for the program's life, so the returned reference stays valid.
const std::vector<std::string>& groupTypeValueList() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (GroupType t : Values<GroupType>()) out.emplace_back(Name(t));
    return out;
  }();
  return names;
}

// Matching is exact and case-sensitive: "select" gives Selector, while the stored name "Selector"
// throws.
GroupType parseProfileType(std::string_view word) {
  if (word == "url-test") return GroupType::URLTest;
  if (word == "select") return GroupType::Selector;
  if (word == "fallback") return GroupType::Fallback;
  if (word == "load-balance") return GroupType::LoadBalance;
  if (word == "relay") return GroupType::Relay;
  throw UnknownNameError("`" + std::string(word) + "` is not a proxy group type");
}

bool hasParams(RuleAction action) {
  switch (action) {
    case RuleAction::GEOIP:
    case RuleAction::IP_ASN:
    case RuleAction::SRC_IP_ASN:
    case RuleAction::IP_CIDR:
    case RuleAction::IP_CIDR6:
    case RuleAction::IP_SUFFIX:
    case RuleAction::RULE_SET:
      return true;
    // A rule kind added to the enumeration lands here until it is listed above.
    default:
      return false;
  }
}

}  // namespace zup::enums

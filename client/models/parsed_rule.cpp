/*
 * Converts rule lines to records and back, and builds DIRECT lines for hosts. Parsing splits at
 * every comma, takes out the flags, then reads the first field as the kind and the last as the
 * target; whatever lies between is joined again. Writing picks the same slots by kind, so a change
 * to the RULE_SET or SUB_RULE handling must be made in both directions.
 */
#include "client/models/parsed_rule.h"

#include <arpa/inet.h>

#include <algorithm>

#include "client/models/text_helpers.h"

namespace zup::models {

using enums::RuleAction;

namespace {

constexpr std::string_view kSrc = "src";
constexpr std::string_view kNoResolve = "no-resolve";

// Empty fields are kept: "a,,b" gives three fields and an empty line gives one empty field.
std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = line.find(',', start);
    out.emplace_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string Join(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (it != first) out += ',';
    out += *it;
  }
  return out;
}

// Brackets are removed only as a pair. A "%" marks an address zone, which has no place in a rule,
// so such a host is refused.
std::optional<std::string> NormalizeHost(std::string_view host) {
  std::string h(detail::TrimBlanks(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.find('%') != std::string::npos) return std::nullopt;
  return h;
}

std::optional<std::string> BypassRuleFor(std::string_view host) {
  auto h = NormalizeHost(host);
  if (!h || h->empty()) return std::nullopt;
  // Sixteen bytes hold the larger of the two address forms. The bytes are not used, only whether
  // inet_pton accepts the text.
  unsigned char buf[16];
  if (inet_pton(AF_INET6, h->c_str(), buf) == 1) return "IP-CIDR6," + *h + "/128,DIRECT,no-resolve";
  if (inet_pton(AF_INET, h->c_str(), buf) == 1) return "IP-CIDR," + *h + "/32,DIRECT,no-resolve";
  // Text that is no address but holds ":", "/" or "[" has a port, a path or a broken bracket, so
  // "host:443" gives no rule.
  if (h->find_first_of(":/[") == std::string::npos) return "DOMAIN," + *h + ",DIRECT";
  return std::nullopt;
}

}  // namespace

std::string_view ruleActionText(RuleAction action) { return enums::StoredName(action); }

ParsedRule ParsedRule::parseString(std::string_view line) {
  std::vector<std::string> fields = Split(line);
  std::vector<std::string> short_fields;
  bool src = false;
  bool no_resolve = false;
  // Flags are matched exactly and in any position, which leaves the target as the last of the
  // remaining fields.
  for (auto& f : fields) {
    if (f == kSrc) {
      src = true;
    } else if (f == kNoResolve) {
      no_resolve = true;
    } else {
      short_fields.push_back(std::move(f));
    }
  }
  if (short_fields.size() < 2) {
    throw RuleSyntaxError("rule line needs a kind, a target and the fields between: \"" + std::string(line) + "\"");
  }
  // An unknown kind would silently become a DOMAIN rule with the kind's text lost.
  auto kind = enums::FromStored<RuleAction>(short_fields.front());
  if (!kind) throw RuleSyntaxError("unknown rule kind \"" + short_fields.front() + "\"");

  // A two-field line (MATCH,DIRECT) has no middle field at all, so writing it back must
  // not add an empty one.
  std::optional<std::string> middle;
  // Fields K, a, b, T give the middle "a,b", which restores commas that belonged to the content.
  if (short_fields.size() > 2) middle = Join(short_fields.begin() + 1, short_fields.end() - 1);
  Fields f{.ruleAction = *kind, .noResolve = no_resolve, .src = src};
  if (*kind == RuleAction::SUB_RULE) {
    f.subRule = short_fields.back();
  } else {
    f.ruleTarget = short_fields.back();
  }
  if (*kind == RuleAction::RULE_SET) {
    f.ruleProvider = std::move(middle);
  } else {
    f.content = std::move(middle);
  }
  return ParsedRule(std::move(f));
}

std::string ParsedRule::value() const {
  RuleAction kind = ruleAction();
  std::string out(ruleActionText(kind));
  for (const auto* part : {&(kind == RuleAction::RULE_SET ? ruleProvider() : content()),
                           &(kind == RuleAction::SUB_RULE ? subRule() : ruleTarget())}) {
    // An absent part adds no comma, so MATCH,DIRECT comes back with two fields; a present but
    // empty part still writes its comma.
    if (!part->has_value()) continue;
    out += ',';
    out += **part;
  }
  // Flags come out in this fixed order whatever the order read. On a kind without parameters they
  // stay in the record but are not written.
  if (enums::hasParams(kind)) {
    if (src()) out += ",src";
    if (noResolve()) out += ",no-resolve";
  }
  return out;
}

std::vector<RuleAction> addedRuleActions() {
  std::vector<RuleAction> out;
  for (RuleAction a : enums::Values<RuleAction>()) {
    if (a != RuleAction::RULE_SET && a != RuleAction::SUB_RULE && a != RuleAction::MATCH) out.push_back(a);
  }
  return out;
}

// Hosts without a rule are skipped, so positions in the result need not match those in the input.
// Repeated hosts give repeated lines.
std::vector<std::string> bypassRuleStrings(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    if (auto rule = BypassRuleFor(h)) out.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace zup::models

/*
 * Turns the split parts of a rule line into a rule object by comparing the type name with each
 * known kind and calling that kind's factory. Errors from the factories are passed on to the
 * caller. Logic kinds receive this same function back, so nested rules go through the same table
 * of names.
 */
#include "core/engine/rules/parser.h"

#include "core/engine/rules/common/domain.h"
#include "core/engine/rules/common/geo/geo.h"
#include "core/engine/rules/common/inbound.h"
#include "core/engine/rules/common/ipcidr.h"
#include "core/engine/rules/common/port.h"
#include "core/engine/rules/common/process.h"
#include "core/engine/rules/logic/logic.h"
#include "core/engine/rules/provider/rule_set.h"

namespace engine::rules {

using constant::RulePtr;
using constant::RuleType;

// Type names are compared exactly, in upper case, which ParseRulePayload provides. The target is
// empty for rules nested in a logic rule. Extra words reach only the kinds that pass params on;
// for the others they are ignored.
Result<RulePtr> ParseRule(const std::string& tp, const std::string& payload, const std::string& target,
                          const std::vector<std::string>& params, SubRuleTablePtr sub_rules) {
  namespace c = common;
  // MATCH is exempt because its line has no payload: in "MATCH,P" the second part is the target.
  if (tp != "MATCH" && payload.empty()) return Errorf("missing subsequent parameters: %s", tp);
  // Wrapped as a function object so the logic rules can call back for their inner rules.
  const ParseRuleFunc parse = ParseRule;
  if (tp == "MATCH") return c::NewMatch(target);
  if (tp == "DOMAIN") return c::NewDomain(payload, target);
  if (tp == "DOMAIN-SUFFIX") return c::NewDomainSuffix(payload, target);
  if (tp == "DOMAIN-KEYWORD") return c::NewDomainKeyword(payload, target);
  if (tp == "DOMAIN-WILDCARD") return c::NewDomainWildcard(payload, target);
  if (tp == "DOMAIN-REGEX") return c::NewDomainRegex(payload, target);
  if (tp == "GEOSITE") return c::AsRule(c::NewGEOSITE(payload, target));
  if (tp == "GEOIP") {
    // The word "src" sets both flags, so "GEOIP,X,P,src" builds the same rule as "SRC-GEOIP,X,P".
    // The ASN, CIDR and suffix kinds follow the same pattern.
    auto f = c::ParseParams(params);
    return c::AsRule(c::NewGEOIP(payload, target, f.src, f.no_resolve));
  }
  if (tp == "SRC-GEOIP") return c::AsRule(c::NewGEOIP(payload, target, true, true));
  if (tp == "IP-ASN") {
    auto f = c::ParseParams(params);
    return c::AsRule(c::NewIPASN(payload, target, f.src, f.no_resolve));
  }
  if (tp == "SRC-IP-ASN") return c::AsRule(c::NewIPASN(payload, target, true, true));
  // Both spellings build the same rule; the type name does not restrict the address family here.
  if (tp == "IP-CIDR" || tp == "IP-CIDR6") {
    auto f = c::ParseParams(params);
    return c::NewIPCIDR(payload, target, {c::WithIPCIDRSourceIP(f.src), c::WithIPCIDRNoResolve(f.no_resolve)});
  }
  if (tp == "SRC-IP-CIDR") {
    return c::NewIPCIDR(payload, target, {c::WithIPCIDRSourceIP(true), c::WithIPCIDRNoResolve(true)});
  }
  if (tp == "IP-SUFFIX") {
    auto f = c::ParseParams(params);
    return c::NewIPSuffix(payload, target, f.src, f.no_resolve);
  }
  if (tp == "SRC-IP-SUFFIX") return c::NewIPSuffix(payload, target, true, true);
  // The three port kinds share one factory, and the type passed selects which port is compared at
  // match time.
  if (tp == "SRC-PORT") return c::NewPort(payload, target, constant::RuleType::SrcPort);
  if (tp == "DST-PORT") return c::NewPort(payload, target, constant::RuleType::DstPort);
  if (tp == "IN-PORT") return c::NewPort(payload, target, constant::RuleType::InPort);
  if (tp == "DSCP") return c::NewDSCP(payload, target);
  if (tp == "NETWORK") return c::NewNetworkType(payload, target);
  if (tp == "IN-NAME") return c::NewInName(payload, target);
  if (tp == "IN-TYPE") return c::NewInType(payload, target);
  if (tp == "IN-USER") return c::NewInUser(payload, target);
  if (tp == "PROCESS-NAME") return c::NewProcess(payload, target, constant::RuleType::ProcessName);
  if (tp == "PROCESS-PATH") return c::NewProcess(payload, target, constant::RuleType::ProcessPath);
  // The regex kinds can fail at this point, as the expression is compiled when the rule is
  // created.
  if (tp == "PROCESS-NAME-REGEX") return c::NewProcess(payload, target, constant::RuleType::ProcessNameRegex);
  if (tp == "PROCESS-PATH-REGEX") return c::NewProcess(payload, target, constant::RuleType::ProcessPathRegex);
  if (tp == "PROCESS-NAME-WILDCARD") return c::NewProcess(payload, target, constant::RuleType::ProcessNameWildcard);
  if (tp == "PROCESS-PATH-WILDCARD") return c::NewProcess(payload, target, constant::RuleType::ProcessPathWildcard);
  if (tp == "REMATCH-NAME") return c::NewRematchName(payload, target);
  if (tp == "UID") return NewError("uid rule not support this platform");
  if (tp == "RULE-SET") return provider::NewRuleSet(payload, target, params);
  // Of the logic kinds only this one gets the table. The three below go without, in step with
  // ParsePayload refusing SUB-RULE as an inner rule.
  if (tp == "SUB-RULE") return logic::NewSubRule(payload, target, std::move(sub_rules), parse);
  if (tp == "AND") return logic::NewAND(payload, target, parse);
  if (tp == "OR") return logic::NewOR(payload, target, parse);
  if (tp == "NOT") return logic::NewNOT(payload, target, parse);
  return Errorf("unsupported rule type: %s", tp);
}

}  // namespace engine::rules

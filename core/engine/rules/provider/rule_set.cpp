/*
 * Delegates each match to a rule provider looked up by name, swapping the connection's ends or
 * dropping the resolver first when the rule asks for it. A missing tunnel, provider map or entry
 * counts as no match, not as an error. The bare domain and address matchers put their value into
 * otherwise empty metadata and take the same path.
 */
#include "core/engine/rules/provider/rule_set.h"

#include <algorithm>

#include "core/engine/rules/provider/provider.h"

namespace engine::rules::provider {

constant::MatchResult RuleSet::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  auto tunnel = GetTunnel();
  if (!tunnel) return {false, ""};
  auto providers = tunnel->RuleProviders();
  if (!providers) return {false, ""};
  auto it = providers->find(ruleProviderName);
  if (it == providers->end() || !it->second) return {false, ""};
  const P::RuleProviderPtr& p = it->second;

  if (isSrc) {
    // The record belongs to the one connection being matched; it is put back on every way out.
    struct Swapped {
      constant::Metadata& m;
      explicit Swapped(constant::Metadata& md) : m(md) { m.SwapSrcDst(); }
      ~Swapped() { m.SwapSrcDst(); }
    } swapped(metadata);
    // The helper arrives const, so the resolver is removed from a copy and the caller's stays
    // usable for later rules.
    constant::RuleMatchHelper h = helper;
    h.ResolveIP = nullptr;
    return {p->Match(metadata, h), adapter};
  }
  if (noResolveIP) {
    constant::RuleMatchHelper h = helper;
    h.ResolveIP = nullptr;
    return {p->Match(metadata, h), adapter};
  }
  return {p->Match(metadata, helper), adapter};
}

bool RuleSet::MatchDomain(const std::string& domain) {
  constant::Metadata m;
  m.Host = domain;
  return Match(m, {}).matched;
}

bool RuleSet::MatchIp(const IP& ip) {
  constant::Metadata m;
  m.DstIP = ip;
  return Match(m, {}).matched;
}

Result<constant::RulePtr> NewRuleSet(const std::string& provider_name, const std::string& adapter,
                                     const std::vector<std::string>& params) {
  bool src = std::find(params.begin(), params.end(), "src") != params.end();
  bool no_resolve = std::find(params.begin(), params.end(), "no-resolve") != params.end();
  // {"src"} sets both flags, {"no-resolve"} only the second; other parameters are ignored here.
  return constant::RulePtr(std::make_shared<RuleSet>(provider_name, adapter, src, src || no_resolve));
}

}  // namespace engine::rules::provider

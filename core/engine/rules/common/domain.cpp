/*
 * Matches host names by suffix and by wildcard, and builds the domain rule kinds. The matchers
 * work on RuleHost() and return the adapter with the verdict even on a miss.
 */
#include "core/engine/rules/common/domain.h"

#include "core/engine/component/wildcard/wildcard.h"

namespace engine::rules::common {

MatchResult DomainSuffix::Match(Metadata& m, const RuleMatchHelper&) {
  const std::string& host = m.RuleHost();
  bool ok = host == suffix_;
  if (!ok && host.size() > suffix_.size()) {
    // The dot keeps the match on a label boundary: "a.shop.test" passes for "shop.test", but
    // "badshop.test" has a "d" there. The size check above keeps this index from going below zero.
    ok = host.ends_with(suffix_) && host[host.size() - suffix_.size() - 1] == '.';
  }
  return {ok, adapter_};
}

MatchResult DomainWildcard::Match(Metadata& m, const RuleMatchHelper&) {
  return {component::wildcard::Match(pattern_, m.RuleHost()), adapter_};
}

RulePtr NewDomain(std::string domain, std::string adapter) {
  return std::make_shared<Domain>(std::move(domain), std::move(adapter));
}
RulePtr NewDomainSuffix(std::string suffix, std::string adapter) {
  return std::make_shared<DomainSuffix>(std::move(suffix), std::move(adapter));
}
RulePtr NewDomainKeyword(std::string keyword, std::string adapter) {
  return std::make_shared<DomainKeyword>(std::move(keyword), std::move(adapter));
}
RulePtr NewDomainWildcard(std::string pattern, std::string adapter) {
  return std::make_shared<DomainWildcard>(std::move(pattern), std::move(adapter));
}
// The one factory here that can fail: an expression that does not compile returns its error
// instead of a rule.
Result<RulePtr> NewDomainRegex(std::string regex, std::string adapter) {
  auto re = Regex::Compile(regex);
  if (!re) return re.error();
  return RulePtr(std::make_shared<DomainRegex>(std::move(*re), std::move(adapter)));
}

}  // namespace engine::rules::common

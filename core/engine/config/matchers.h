#pragma once
// Lists whose entries are plain domain patterns or IP prefixes, or references to geo lists
// and rule providers, turned into matchers:
//
//   parseDomain({"a.test", "geosite:cn", "rule-set:ads"}, nullptr, "dns.fake-ip-filter", providers)
//     -> [GEOSITE cn, RULE-SET ads, DomainSet{a.test}]
//
// A prefix is recognised on the lower-cased entry; the names after it are the entry's text
// between the first ":" and the next one, split at "," and not trimmed. The label names the
// configuration key in messages and is the geo and rule-set matchers' target.
//
// Geo matchers load their databases and may download them: call these from the blocking pool.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/component/cidr/cidr.h"
#include "core/engine/component/trie/domain_set.h"
#include "core/engine/constant/adapters.h"

namespace engine::config {

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;
using adapter::provider::RuleProviderMap;

// "%s[%d] %q: %w" for geo and rule-set entries, "%s[%d]: %w" for a bad pattern. A builder
// given by the caller receives the plain patterns (and may hold some already); one domain set
// built from it closes the list when it holds any pattern.
Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& entries,
                                                  component::trie::DomainSetBuilder* builder,
                                                  const std::string& label, const RuleProviderMap& providers);

// Errors unchanged; the merged CIDR set closes the list when it holds any prefix.
Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& entries,
                                              std::shared_ptr<component::cidr::IpCidrSet> set, const std::string& label,
                                              const RuleProviderMap& providers);

// A matcher that asks the named provider of the engine's current table at every match.
Result<DomainMatcherPtr> parseDomainRuleSet(const std::string& name, const std::string& label,
                                            const RuleProviderMap& providers);
Result<IpMatcherPtr> parseIPRuleSet(const std::string& name, const std::string& label,
                                    const RuleProviderMap& providers);

namespace detail {
// The names of a "prefix:" entry: text between the first ":" and the next, split at ",".
std::vector<std::string> EntryNames(const std::string& entry);
// ASCII letters lower-cased; prefixes and scheme words are compared on this form.
std::string LowerASCII(std::string_view s);
}  // namespace detail

}  // namespace engine::config

/*
 * Turns lists of configuration strings into matcher objects for domains or addresses. parseDomain
 * and parseIPCIDR walk the entries once: a geo or rule-set reference yields one matcher per name
 * right away, while plain patterns gather in a single builder or set that is added after the loop.
 * References therefore keep their order and the gathered set comes last. parseDomainRuleSet and
 * parseIPRuleSet check the named provider's behaviour before a matcher is made, and small adapter
 * classes give sets and rule-set rules the matcher interfaces.
 */
#include "core/engine/config/matchers.h"

#include <algorithm>
#include <cctype>

#include "core/engine/log/log.h"
#include "core/engine/rules/common/geo/geo.h"
#include "core/engine/rules/provider/rule_set.h"

namespace engine::config {
namespace detail {

namespace {

// The sets and rule-set rules answer the matcher questions without being matchers.
class DomainSetMatcher final : public constant::DomainMatcher {
 public:
  explicit DomainSetMatcher(component::trie::DomainSetPtr set) : set_(std::move(set)) {}
  bool MatchDomain(std::string_view domain) const override { return set_->Has(domain); }

 private:
  component::trie::DomainSetPtr set_;
};

class CidrSetMatcher final : public constant::IpMatcher {
 public:
  explicit CidrSetMatcher(std::shared_ptr<component::cidr::IpCidrSet> set) : set_(std::move(set)) {}
  bool MatchIp(const IP& ip) const override { return set_->MatchIp(ip); }

 private:
  std::shared_ptr<component::cidr::IpCidrSet> set_;
};

// Implements both interfaces, so one class serves domain and address lists; the parse functions
// convert the pointer to the side they need.
class RuleSetMatcher final : public constant::DomainMatcher, public constant::IpMatcher {
 public:
  explicit RuleSetMatcher(std::shared_ptr<rules::provider::RuleSet> rule) : rule_(std::move(rule)) {}
  bool MatchDomain(std::string_view domain) const override { return rule_->MatchDomain(std::string(domain)); }
  bool MatchIp(const IP& ip) const override { return rule_->MatchIp(ip); }

 private:
  std::shared_ptr<rules::provider::RuleSet> rule_;
};

// Only the name and label go into the rule, not the provider object, so the caller has to check
// beforehand that the name exists and suits its list.
std::shared_ptr<RuleSetMatcher> NewRuleSetMatcher(const std::string& name, const std::string& label) {
  return std::make_shared<RuleSetMatcher>(std::make_shared<rules::provider::RuleSet>(name, label, false, true));
}

}  // namespace

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An entry without a colon gives no names, while "rule-set:" gives one empty name, because the
// loop pushes a piece before it tests for the next comma.
std::vector<std::string> EntryNames(const std::string& entry) {
  size_t first = entry.find(':');
  if (first == std::string::npos) return {};
  size_t second = entry.find(':', first + 1);
  // For "rule-set:ads,cn:x" the colons are at 8 and 15, so the body is the 15 - 8 - 1 = 6
  // characters "ads,cn". Without a second colon it runs to the end.
  std::string body = entry.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = body.find(',', start);
    out.push_back(body.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace detail

Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& entries,
                                                  component::trie::DomainSetBuilder* builder,
                                                  const std::string& label, const RuleProviderMap& providers) {
  std::vector<DomainMatcherPtr> out;
  component::trie::DomainSetBuilder own;
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string& entry = entries[i];
    std::string lower = detail::LowerASCII(entry);
    // Only the prefix test uses the lower-cased copy; the names are cut from the entry itself and
    // keep their case.
    if (lower.starts_with("geosite:")) {
      for (const auto& name : detail::EntryNames(entry)) {
        auto m = rules::common::NewGEOSITE(name, label);
        // An error drops the matchers made so far, but patterns already inserted into a caller's
        // builder stay there.
        if (!m) return Errorf("%s[%d] %q: %w", label, i, entry, m.error());
        out.push_back(std::move(*m));
      }
      continue;
    }
    if (lower.starts_with("rule-set:")) {
      for (const auto& name : detail::EntryNames(entry)) {
        auto m = parseDomainRuleSet(name, label, providers);
        if (!m) return Errorf("%s[%d] %q: %w", label, i, entry, m.error());
        out.push_back(std::move(*m));
      }
      continue;
    }
    // The local builder steps in at the first plain pattern if the caller gave none, so from here
    // on both cases share one path.
    if (!builder) builder = &own;
    if (auto r = builder->Insert(entry); !r) return Errorf("%s[%d]: %w", label, i, r.error());
  }
  // The builder is still null when there was no plain pattern and none was passed in. A builder
  // that arrived with patterns produces a set even if entries is empty.
  if (builder && !builder->IsEmpty()) {
    if (auto set = builder->Build()) out.push_back(std::make_shared<detail::DomainSetMatcher>(std::move(set)));
  }
  return out;
}

Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& entries,
                                              std::shared_ptr<component::cidr::IpCidrSet> set, const std::string& label,
                                              const RuleProviderMap& providers) {
  std::vector<IpMatcherPtr> out;
  for (const auto& entry : entries) {
    std::string lower = detail::LowerASCII(entry);
    if (lower.starts_with("geoip:")) {
      for (const auto& code : detail::EntryNames(entry)) {
        auto m = rules::common::NewGEOIP(code, label, false, false);
        if (!m) return m.error();
        out.push_back(std::move(*m));
      }
      continue;
    }
    if (lower.starts_with("rule-set:")) {
      for (const auto& name : detail::EntryNames(entry)) {
        auto m = parseIPRuleSet(name, label, providers);
        if (!m) return m.error();
        out.push_back(std::move(*m));
      }
      continue;
    }
    // The pointer is a copy but the set is shared: prefixes added here also show up in a set the
    // caller passed in.
    if (!set) set = std::make_shared<component::cidr::IpCidrSet>();
    if (auto r = set->AddIpCidrForString(entry); !r) return r.error();
  }
  if (set && !set->IsEmpty()) {
    // Merging waits until the last prefix is in and happens before the matcher takes the set, so
    // lookups work on the merged form.
    if (auto r = set->Merge(); !r) return r.error();
    out.push_back(std::make_shared<detail::CidrSetMatcher>(std::move(set)));
  }
  return out;
}

Result<DomainMatcherPtr> parseDomainRuleSet(const std::string& name, const std::string& label,
                                            const RuleProviderMap& providers) {
  auto it = providers.find(name);
  // A name mapped to a null provider counts as missing, which also protects the dereference below.
  if (it == providers.end() || !it->second) return Errorf("not found rule-set: %s", name);
  using adapter::provider::RuleBehavior;
  // An address provider cannot answer a domain question and is refused at load time. A classical
  // one may hold rules of both sorts, so it is let through with a warning.
  switch (it->second->Behavior()) {
    case RuleBehavior::IPCIDR:
      return Errorf("rule provider type error, expect domain,actual %s",
                    std::string(adapter::provider::ToString(it->second->Behavior())));
    case RuleBehavior::Classical:
      log::Warnln("%s provider is %s, only matching it contain domain rule", it->second->Name(),
                  std::string(adapter::provider::ToString(it->second->Behavior())));
      break;
    case RuleBehavior::Domain:
      break;
  }
  return DomainMatcherPtr(detail::NewRuleSetMatcher(name, label));
}

Result<IpMatcherPtr> parseIPRuleSet(const std::string& name, const std::string& label,
                                    const RuleProviderMap& providers) {
  auto it = providers.find(name);
  if (it == providers.end() || !it->second) return Errorf("not found rule-set: %s", name);
  using adapter::provider::RuleBehavior;
  // The mirror image of parseDomainRuleSet: here the domain behaviour is refused and the address
  // behaviour passes silently.
  switch (it->second->Behavior()) {
    case RuleBehavior::Domain:
      return Errorf("rule provider type error, expect ipcidr,actual %s",
                    std::string(adapter::provider::ToString(it->second->Behavior())));
    case RuleBehavior::Classical:
      log::Warnln("%s provider is %s, only matching it contain ip rule", it->second->Name(),
                  std::string(adapter::provider::ToString(it->second->Behavior())));
      break;
    case RuleBehavior::IPCIDR:
      break;
  }
  return IpMatcherPtr(detail::NewRuleSetMatcher(name, label));
}

}  // namespace engine::config

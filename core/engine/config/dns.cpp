/*
 * Builds the DNS record in three phases, run in order by parseDNS. ParseDNSSettings checks the
 * section and fills servers, policies, ranges and the fake-IP filter; the fake-IP pools are then
 * awaited on the coroutine; ParseFallbackFilters adds the fallback matchers last. The first and
 * last phases run on the blocking pool, and one DNS value passes through all of them, its Resolver
 * part collecting the settings for the resolver. A failure in any phase returns its error and no
 * partial record. The small filter classes let the matchers built here be stored under the
 * resolver's own interfaces.
 */
#include "core/engine/config/dns.h"

#include <algorithm>
#include <cctype>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/trie/domain_set.h"
#include "core/engine/config/matchers.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/log/log.h"
#include "core/engine/rules/common/geo/geo.h"
#include "core/engine/rules/parser.h"

namespace engine::config {
namespace detail {
namespace {

// The routing layer's matchers seen through the resolver's interfaces.
class DnsDomainFilter final : public dns::DomainMatcher {
 public:
  explicit DnsDomainFilter(std::shared_ptr<const constant::DomainMatcher> m) : m_(std::move(m)) {}
  bool MatchDomain(const std::string& domain) const override { return m_->MatchDomain(domain); }

 private:
  std::shared_ptr<const constant::DomainMatcher> m_;
};

class DnsIpFilter final : public dns::IpMatcher {
 public:
  explicit DnsIpFilter(std::shared_ptr<const constant::IpMatcher> m) : m_(std::move(m)) {}
  bool MatchIp(const IP& ip) const override { return m_->MatchIp(ip); }

 private:
  std::shared_ptr<const constant::IpMatcher> m_;
};

// Wraps a set built from plain domain entries. The pointer is used unchecked on each query, so it
// must not be null; ParseFallbackFilters creates a filter only when Build returned a set.
class DnsDomainSetFilter final : public dns::DomainMatcher {
 public:
  explicit DnsDomainSetFilter(component::trie::DomainSetPtr set) : set_(std::move(set)) {}
  bool MatchDomain(const std::string& domain) const override { return set_->Has(domain); }

 private:
  component::trie::DomainSetPtr set_;
};

class DnsCidrFilter final : public dns::IpMatcher {
 public:
  explicit DnsCidrFilter(std::shared_ptr<component::cidr::IpCidrSet> set) : set_(std::move(set)) {}
  bool MatchIp(const IP& ip) const override { return set_->MatchIp(ip); }

 private:
  std::shared_ptr<component::cidr::IpCidrSet> set_;
};

// Looks at the host part alone and makes no lookup: a literal IP with port 53 gives true, a name
// with port 53 gives false, and text that cannot be split gives false.
bool HostIsIP(const std::string& hostport) {
  auto split = SplitHostPort(hostport);
  return split && IP::Parse(split->first).has_value();
}

// Default servers resolve the other servers' names, so they must not need a name themselves.
bool IsPureIPServer(const dns::NameServer& ns) {
  if (ns.Net == "system") return true;
  if (HostIsIP(ns.Addr)) return true;
  auto u = ServerURLHost(ns.Addr);
  if (!u) return true;
  // The host taken from a server URL may come with or without a port, so it is tried as a bare IP
  // first and then as host:port.
  return IP::Parse(*u).has_value() || HostIsIP(*u);
}

// Steps before the pools: checks, servers, policies, ranges and the fake-IP filter.
Result<DNS> ParseDNSSettings(const RawConfig& raw, const adapter::provider::RuleProviderMap& providers) {
  const RawDNS& cfg = raw.DNS;
  // An empty server list is refused only when DNS is on; the default-nameserver check further down
  // applies even when it is off.
  if (cfg.Enable && cfg.NameServer.empty())
    return NewError("if DNS configuration is turned on, NameServer cannot be empty");
  // The proxy-server list is parsed below with rule-following off, so it gives servers that do not
  // depend on the rules; respect-rules is not accepted without one.
  if (cfg.RespectRules && (!cfg.ProxyServerNameserver || cfg.ProxyServerNameserver->empty()))
    return NewError("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty");

  DNS d;
  d.Enable = cfg.Enable;
  d.Listen = cfg.Listen;
  d.ListenRoutingMark = cfg.ListenRoutingMark;
  d.PreferH3 = cfg.PreferH3;
  d.IPv6Timeout = cfg.IPv6Timeout;
  d.IPv6 = cfg.IPv6;
  d.UseHosts = cfg.UseHosts;
  d.UseSystemHosts = cfg.UseSystemHosts;
  d.EnhancedMode = cfg.EnhancedMode;
  dns::Config& rc = d.Resolver;
  rc.IPv6Timeout = cfg.IPv6Timeout;
  rc.CacheAlgorithm = cfg.CacheAlgorithm;
  rc.CacheMaxSize = cfg.CacheMaxSize;

  static const std::vector<std::string> kNone;
  // Parses one list and writes it to out only on success. The proxy-server, direct and default
  // lists pass false for respect, whatever dns.respect-rules says. An absent optional list is
  // parsed as an empty one.
  auto servers = [&](const std::vector<std::string>& list, bool respect, std::vector<dns::NameServer>& out) -> Result<void> {
    auto r = parseNameServer(list, respect, cfg.PreferH3);
    if (!r) return r.error();
    out = std::move(*r);
    return Ok();
  };
  if (auto r = servers(cfg.NameServer, cfg.RespectRules, rc.NameServer); !r) return r.error();
  if (auto r = servers(cfg.Fallback.value_or(kNone), cfg.RespectRules, rc.Fallback); !r) return r.error();
  auto policy = parseNameServerPolicy(cfg.NameServerPolicy, "dns.nameserver-policy", providers, cfg.RespectRules,
                                      cfg.PreferH3);
  if (!policy) return policy.error();
  rc.NameServerPolicy = std::move(*policy);
  if (auto r = servers(cfg.ProxyServerNameserver.value_or(kNone), false, rc.ProxyServerNameserver); !r)
    return r.error();
  auto proxy_policy = parseNameServerPolicy(cfg.ProxyServerNameserverPolicy, "dns.proxy-server-nameserver-policy",
                                            providers, false, cfg.PreferH3);
  if (!proxy_policy) return proxy_policy.error();
  rc.ProxyServerPolicy = std::move(*proxy_policy);
  if (!rc.ProxyServerPolicy.empty() && rc.ProxyServerNameserver.empty())
    return NewError("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  if (auto r = servers(cfg.DirectNameServer.value_or(kNone), false, rc.DirectNameServer); !r) return r.error();
  rc.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;
  if (cfg.DefaultNameserver.empty()) return NewError("default nameserver should have at least one nameserver");
  if (auto r = servers(cfg.DefaultNameserver, false, rc.DefaultNameserver); !r) return r.error();
  for (const auto& ns : rc.DefaultNameserver)
    if (!IsPureIPServer(ns)) return NewError("default nameserver should be pure IP");

  if (!cfg.FakeIPRange.empty()) {
    PrefixText p;
    if (auto r = p.UnmarshalText(cfg.FakeIPRange); !r) return r.error();
    // The text may parse as either family, so each range is checked after parsing: an IPv6 prefix
    // in fake-ip-range fails here, and an IPv4 one in fake-ip-range6 fails below.
    if (!p.value.Addr().Is4()) return NewError("dns.fake-ip-range must be a IPv4 prefix");
    d.FakeIPRange = p.value;
  }
  if (!cfg.FakeIPRange6.empty()) {
    PrefixText p;
    if (auto r = p.UnmarshalText(cfg.FakeIPRange6); !r) return r.error();
    if (!p.value.Addr().Is6()) return NewError("dns.fake-ip-range6 must be a IPv6 prefix");
    d.FakeIPRange6 = p.value;
  }

  if (cfg.EnhancedMode == constant::DNSMode::FakeIP) {
    component::trie::DomainSetBuilder builder;
    // Fallback servers given by name join the filter's domain set, while literal IPs are left out.
    // Rule mode is excluded because it never reads the builder. A name that cannot be inserted
    // costs a warning, not the parse.
    if (cfg.FakeIPFilterMode != constant::FilterMode::UseRule && cfg.Fallback && !cfg.Fallback->empty()) {
      for (const auto& ns : rc.Fallback) {
        if (IP::Parse(ns.Addr)) continue;
        if (auto r = builder.Insert(ns.Addr); !r)
          log::Warnln("skip fallback nameserver in fake-ip filter: %s", r.error().Message());
      }
    }
    auto skipper = std::make_shared<component::fakeip::Skipper>();
    skipper->Mode = cfg.FakeIPFilterMode;
    if (cfg.FakeIPFilterMode == constant::FilterMode::UseRule) {
      auto rules = parseFakeIPRules(cfg.FakeIPFilter, providers);
      if (!rules) return rules.error();
      skipper->Rules = std::move(*rules);
    } else {
      auto host = parseDomain(cfg.FakeIPFilter, &builder, "dns.fake-ip-filter", providers);
      if (!host) return host.error();
      skipper->Host = std::move(*host);
    }
    d.FakeIPSkipper = std::move(skipper);
    d.FakeIPTTL = cfg.FakeIPTTL;
  }
  return d;
}

// The fallback filters, after the pools.
Result<void> ParseFallbackFilters(const RawConfig& raw, DNS& d) {
  const RawDNS& cfg = raw.DNS;
  // Without fallback servers there is nothing to filter, so even a malformed fallback-filter
  // section is not reported here and FallbackLazyQuery keeps its default.
  if (!cfg.Fallback || cfg.Fallback->empty()) return Ok();
  const RawFallbackFilter& ff = cfg.FallbackFilter;
  dns::Config& rc = d.Resolver;
  if (ff.GeoIP) {
    auto g = rules::common::NewGEOIP(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true);
    if (!g) return Errorf("load GeoIP dns fallback filter error, %w", g.error());
    rc.FallbackIPFilter.push_back(std::make_shared<DnsIpFilter>((*g)->DnsFallbackFilter()));
  }
  if (!ff.IPCIDR.empty()) {
    auto set = std::make_shared<component::cidr::IpCidrSet>();
    // Positions in the error count from 0, so a bad third entry is reported as DNS FallbackIP[2].
    for (size_t i = 0; i < ff.IPCIDR.size(); i++)
      if (auto r = set->AddIpCidrForString(ff.IPCIDR[i]); !r) return Errorf("DNS FallbackIP[%d] format error: %w", i, r.error());
    // Closes the additions: the set is merged once, after the last prefix and before the filter
    // can query it.
    if (auto r = set->Merge(); !r) return r.error();
    rc.FallbackIPFilter.push_back(std::make_shared<DnsCidrFilter>(std::move(set)));
  }
  if (ff.Domain && !ff.Domain->empty()) {
    component::trie::DomainSetBuilder builder;
    for (size_t i = 0; i < ff.Domain->size(); i++)
      if (auto r = builder.Insert((*ff.Domain)[i]); !r)
        return Errorf("DNS FallbackDomain[%d] format error: %w", i, r.error());
    if (auto set = builder.Build()) rc.FallbackDomainFilter.push_back(std::make_shared<DnsDomainSetFilter>(std::move(set)));
  }
  if (!ff.GeoSite.empty()) {
    log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    // Each entry becomes a filter of its own, unlike the prefixes and domains above, which share
    // one set per list.
    for (size_t i = 0; i < ff.GeoSite.size(); i++) {
      auto g = rules::common::NewGEOSITE(ff.GeoSite[i], "dns.fallback-filter.geosite");
      if (!g) return Errorf("DNS FallbackGeosite[%d] format error: %w", i, g.error());
      rc.FallbackDomainFilter.push_back(std::make_shared<DnsDomainFilter>(std::move(*g)));
    }
  }
  rc.FallbackLazyQuery = cfg.FallbackLazyQuery;
  return Ok();
}

}  // namespace

// The blocking steps as named callables: a lambda held in the coroutine frame has no linkage,
// which GCC reports once the file is compiled inside a unity batch.
struct SettingsStep {
  const RawConfig* raw;
  const adapter::provider::RuleProviderMap* providers;
  Result<DNS> operator()() const { return ParseDNSSettings(*raw, *providers); }
};
struct FiltersStep {
  const RawConfig* raw;
  DNS* d;
  Result<void> operator()() const { return ParseFallbackFilters(*raw, *d); }
};

}  // namespace detail

// Builds one rule per entry, in list order, and stops at the first bad entry, whose index and text
// go into the error.
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& entries,
                                                        const adapter::provider::RuleProviderMap& providers) {
  using constant::RuleType;
  std::vector<constant::RulePtr> out;
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string& entry = entries[i];
    auto p = rules::common::ParseRulePayload(entry, true);
    // The action is compared and passed on in lower case, so Real-IP is accepted as real-ip, while
    // the error message quotes the entry's own spelling.
    std::string action = detail::LowerASCII(p.target);
    if (action != "fake-ip" && action != "real-ip")
      return Errorf("dns.fake-ip-filter[%d] [%s] error: invalid action '%s', must be 'fake-ip' or 'real-ip'", i, entry,
                    p.target);
    // Looked up before ParseRule so that a missing or null provider gets an error naming the rule
    // set. IPCIDR providers hold addresses, not names, and are refused; classical ones may mix
    // both, so they pass with a warning.
    if (p.type == "RULE-SET") {
      auto it = providers.find(p.payload);
      if (it == providers.end() || !it->second)
        return Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set '%s' not found", i, entry, p.payload);
      auto behavior = it->second->Behavior();
      std::string name(adapter::provider::ToString(behavior));
      if (behavior == adapter::provider::RuleBehavior::IPCIDR)
        return Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set behavior is %s, must be domain or classical", i,
                      entry, name);
      if (behavior == adapter::provider::RuleBehavior::Classical)
        log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", p.payload, name);
    }
    auto rule = rules::ParseRule(p.type, p.payload, action, p.params, nullptr);
    if (!rule) return Errorf("dns.fake-ip-filter[%d] [%s] error: %w", i, entry, rule.error());
    // Judged by the built rule's type, not by the text in the entry. Match needs no address, so a
    // catch-all entry is allowed beside the domain types.
    switch ((*rule)->RuleType()) {
      case RuleType::Domain:
      case RuleType::DomainSuffix:
      case RuleType::DomainKeyword:
      case RuleType::DomainRegex:
      case RuleType::DomainWildcard:
      case RuleType::GeoSite:
      case RuleType::RuleSet:
      case RuleType::Match:
        break;
      default:
        return Errorf("dns.fake-ip-filter[%d] [%s] error: rule type '%s' not supported, only domain-based rules allowed",
                      i, entry, p.type);
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

// Takes raw and providers by value, so they live in the coroutine frame across every suspension
// and the blocking steps can point at them.
awaitable<Result<DNS>> parseDNS(RawConfig raw, adapter::provider::RuleProviderMap providers,
                                component::profile::cachefile::CacheFilePtr cache) {
  detail::SettingsStep settings_step{&raw, &providers};
  Result<DNS> settings = co_await RunBlocking(settings_step);
  if (!settings) co_return settings.error();
  DNS d = std::move(*settings);
  if (d.EnhancedMode == constant::DNSMode::FakeIP) {
    constexpr int kPoolEntries = 1000;
    const bool in_cache = raw.Profile.StoreFakeIP;
    if (d.FakeIPRange) {
      Prefix range = *d.FakeIPRange;
      Result<component::fakeip::PoolPtr> pool = co_await component::fakeip::New(range, kPoolEntries, in_cache, cache);
      if (!pool) co_return pool.error();
      d.FakeIPPool = std::move(*pool);
    }
    if (d.FakeIPRange6) {
      Prefix range = *d.FakeIPRange6;
      Result<component::fakeip::PoolPtr> pool = co_await component::fakeip::New(range, kPoolEntries, in_cache, cache);
      if (!pool) co_return pool.error();
      d.FakeIPPool6 = std::move(*pool);
    }
    // Either range alone is enough. A document with only fake-ip-range6 ends here if the earlier
    // IPv6 check cleared that range.
    if (!d.FakeIPPool && !d.FakeIPPool6)
      co_return NewError("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
  }
  // Works on the same d that now owns the pools. The step writes to it in place, so d must not be
  // touched until the step has been awaited.
  detail::FiltersStep filters_step{&raw, &d};
  Result<void> filters = co_await RunBlocking(filters_step);
  if (!filters) co_return filters.error();
  co_return d;
}

}  // namespace engine::config

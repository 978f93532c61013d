#pragma once
// The resolver of one server group: cache, single-flight per question, nameserver policies,
// fallback servers with their filters, address lookups with the IPv6 wait, the ECH lookup;
// and NewResolver, which builds the default, main, proxy-server and direct resolvers.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/singleflight/singleflight.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/resolver/trie.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/util.h"

namespace engine::dns {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(const std::string& domain) const = 0;
};
class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IP& ip) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const IpMatcher>;

class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  virtual std::vector<ClientPtr> Match(const std::string& domain) const = 0;
};
using PolicyPtr = std::shared_ptr<const dnsPolicy>;

struct Policy {
  std::string Domain;
  DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<dns::NameServer> NameServer, Fallback, DefaultNameserver, ProxyServerNameserver, DirectNameServer;
  bool DirectFollowPolicy = false;
  uint32_t IPv6Timeout = 0;  // ms
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::vector<Policy> NameServerPolicy, ProxyServerPolicy;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
};

class Resolvers;
class Resolver final : public component::resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  void ClearCache() override;
  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override;
  std::optional<Msg> ExchangeCached(const Msg& m) override;
  bool Invalid() const override { return !main_.empty(); }
  awaitable<Result<std::vector<IP>>> LookupIP(Context ctx, std::string host) override;
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context ctx, std::string host) override;
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context ctx, std::string host) override;
  void ResetConnection() override;
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override;

  // Read access for construction checks and tests.
  const std::vector<ClientPtr>& Main() const { return main_; }
  const std::vector<ClientPtr>& Fallback() const { return fallback_; }
  const std::vector<PolicyPtr>& Policies() const { return policy_; }
  std::shared_ptr<Resolver> DefaultResolverForTesting() const { return defaultResolver_; }
  // The built-in system resolver's only main client.
  void SetMainForSystem(std::vector<ClientPtr> main) { main_ = std::move(main); }
  void SetFallbackForTesting(std::vector<ClientPtr> fallback, std::vector<IpMatcherPtr> ip_filters,
                             std::vector<DomainMatcherPtr> domain_filters, bool lazy, std::vector<PolicyPtr> policies) {
    fallback_ = std::move(fallback);
    fallbackIPFilters_ = std::move(ip_filters);
    fallbackDomainFilters_ = std::move(domain_filters);
    fallbackLazyQuery_ = lazy;
    policy_ = std::move(policies);
  }

 private:
  friend struct Builder;
  friend Resolvers NewResolver(const Config& config);
PolicyPtr NewMatcherPolicy(DomainMatcherPtr matcher, std::vector<ClientPtr> clients);
  // The result of one upstream run; a failure carries its attempt number.
  struct Outcome {
    Msg msg;
    Error err;
    int attempt = 0;
  };

  // The cache's answer with its TTLs brought down to the time left; an expired one is given
  // with TTL 1 and fetched again in the background.
  std::optional<Msg> fromCache(const Msg& m);
  void refreshInBackground(Msg m);
  awaitable<Result<Msg>> exchangeWithoutCache(Context ctx, Msg m);
  awaitable<Result<BatchResult>> ipExchange(Context ctx, std::shared_ptr<const Msg> m);
  std::vector<ClientPtr> matchPolicy(const Msg& m) const;
  bool shouldOnlyQueryFallback(const Msg& m) const;
  awaitable<Result<std::vector<IP>>> lookupIP(Context ctx, std::string host, uint16_t type);

  Duration ipv6Timeout_{};
  std::vector<ClientPtr> main_, fallback_;
  std::vector<DomainMatcherPtr> fallbackDomainFilters_;
  std::vector<IpMatcherPtr> fallbackIPFilters_;
  bool fallbackLazyQuery_ = false;
  common::singleflight::Group<std::shared_ptr<const Outcome>> group_;
  CachePtr cache_;
  std::vector<PolicyPtr> policy_;
  std::shared_ptr<Resolver> defaultResolver_;
};
using DNSResolverPtr = std::shared_ptr<Resolver>;

// Main, proxy-server and direct resolvers; the resolver operations are the main one's.
class Resolvers final : public component::resolver::Resolver {
 public:
  Resolvers() = default;
  Resolvers(DNSResolverPtr main, DNSResolverPtr proxy, DNSResolverPtr direct)
      : Resolver(std::move(main)), ProxyResolver(std::move(proxy)), DirectResolver(std::move(direct)) {}
  void ClearCache() override;
  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override { return Resolver->ExchangeContext(ctx, m); }
  std::optional<Msg> ExchangeCached(const Msg& m) override { return Resolver->ExchangeCached(m); }
  bool Invalid() const override { return Resolver && Resolver->Invalid(); }
  awaitable<Result<std::vector<IP>>> LookupIP(Context ctx, std::string h) override { return Resolver->LookupIP(ctx, h); }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context ctx, std::string h) override {
    return Resolver->LookupIPv4(ctx, h);
  }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context ctx, std::string h) override {
    return Resolver->LookupIPv6(ctx, h);
  }
  void ResetConnection() override;
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string h) override {
    return Resolver->ResolveECH(ctx, h);
  }

  DNSResolverPtr Resolver, ProxyResolver, DirectResolver;
};

Resolvers NewResolver(const Config& config);
// A resolver over the given main clients alone: no fallback, no policy, and the cache a
// configuration without cache settings gets.
DNSResolverPtr NewResolverWithClients(std::vector<ClientPtr> main);
PolicyPtr NewMatcherPolicy(DomainMatcherPtr matcher, std::vector<ClientPtr> clients);

// Installs a DNS apply's resolvers in the facade: the proxy-server and direct resolvers
// fall back to the main one when absent or without a main server.
void InstallResolvers(const Resolvers& rs);

}  // namespace engine::dns

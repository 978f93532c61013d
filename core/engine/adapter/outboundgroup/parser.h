#pragma once
// ParseProxyGroup: one entry of the configuration's proxy-groups list to a group. The
// proxies the entry names become a compatible provider of the group's own (added to the
// provider map under the group's name); the providers it uses are looked up by name.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/structure/value.h"

namespace engine::adapter::outboundgroup {

using ProxyMap = std::map<std::string, ProxyPtr>;

struct SelectorOption {
  std::string DefaultSelected;
};
struct URLTestOption {
  uint16_t Tolerance = 0;
};
struct LoadBalanceOption {
  std::string Strategy;
  std::string HashKey;
};
struct FallbackOption {};

const common::structure::Table<GroupCommonOption>& StructureFields(const GroupCommonOption*);
const common::structure::Table<SelectorOption>& StructureFields(const SelectorOption*);
const common::structure::Table<URLTestOption>& StructureFields(const URLTestOption*);
const common::structure::Table<LoadBalanceOption>& StructureFields(const LoadBalanceOption*);
const common::structure::Table<FallbackOption>& StructureFields(const FallbackOption*);

// "`use` or `proxies` missing" and "duplicate provider name", reachable through the group's
// error for matching.
extern const Error errMissProxy;
extern const Error errDuplicateProvider;

// The group (none, without an error, for a relay entry: it is dropped with a warning) or the
// first error, which names the group. allProxies and allProviders are the names that
// include-all adds.
Result<ProxyGroupPtr> ParseProxyGroup(const common::structure::Map& config, const ProxyMap& proxyMap,
                                      provider::ProxyProviderMap& providersMap,
                                      const std::vector<std::string>& allProxies,
                                      const std::vector<std::string>& allProviders);

// The proxies of the names, in order, repeats kept; "'%s' not found" for a missing name.
Result<std::vector<ProxyPtr>> getProxies(const ProxyMap& mapping, const std::vector<std::string>& list);
// The providers of the names; another group's own provider cannot be used.
Result<std::vector<ProxyProviderPtr>> getProviders(const provider::ProxyProviderMap& mapping,
                                                   const std::vector<std::string>& list);
// Lets every used provider also test its proxies against the group's URL.
void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const Ranges& expectedStatus, const std::string& filter, unsigned interval);

}  // namespace engine::adapter::outboundgroup

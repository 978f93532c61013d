#pragma once
// The proxy side of a parsed configuration: the six built-ins, the configured proxies, the
// proxy providers, the groups in dependency order, the built-in provider "default" and the
// built-in selector "GLOBAL", then the dialer-proxy checks.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/config/raw.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::config {

struct ProxySet {
  tunnel::ProxyTable Proxies;
  adapter::provider::ProxyProviderMap Providers;
};

// Builds one `proxy-providers` entry: the provider package's ParseProxyProvider, unless a
// test installs another (one that waits, or watches the settings in force); empty restores it.
using ProxyProviderParser = std::function<Result<adapter::provider::ProxyProviderPtr>(
    const std::string& name, const common::structure::Value& entry, constant::TunnelPtr tunnel)>;
void SetProxyProviderParser(ProxyProviderParser parser);

// The raw `proxy-groups` list is put into dependency order in place.
Result<ProxySet> parseProxies(RawConfig& raw);

// Kahn's sort, groups placed from the back: every group after each group that it lists. A
// loop fails with "loop is detected in ProxyGroup, please check following ProxyGroups: [a b]"
// naming the groups left after pruning those that lead to no loop.
Result<void> proxyGroupsDagSort(std::vector<common::structure::Map>& groups);

// Every dialer-proxy names an entry of the table, and no chain of them loops.
Result<void> validateDialerProxies(const tunnel::ProxyTable& proxies);
bool validateDialerProxiesHasCycle(const std::string& current, const std::map<std::string, std::string>& dialerProxies,
                                   std::set<std::string>& visited, std::vector<std::string>& path);

}  // namespace engine::config

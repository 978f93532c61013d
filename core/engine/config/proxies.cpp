#include "core/engine/config/proxies.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outbound/reject.h"
#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/adapter/outboundgroup/parser.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/adapter/provider/parse.h"
#include "core/engine/adapter/provider/proxy_provider.h"
#include "core/engine/common/structure/structure.h"

namespace engine::config {

namespace proxies_detail {

namespace og = adapter::outboundgroup;
namespace structure = common::structure;

std::mutex& ParserMutex() {
  static std::mutex m;
  return m;
}
ProxyProviderParser& ParserSlot() {
  static ProxyProviderParser p;
  return p;
}

// One node of the group-ordering graph.
struct graphNode {
  int indegree = 0;
  int topo = -1;
  const structure::Map* data = nullptr;
  int outdegree = 0;
  std::optional<og::GroupCommonOption> option;
  std::vector<std::string> from;
};

std::shared_ptr<constant::Proxy> Wrap(constant::ProxyAdapterPtr adapter) { return adapter::NewProxy(std::move(adapter)); }

}  // namespace proxies_detail

void SetProxyProviderParser(ProxyProviderParser parser) {
  std::lock_guard lk(proxies_detail::ParserMutex());
  proxies_detail::ParserSlot() = std::move(parser);
}

Result<void> proxyGroupsDagSort(std::vector<common::structure::Map>& groups) {
  using proxies_detail::graphNode;
  common::structure::Decoder decoder(common::structure::GroupSettings());
  // Names keep their first-seen order, which stands in for the map order the sort leaves open.
  std::unordered_map<std::string, graphNode> graph;
  std::vector<std::string> order;
  graph.reserve(groups.size() * 2);
  auto node = [&](const std::string& name) -> std::pair<graphNode*, bool> {
    auto [it, fresh] = graph.try_emplace(name);
    if (fresh) order.push_back(name);
    return {&it->second, fresh};
  };
  for (const auto& mapping : groups) {
    adapter::outboundgroup::GroupCommonOption option;
    if (auto r = decoder.Decode(mapping, &option); !r) {
      return Errorf("ProxyGroup %s: %s", option.Name, r.error().Message());
    }
    auto [n, fresh] = node(option.Name);
    if (!fresh && n->data) return Errorf("ProxyGroup %s: duplicate group name", option.Name);
    n->data = &mapping;
    for (const auto& member : option.Proxies) node(member).first->indegree++;
    n->option = std::move(option);
  }

  std::vector<common::structure::Map> sorted(groups.size());
  std::deque<std::string> queue;
  for (const auto& name : order) {
    if (graph[name].indegree == 0) queue.push_back(name);
  }
  size_t placed = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it->second.option) {
      sorted[groups.size() - 1 - placed] = *it->second.data;
      placed++;
      for (const auto& member : it->second.option->Proxies) {
        auto& m = graph[member];
        if (--m.indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  if (graph.empty()) {
    groups = std::move(sorted);
    return Ok();
  }

  // A loop: prune what leads to no loop by out-degree; what stays is reported.
  std::vector<std::string> left;
  for (const auto& name : order) {
    if (graph.contains(name)) left.push_back(name);
  }
  for (const auto& name : left) {
    auto& n = graph[name];
    if (!n.option || n.option->Proxies.empty()) continue;
    for (const auto& member : n.option->Proxies) {
      auto m = graph.find(member);
      if (m == graph.end()) continue;  // placed already: not on a loop
      n.outdegree++;
      m->second.from.push_back(name);
    }
  }
  for (const auto& name : left) {
    if (graph[name].outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const auto& f : it->second.from) {
      auto src = graph.find(f);
      if (src != graph.end() && --src->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::string names;
  for (const auto& name : left) {
    if (!graph.contains(name)) continue;
    if (!names.empty()) names += ' ';
    names += name;
  }
  return Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: [%s]", names);
}

bool validateDialerProxiesHasCycle(const std::string& current, const std::map<std::string, std::string>& dialerProxies,
                                   std::set<std::string>& visited, std::vector<std::string>& path) {
  std::string name = current;
  for (;;) {
    if (std::find(path.begin(), path.end(), name) != path.end()) return true;
    if (visited.contains(name)) return false;
    visited.insert(name);
    path.push_back(name);
    auto next = dialerProxies.find(name);
    if (next == dialerProxies.end()) return false;
    name = next->second;
  }
}

Result<void> validateDialerProxies(const tunnel::ProxyTable& proxies) {
  std::map<std::string, std::string> dialerProxies;
  for (const auto& [name, proxy] : proxies) {
    std::string dp = proxy->ProxyInfo().DialerProxy;
    if (dp.empty()) continue;
    if (!proxies.contains(dp)) return Errorf("proxy [%s] dialer-proxy [%s] not found", name, dp);
    dialerProxies[name] = std::move(dp);
  }
  for (const auto& [name, _] : dialerProxies) {
    std::set<std::string> visited;
    std::vector<std::string> path;
    if (validateDialerProxiesHasCycle(name, dialerProxies, visited, path)) {
      return Errorf("proxy [%s] has circular dialer-proxy dependency", name);
    }
  }
  return Ok();
}

Result<ProxySet> parseProxies(RawConfig& raw) {
  using proxies_detail::Wrap;
  namespace outbound = adapter::outbound;
  ProxySet out;
  auto& proxies = out.Proxies;
  auto& providers = out.Providers;

  // 1. The built-ins, in this order.
  const std::shared_ptr<constant::Proxy> builtins[] = {
      Wrap(outbound::NewDirect()),  Wrap(outbound::NewReject()), Wrap(outbound::NewRejectDrop()),
      Wrap(outbound::NewCompatible()), Wrap(outbound::NewPass()), Wrap(outbound::NewPassRule()),
  };
  for (const auto& b : builtins) proxies[b->Name()] = b;
  std::vector<std::string> members{"DIRECT", "REJECT"};
  members.reserve(raw.Proxy.size() + raw.ProxyGroup.size() + 2);
  std::vector<std::string> allProxies;
  allProxies.reserve(raw.Proxy.size());

  // 2. The configured proxies.
  const std::vector<adapter::parser::ProxyOption> options{adapter::parser::WithTunnelForAPI(tunnel::DefaultTunnel())};
  for (size_t i = 0; i < raw.Proxy.size(); i++) {
    auto proxy = adapter::parser::ParseProxy(common::structure::Value(std::move(raw.Proxy[i])), options);
    if (!proxy) return Errorf("proxy %d: %w", i, proxy.error());
    std::string name = (*proxy)->Name();
    if (proxies.contains(name)) return Errorf("proxy %s is the duplicate name", name);
    proxies.emplace(name, std::move(*proxy));
    members.push_back(name);
    allProxies.push_back(std::move(name));
  }
  raw.Proxy.clear();

  // 3. Group names, in document order.
  bool globalNamed = false;
  for (size_t i = 0; i < raw.ProxyGroup.size(); i++) {
    const auto* name = raw.ProxyGroup[i].Find("name");
    if (!name || !name->IsText()) return Errorf("proxy group %d: missing name", i);
    if (name->AsText() == "GLOBAL") globalNamed = true;
    members.push_back(name->AsText());
  }

  // 4. Dependency order.
  if (auto r = proxyGroupsDagSort(raw.ProxyGroup); !r) return r.error();

  // 5. The providers.
  std::vector<std::string> allProviders;
  if (raw.ProxyProvider) {
    ProxyProviderParser parser;
    {
      std::lock_guard lk(proxies_detail::ParserMutex());
      parser = proxies_detail::ParserSlot();
    }
    if (!parser) parser = adapter::provider::ParseProxyProvider;
    for (auto& [name, mapping] : *raw.ProxyProvider) {
      if (name == "default") return Errorf("can not defined a provider called `%s`", name);
      auto pd = parser(name, common::structure::Value(std::move(mapping)), tunnel::DefaultTunnel());
      if (!pd) return Errorf("parse proxy provider %s error: %w", name, pd.error());
      providers[name] = std::move(*pd);
      allProviders.push_back(name);
    }
  }

  // 6.
  std::sort(allProxies.begin(), allProxies.end());
  std::sort(allProviders.begin(), allProviders.end());

  // 7. The groups, in the new order.
  for (size_t j = 0; j < raw.ProxyGroup.size(); j++) {
    auto group = adapter::outboundgroup::ParseProxyGroup(raw.ProxyGroup[j], proxies, providers, allProxies, allProviders);
    if (!group) return Errorf("proxy group[%d]: %w", j, group.error());
    if (!*group) continue;
    std::string name = (*group)->Name();
    if (proxies.contains(name)) return Errorf("proxy group %s: the duplicate name", name);
    proxies.emplace(std::move(name), Wrap(*group));
  }

  // 8, 9. The "default" provider over the member list.
  std::vector<constant::ProxyPtr> defaultMembers;
  defaultMembers.reserve(members.size());
  for (const auto& name : members) {
    if (auto it = proxies.find(name); it != proxies.end()) defaultMembers.push_back(it->second);
  }
  auto hc = adapter::provider::NewHealthCheck(defaultMembers, "", 5000, 0, true, {});
  auto compatible = adapter::provider::NewCompatibleProvider("default", std::move(defaultMembers), hc);
  if (!compatible) return compatible.error();
  providers["default"] = *compatible;

  // 10. The built-in selector, unless the document names a group "GLOBAL".
  if (!globalNamed) {
    adapter::outboundgroup::GroupCommonOption option;
    option.Name = "GLOBAL";
    auto global = adapter::outboundgroup::NewSelector("", proxies.at("COMPATIBLE"), {*compatible}, option);
    if (!global) return Errorf("new GLOBAL proxy group error: %w", global.error());
    proxies["GLOBAL"] = Wrap(*global);
  }

  // 11.
  if (auto r = validateDialerProxies(proxies); !r) return r.error();
  return out;
}

}  // namespace engine::config

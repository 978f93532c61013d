#include "core/engine/config/hosts.h"

#include <set>

#include "core/engine/common/utils/slice.h"
#include "core/engine/log/log.h"

namespace engine::config {
namespace detail {
namespace {

using component::resolver::HostValue;

// A value as %v prints it: a list in brackets, items joined by blanks.
std::string HostValueText(const common::structure::Value& v, const std::vector<std::string>& items) {
  if (!v.IsList()) return items.empty() ? std::string() : items[0];
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Every interface address that carries a prefix, is no loopback and no link-local unicast.
Result<std::vector<std::string>> LanAddresses(const component::iface::Lister& lister) {
  auto list = lister ? lister() : component::iface::SystemInterfaces();
  if (!list) return list.error();
  std::vector<std::string> out;
  for (const auto& nic : *list) {
    if (!nic.Addresses) continue;
    for (const auto& a : *nic.Addresses) {
      if (!a.mask) continue;
      IP ip = a.ip;
      if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
      out.push_back(ip.String());
    }
  }
  return out;
}

// The chain from `target` through the table, which already holds the new entry. Every entry
// stored before passed this walk, so a chain that comes back to a node it saw runs through
// the new entry.
bool AliasChainLoops(const HostsTrie& trie, const std::string& target) {
  std::set<const HostsTrie::Node*> seen;
  std::string current = target;
  while (true) {
    const HostsTrie::Node* n = trie.Search(current);
    if (!n || !n->data.IsDomain) return false;
    if (!seen.insert(n).second) return true;
    current = n->data.Domain;
  }
}

}  // namespace
}  // namespace detail

Result<std::shared_ptr<HostsTrie>> parseHosts(const common::structure::Map& hosts,
                                              const component::iface::Lister& lister) {
  auto tree = std::make_shared<HostsTrie>();
  (void)tree->Insert("localhost", component::resolver::HostValue{false, {*IP::Parse("127.0.0.1")}, ""});
  for (const auto& [name, value] : hosts) {
    auto items = common::utils::ToStringSlice(value);
    if (!items) return items.error();
    std::vector<std::string> texts = *items;
    if (texts.size() == 1 && texts[0] == "lan") {
      if (auto lan = detail::LanAddresses(lister)) {
        texts = std::move(*lan);
      } else {
        log::Errorln("insert lan to host error: %s", lan.error().Message());
      }
    }
    auto hv = component::resolver::NewHostValue(texts);
    if (!hv) return Errorf("%s is not a valid value", detail::HostValueText(value, *items));
    const bool alias = hv->IsDomain;
    std::string target = hv->Domain;
    if (auto r = tree->Insert(name, std::move(*hv)); !r) {
      log::Warnln("skip invalid hosts entry: %s", r.error().Message());
      continue;
    }
    if (alias && detail::AliasChainLoops(*tree, target))
      return Errorf("%s, there is a cycle in domain name mapping", name);
  }
  tree->Optimize();
  return tree;
}

}  // namespace engine::config

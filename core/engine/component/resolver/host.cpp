/*
 * Turns hosts texts into values and answers name searches from them. A value is either a list of
 * unmapped addresses or one alias name. Search asks the installed trie first and follows aliases
 * inside it; the computer's own hosts file is asked only when the trie has no entry for the name.
 */
#include "core/engine/component/resolver/host.h"

#include <random>
#include <set>

#include "core/engine/component/resolver/hosts/hosts.h"
#include "core/engine/component/resolver/resolver.h"

namespace engine::component::resolver {

Result<IP> HostValue::RandIP() const {
  // The empty check also guards RandIndex, whose upper bound n - 1 would wrap at zero.
  if (IsDomain || IPs.empty()) return NewError("value type is error");
  return IPs[RandIndex(IPs.size())];
}

Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return NewError("value is empty");
  if (texts.size() == 1) {
    if (auto ip = IP::Parse(texts[0])) return HostValue{false, {ip->Unmap()}, ""};
    return NewHostValueByDomain(texts[0]);
  }
  std::vector<IP> ips;
  for (const auto& t : texts) {
    auto ip = IP::Parse(t);
    if (!ip) return Errorf("ParseAddr(%q): unable to parse IP", t);
    ips.push_back(ip->Unmap());
  }
  return NewHostValueByIPs(std::move(ips));
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // Checked after the trimming, so ".example." shrinks to "example" and is refused.
  if (domain.find('.') == std::string_view::npos) return NewError("invalid domain");
  return HostValue{true, {}, std::string(domain)};
}

Result<HostValue> NewHostValueByIPs(std::vector<IP> ips) {
  if (ips.empty()) return NewError("ip list is empty");
  for (auto& ip : ips) ip = ip.Unmap();
  return HostValue{false, std::move(ips), ""};
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view host, bool stop_at_domain) const {
  if (trie_ && !trie_->Empty()) {
    if (const auto* node = trie_->Search(host)) {
      HostValue value = node->data;
      // A wildcard alias can lead back to itself; a repeated target ends the chain.
      std::set<std::string> seen;
      for (;;) {
        if (stop_at_domain && value.IsDomain) return {value, true};
        // With a to b and b to a, the second sight of b stops the loop and the alias is returned
        // as not found.
        if (!value.IsDomain || !seen.insert(value.Domain).second) break;
        const auto* next = trie_->Search(value.Domain);
        if (!next) break;
        value = next->data;
      }
      // Past the loop, an address list counts only if addresses were wanted, and a leftover alias
      // never does.
      return {value, value.IsDomain == stop_at_domain};
    }
  }
  if (!stop_at_domain && !DisableSystemHosts() && UseSystemHosts()) {
    auto addrs = hosts::LookupStaticHost(host);
    if (!addrs.empty()) {
      if (auto v = NewHostValue(addrs)) return {*v, true};
    }
  }
  return {std::nullopt, false};
}

}  // namespace engine::component::resolver

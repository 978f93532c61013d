#pragma once
// The hosts table: domain patterns mapped to fixed addresses or to another name (an alias).

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/resolver/trie.h"

namespace engine::component::resolver {

struct HostValue {
  bool IsDomain = false;
  std::vector<IP> IPs;
  std::string Domain;

  Result<IP> RandIP() const;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

Result<HostValue> NewHostValue(const std::vector<std::string>& texts);
Result<HostValue> NewHostValueByDomain(std::string_view domain);
Result<HostValue> NewHostValueByIPs(std::vector<IP> ips);

class Hosts {
 public:
  Hosts() = default;
  explicit Hosts(std::shared_ptr<const DomainTrie<HostValue>> trie) : trie_(std::move(trie)) {}

  // Follows aliases to addresses; with stop_at_domain the first alias value is the answer.
  // The value comes back even when it does not count as found: an alias whose target has
  // no entry tells the caller to continue with the target name.
  std::pair<std::optional<HostValue>, bool> Search(std::string_view host, bool stop_at_domain) const;
  const DomainTrie<HostValue>* Trie() const { return trie_.get(); }

 private:
  std::shared_ptr<const DomainTrie<HostValue>> trie_;
};

}  // namespace engine::component::resolver

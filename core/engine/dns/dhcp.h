#pragma once
// The DHCP upstream: the DNS servers that an interface's DHCP server hands out, discovered
// at the first query and kept for an hour, found anew when the interface's IPv4 address
// changes. What it uses of the system can be replaced, for tests.

#include <functional>
#include <string>
#include <vector>

#include "core/engine/dns/client.h"

namespace engine::dns {

struct DHCPClientEnvironment {
  std::function<SteadyTime()> now;  // none: the steady clock
  // The interface's IPv4 address; none: the interface table (ResolveInterface, PickIPv4Addr).
  std::function<Result<Prefix>(const std::string& iface)> look;
  // The servers' addresses; none: ResolveDNSFromDHCP.
  std::function<awaitable<Result<std::vector<IP>>>(Context ctx, std::string iface)> discover;
  // The clients for the discovered servers' records; none: transform without a resolver.
  std::function<std::vector<ClientPtr>(const std::vector<NameServer>&)> make_clients;
  Duration discovery_timeout = std::chrono::seconds(60);
};

ClientPtr newDHCPClientWith(std::string iface_name, DHCPClientEnvironment env);

}  // namespace engine::dns

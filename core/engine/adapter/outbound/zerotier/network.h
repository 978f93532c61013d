#pragma once
// A ZeroTier network's configuration as the node delivers it, and the decisions the outbound
// makes from one: the interface MTU, whether a new stack device is needed, and the texts of
// the name servers the controller pushes.

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/common/netip/netip.h"

namespace engine::adapter::outbound::zerotier {

// The node's status of a network record.
enum class NetworkStatus : uint8_t { RequestingConfiguration = 0, OK = 1, AccessDenied = 2, NotFound = 3,
                                     AuthenticationRequired = 4 };

struct Route {
  Prefix Target;
  IP Via;  // invalid: on the network itself
  friend bool operator==(const Route&, const Route&) = default;
};

struct NetworkConfig {
  uint64_t NetworkID = 0;
  std::string Name;
  uint32_t MTU = 0;  // 0: the controller set none
  std::vector<Prefix> AssignedAddresses;
  std::vector<Route> Routes;
  std::vector<AddrPort> DNS;  // port 0 when the controller gave none
  // Whole configurations are equal or not; nothing is compared field by field.
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

inline constexpr uint32_t kZeroTierDefaultMTU = 2800;

// 0 gives 2800, then clamped to 1280..10000, then capped by a non-zero `mtu` option.
uint32_t effectiveMTU(uint32_t configMTU, uint32_t optionMTU);

// The same prefixes (address and length) in any order, each matched once.
bool SamePrefixes(const std::vector<Prefix>& a, const std::vector<Prefix>& b);

// A new device is needed without an old one, for another multiset of prefixes, or for
// another effective MTU.
bool NeedsNewDevice(bool haveOld, const NetworkConfig& old, const NetworkConfig& next, uint32_t optionMTU);

// Each server as parseNameServer reads it: the address alone for port 0, else address and
// port (IPv6 in brackets).
std::vector<std::string> ControllerDNSTexts(const std::vector<AddrPort>& servers);

// True when some prefix is IPv6: the resolver over the network may then ask for IPv6.
bool HasIPv6(const std::vector<Prefix>& prefixes);

}  // namespace engine::adapter::outbound::zerotier

#pragma once
// Names inside an EasyTier overlay: the nodes' magic-DNS names, normalised, recognised and
// looked up forwards (name to IPv4) and backwards (a reverse-lookup name to a node's name).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace engine::component::easytier {

// The zone the node gives its names when the configuration sets none.
inline constexpr std::string_view kDefaultZone = "et.net";

struct Node {
  std::string Hostname;  // as the node reports it
  IP IPv4;               // unset: no address
};

// Trimmed, one final "." dropped, lower case (full Unicode case mapping).
std::string NormalizeDNSName(std::string_view name);
// A normalised zone; the node's default zone when empty.
std::string NormalizeZone(std::string_view zone);
// A host's names: the hostname and, unless it already is the zone or inside it, the
// hostname inside the zone. None for an empty hostname.
std::vector<std::string> OverlayNames(std::string_view hostname, std::string_view zone);
// The name is the zone or inside it.
bool IsMagicDNS(std::string_view name, std::string_view zone);
// The IPv4 of the first node (with a valid IPv4) one of whose names is the name.
std::optional<IP> LookupOverlayHost(std::string_view name, std::string_view zone, const std::vector<Node>& nodes);
// The fully qualified name (final ".") of the first named node holding the IPv4 address.
std::optional<std::string> LookupOverlayPTR(const IP& address, std::string_view zone, const std::vector<Node>& nodes);
// A node's address as it reports it, with or without prefix length; mapped IPv4 unmapped.
Result<IP> ParseNodeIPv4(std::string_view text);
// The IPv4 address of a name under in-addr.arpa (four labels of 0-255, reversed).
std::optional<IP> ParsePTRIPv4(std::string_view name);
// Most significant byte first.
IP IPv4FromUint32(uint32_t v);

}  // namespace engine::component::easytier

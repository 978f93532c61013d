#pragma once
// The packet-address encoding of UDP: a flow to the marker destination whose every datagram
// starts with its real address (port, then type 1 IPv4, 2 IPv6, 3 name, then the address).

#include <span>
#include <string_view>
#include <utility>

#include "core/engine/common/socket/conn.h"

namespace engine::transport::packetaddr {

inline constexpr std::string_view kSeqPacketMagicAddress = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kMagicPort = 443;

// The destination a packet-address flow is dialled to.
NetAddr MagicDestination();

// Wraps a flow to the marker: writes carry their address in front, reads give the address
// that precedes each datagram.
PacketConnPtr NewConn(PacketConnPtr inner);

// The port-first address form this encoding and XUDP share: the port (big-endian), a type
// byte, then 4 or 16 address bytes, or a length byte and the name. The type numbers and the
// error texts are each encoding's own.
struct PortFirstForm {
  uint8_t ipv4, ipv6, name;
  std::string_view prefix;     // of every error text
  std::string_view badName;    // a name that cannot be written (empty, over 255 bytes)
  std::string_view emptyName;  // an empty name read
};
inline constexpr PortFirstForm kPacketAddrForm{1, 2, 3, "packetaddr", "invalid address", "short address"};
// The encoded address into out (at least 259 bytes); the count written.
Result<size_t> PutPortFirst(uint8_t* out, const NetAddr& addr, const PortFirstForm& form);
// The address at the front of b and the bytes it took.
Result<std::pair<NetAddr, size_t>> ParsePortFirst(std::span<const uint8_t> b, const PortFirstForm& form);

// The encoded address into out (at least 259 bytes); the count written.
Result<size_t> PutAddress(uint8_t* out, const NetAddr& addr);
// The address at the front of b and the bytes it took.
Result<std::pair<NetAddr, size_t>> ParseAddress(std::span<const uint8_t> b);

}  // namespace engine::transport::packetaddr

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

// The encoded address into out (at least 259 bytes); the count written.
Result<size_t> PutAddress(uint8_t* out, const NetAddr& addr);
// The address at the front of b and the bytes it took.
Result<std::pair<NetAddr, size_t>> ParseAddress(std::span<const uint8_t> b);

}  // namespace engine::transport::packetaddr

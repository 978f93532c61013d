#pragma once
// UDP-over-TCP, versions 1 and 2: datagrams framed on a stream whose target is the version's
// marker name. Each datagram is its peer address (type 0 IPv4, 1 IPv6, 2 domain), port,
// 2-byte length and payload. Version 2 opens the stream with a request (a connect flag and
// the destination as a SOCKS address) sent together with the first datagram.

#include <string_view>

#include "core/engine/common/socket/conn.h"

namespace engine::transport::uot {

inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.arpa";  // version 1
inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.arpa";     // version 2
inline constexpr int kVersion1 = 1, kVersion2 = 2;

// The marker name a stream of this version targets.
std::string_view MagicAddress(int version);

// A client packet flow over stream. version 2 sends the request for destination (not in
// connect mode) in front of the first datagram. Closing it closes the stream.
PacketConnPtr NewClientConn(ConnPtr stream, int version, NetAddr destination);

// The peer's side, for servers (and the tests).
struct Request {
  bool isConnect = false;
  NetAddr destination;
};
awaitable<Result<Request>> ReadRequest(Conn& c);
// One datagram into b (cut to b's size) and its address.
awaitable<Result<Datagram>> ReadPacket(Conn& c, std::span<uint8_t> b);
awaitable<Result<void>> WritePacket(Conn& c, std::span<const uint8_t> payload, const NetAddr& addr);

}  // namespace engine::transport::uot

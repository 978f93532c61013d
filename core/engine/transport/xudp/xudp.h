#pragma once
// XUDP: UDP datagrams framed as Mux.Cool frames on one stream, each naming its destination,
// the first one carrying the flow's 8-byte global id so a server can keep one outbound
// socket per source across streams.
//
// A frame is a 2-byte metadata length, the metadata (session id 0, status, option, and for
// UDP the network byte 2 and the address as port then type 1 IPv4, 2 name, 3 IPv6), and with
// the data option a 2-byte length and the datagram.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/common/socket/conn.h"

namespace engine::transport::xudp {

using GlobalID = std::array<uint8_t, 8>;

inline constexpr uint8_t kStatusNew = 1;
inline constexpr uint8_t kStatusKeep = 2;
inline constexpr uint8_t kStatusEnd = 3;
inline constexpr uint8_t kStatusKeepAlive = 4;
inline constexpr uint8_t kOptionData = 1;
inline constexpr uint8_t kNetworkUDP = 2;

// Client flow over stream; the first write opens the session for dest with gid. Closing it
// closes the stream.
PacketConnPtr NewPacketConn(ConnPtr stream, NetAddr dest, GlobalID gid);

// One frame, for servers and tests.
struct Frame {
  uint16_t session = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  NetAddr addr;                  // absent when the frame names none
  std::optional<GlobalID> gid;   // only on a New frame that carries one
  std::vector<uint8_t> data;
};
// The frame's bytes; fails for a name longer than 255 bytes or data over 65535 bytes.
Result<std::vector<uint8_t>> EncodeFrame(const Frame& f);
awaitable<Result<Frame>> ReadFrame(Conn& c);

// The Mux.Cool address (port, type, address) into out; the count written (at most 259).
Result<size_t> PutAddress(uint8_t* out, const NetAddr& addr);
// The address at the front of b and the bytes it took.
Result<std::pair<NetAddr, size_t>> ParseAddress(std::span<const uint8_t> b);

}  // namespace engine::transport::xudp

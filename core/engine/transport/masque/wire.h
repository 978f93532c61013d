#pragma once
// The CONNECT-IP wire forms (RFC 9297, RFC 9484): capsules and a streaming capsule reader,
// HTTP datagrams (quarter stream id, context id, payload), the route advertisement, the
// SETTINGS and header values of the request, and the rules an IP packet obeys on its way
// into the tunnel (TTL and hop limit) and out of it, with the ICMP "too big" answer for a
// packet that does not fit one datagram.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::transport::masque {

namespace capsule {
inline constexpr uint64_t kDatagram = 0x00;
inline constexpr uint64_t kAddressAssign = 0x01;
inline constexpr uint64_t kAddressRequest = 0x02;
inline constexpr uint64_t kRouteAdvertisement = 0x03;
}  // namespace capsule

namespace h3setting {
inline constexpr uint64_t kEnableConnectProtocol = 0x08;  // RFC 9220
inline constexpr uint64_t kH3Datagram = 0x33;             // RFC 9297
// The provider's own entry that its servers expect beside the datagram setting.
inline constexpr uint64_t kProviderDatagram = 0x276;
}  // namespace h3setting

inline constexpr std::string_view kConnectIPProtocol = "cf-connect-ip";

// No IP packet is larger; a DATAGRAM capsule that announces more fails the tunnel.
inline constexpr uint64_t kMaxDatagramCapsule = 65535;
// The MTU the ICMP "too big" answer reports.
inline constexpr uint32_t kTunnelMTU = 1280;

// Capsule header (type, length) then value, in one buffer.
void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value);
// The bytes of the header alone (at most 16) written at p; returns its length.
size_t PutCapsuleHeader(uint8_t* p, uint64_t type, uint64_t length);

// Reads capsules from a stream as its bytes come, in pieces of any size. DATAGRAM capsules
// are handed out whole; every other type is skipped as it streams by, whatever its length.
class CapsuleReader {
 public:
  CapsuleReader();
  // Consumes bytes from in up to the end of the next DATAGRAM capsule and returns its value
  // (valid until the next call); nothing when in was used up first. A DATAGRAM capsule
  // above kMaxDatagramCapsule: "connect-ip: datagram capsule too large: N".
  Result<std::optional<std::span<const uint8_t>>> Next(std::span<const uint8_t>& in);
  // The stream may end here (between capsules).
  bool AtBoundary() const { return state_ == kHeader && head_len_ == 0; }

 private:
  enum State { kHeader, kValue, kSkip };
  State state_ = kHeader;
  uint8_t head_[16];
  size_t head_len_ = 0;
  uint64_t left_ = 0;
  std::vector<uint8_t> value_;
};

// An HTTP datagram: quarter stream id, context id, payload.
struct HTTPDatagram {
  uint64_t quarter_stream_id = 0;
  uint64_t context_id = 0;
  std::span<const uint8_t> payload;
};
// Parses a QUIC DATAGRAM frame's payload; a cut varint is an error.
Result<HTTPDatagram> ParseHTTPDatagram(std::span<const uint8_t> b);
// The prefix (quarter stream id of the request stream, context id) written at p; returns its
// length (at most 16).
size_t PutHTTPDatagramPrefix(uint8_t* p, uint64_t stream_id, uint64_t context_id);

// The ROUTE_ADVERTISEMENT capsule (whole) with the full IPv4 and the full IPv6 range, every
// protocol.
std::vector<uint8_t> FullRouteAdvertisement();

// A URI template without variables as a request target. Variables: "connect-ip: IP flow
// forwarding not supported"; a brace that closes nothing or is not closed, or a text that is
// no absolute URL: "connect-ip: failed to parse URI: ...".
struct Target {
  std::string scheme, authority, path;  // path includes the query; "/" when empty
  bool has_port = false;
};
Result<Target> ParseTemplate(std::string_view tmpl);

// ---- packets ----

// The checks a packet from the tunnel passes before it goes to the stack: "connect-ip: empty
// packet", "connect-ip: unknown IP versions: N", "connect-ip: malformed datagram: too short".
Result<void> CheckIncomingPacket(std::span<const uint8_t> p);
// The hop a packet makes into the tunnel, in place: IPv4 TTL lowered by one and the header
// checksum made again, IPv6 hop limit lowered by one. An empty packet passes unchanged.
// Errors: "connect-ip: IPv4 packet too short", "connect-ip: datagram TTL too small: N",
// "connect-ip: IPv6 packet too short", "connect-ip: datagram Hop Limit too small: N",
// "connect-ip: unknown IP versions: N".
Result<void> PrepareOutgoingPacket(std::span<uint8_t> p);
// The IPv4 header checksum of the first 20 bytes (its own field counted as zero).
uint16_t IPv4HeaderChecksum(std::span<const uint8_t> header);
// The ICMP answer to a packet too big for the tunnel, from its destination back to its
// source: IPv4 type 3 code 4, IPv6 type 2 code 0, reporting mtu and quoting the start of the
// packet. Nothing for a packet that is no IP packet or is itself an ICMP error.
std::vector<uint8_t> ComposePacketTooBig(std::span<const uint8_t> packet, uint32_t mtu);

}  // namespace engine::transport::masque

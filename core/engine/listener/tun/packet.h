#pragma once
// IP packets as the system stack reads them from the adapter: the header fields it needs,
// checksums, and the in-place rewrites of addresses and ports. No allocation: every function
// works on the caller's bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/common/netip/netip.h"

namespace engine::listener::tun::packet {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// A parsed packet: offsets into the bytes it was parsed from.
struct View {
  int version = 0;  // 4 or 6
  uint8_t protocol = 0;
  IP src;
  IP dst;
  size_t ip_header = 0;  // bytes of the IP header (with IPv6 extension headers skipped)
  size_t total = 0;      // bytes of the packet as its header gives them
  uint16_t src_port = 0;  // TCP and UDP
  uint16_t dst_port = 0;
  uint8_t tcp_flags = 0;
  uint8_t icmp_type = 0;
  size_t payload = 0;  // start of the transport payload
  bool fragment = false;  // a fragment other than a whole datagram: not parsed further
};

// Parses b; false when it is not a well-formed IPv4 or IPv6 packet whose transport header
// lies inside it. One rule for the lengths: the IP header's own length (IPv4 total length,
// IPv6 40 + payload length) is the packet; it must lie within b, and bytes after it are not
// part of the packet (`total` ends before them). Inside it, a UDP length must equal the IP
// payload's, and a TCP data offset must lie within the segment. A packet whose lengths
// disagree is refused, so that what a rewrite writes (b's first `total` bytes) parses again.
bool Parse(std::span<const uint8_t> b, View& v);

// The ones'-complement sum of b added to sum (not folded).
uint32_t Sum(std::span<const uint8_t> b, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);

// Rewrites source and destination (address and port) of a TCP or UDP packet in place and
// updates its checksums; b and v are a packet and what Parse made of it (b holds at least
// v.total bytes), and no length changes. Address families must match the packet's. With `partialChecksum`
// the transport checksum holds only the pseudo-header's sum, to be completed by the
// adapter (a segment handed over with checksum offload).
void Rewrite(std::span<uint8_t> b, const View& v, const AddrPort& src, const AddrPort& dst,
             bool partialChecksum = false);

// Writes a whole IPv4 or IPv6 UDP packet from `from` to `to` with the payload already at
// out[HeaderLen(family)...]; returns its length.
size_t HeaderLen(bool ipv6);  // IP + UDP header
size_t BuildUDP(std::span<uint8_t> out, const AddrPort& from, const AddrPort& to, size_t payload_len);

// Turns an echo request in place into its reply (addresses swapped, type changed,
// checksums made anew over v.total bytes, as Parse gave them); false when it is not an echo
// request.
bool EchoReply(std::span<uint8_t> b, const View& v);

}  // namespace engine::listener::tun::packet

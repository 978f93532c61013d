#pragma once
// TCP segments as the user-space stack reads and writes them: the header with its options
// parsed from a client's bytes, and whole IPv4/IPv6 TCP, UDP and ICMP packets built into the
// caller's buffer. No allocation: everything works on spans the caller owns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/common/netip/netip.h"

namespace engine::listener::tun::ipstack {

inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;

// Sequence-space comparisons (RFC 1982 style, 32-bit wrap).
inline bool SeqLT(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool SeqLE(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool SeqGT(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool SeqGE(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};

// One TCP segment: the header fields and the options the stack acts on.
struct Segment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as sent, not scaled
  size_t header = 0;    // TCP header bytes with options
  // Options (valid ones only; a malformed option list ends the parse of options, not the
  // segment).
  uint16_t mss = 0;          // 0: none
  int wscale = -1;           // -1: none; else 0..14
  bool sack_permitted = false;
  int sack_count = 0;
  std::array<SackBlock, 4> sack{};
  std::span<const uint8_t> payload;
  // Segments merged behind this one on receive (each the next in sequence): their payloads,
  // in order, after `payload`. Empty for a segment as parsed.
  std::span<const std::span<const uint8_t>> more;
  size_t PayloadLen() const {
    size_t n = payload.size();
    for (auto m : more) n += m.size();
    return n;
  }
};

// Parses the TCP header at the start of `tcp` (the transport bytes of one packet); false when
// the header does not fit or its data offset is wrong.
bool ParseSegment(std::span<const uint8_t> tcp, Segment& s);

// The addresses of a packet the stack writes: IPv4 or IPv6 by `src`'s family.
struct Endpoints {
  IP src;
  IP dst;
  bool v6 = false;
};

size_t IPHeaderLen(bool v6);

// What a segment to write carries besides its payload.
struct SegmentOut {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;     // sent when not 0 (SYN)
  int wscale = -1;      // sent when >= 0 (SYN)
  bool sack_permitted = false;  // SYN
  int sack_count = 0;
  std::array<SackBlock, 4> sack{};
};

// Bytes of the TCP header (with options) for `o`.
size_t TCPHeaderLen(const SegmentOut& o);

// Writes the IP and TCP headers in front of a payload of `payload_len` bytes that already lies
// at out[IPHeaderLen + TCPHeaderLen ...]; returns the packet's length. `out` must hold it.
// With `partial_checksum` the TCP checksum holds only the pseudo-header's sum (the adapter
// completes it) and no payload byte is read.
size_t BuildSegment(std::span<uint8_t> out, const Endpoints& e, const SegmentOut& o, size_t payload_len,
                    bool partial_checksum = false);

// Writes an IP header for a transport payload of `len` bytes at out[IPHeaderLen...] and the
// transport checksum (TCP, UDP or ICMP/ICMPv6 at `checksum_at` within the transport bytes);
// returns the packet's length. With `partial_checksum` the checksum field gets the
// pseudo-header's sum alone, not complemented, as a segment handed over for checksum offload
// carries it.
size_t FinishPacket(std::span<uint8_t> out, const Endpoints& e, uint8_t proto, size_t len, size_t checksum_at,
                    bool partial_checksum = false);

}  // namespace engine::listener::tun::ipstack

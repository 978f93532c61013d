#pragma once
// The virtio-net header in front of every packet of an adapter opened with offload
// (IFF_VNET_HDR, little-endian by TUNSETVNETLE): how the kernel hands over a TCP segment of
// several MSS (TSO) or a train of UDP datagrams of one size (USO), and how a stack hands the
// kernel a TCP segment of several MSS to cut up, with its checksum left to complete. No
// allocation: every function works on the caller's bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/listener/tun/packet.h"

namespace engine::listener::tun {

inline constexpr size_t kVirtioHeaderLen = 10;
// Flags (the first byte): the transport checksum holds only the pseudo-header's sum and the
// sum of the bytes from `csum_start` goes at `csum_start + csum_offset`; the checksum was
// verified.
inline constexpr uint8_t kVirtioNeedsChecksum = 1;
inline constexpr uint8_t kVirtioDataValid = 2;
// Segmentation types (the second byte), with the ECN bit beside them.
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoUDP = 3;
inline constexpr uint8_t kGsoTCPv6 = 4;
inline constexpr uint8_t kGsoUDPL4 = 5;
inline constexpr uint8_t kGsoECN = 0x80;

struct VirtioNetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;      // bytes of headers in front of the payload
  uint16_t gso_size = 0;     // payload bytes per segment
  uint16_t csum_start = 0;   // where the transport header starts
  uint16_t csum_offset = 0;  // where its checksum lies, from csum_start
  friend bool operator==(const VirtioNetHeader&, const VirtioNetHeader&) = default;
};

// `b` holds at least kVirtioHeaderLen bytes.
VirtioNetHeader ReadVirtioHeader(std::span<const uint8_t> b);
void WriteVirtioHeader(std::span<uint8_t> b, const VirtioNetHeader& h);

// The header of a TCP segment we write whose checksum holds only the pseudo-header's sum:
// `payload` bytes behind `ip_header` + `tcp_header`; beyond `mss` the kernel cuts it into
// segments of `mss` payload bytes (the last one shorter), each with its flags, sequence
// number and checksum made.
VirtioNetHeader TCPSegmentHeader(bool v6, size_t ip_header, size_t tcp_header, size_t payload, uint16_t mss);

// How many datagrams a packet read behind header `h` holds. A UDP train (USO) is cut into
// datagrams of `h.gso_size` payload bytes each (the last one shorter); a train whose headers
// do not parse (`v` is then the parse), whose segment size is 0 or leaves its datagram larger
// than `scratch_size`, or that would make more than kMaxTrainDatagrams, is dropped whole (0).
// Any other packet is one datagram, itself.
size_t TrainDatagrams(std::span<const uint8_t> packet, const VirtioNetHeader& h, size_t scratch_size,
                      packet::View& v);
// Builds datagram `i` of the train `packet` (parsed as `v`) in `scratch`, with its own lengths,
// IPv4 identification and checksums; gives its length.
size_t BuildTrainDatagram(std::span<const uint8_t> packet, const packet::View& v, uint16_t gso_size, size_t i,
                          std::span<uint8_t> scratch);

// Gives `fn` each datagram of a packet read behind `h`: a train's built in turn in `scratch`,
// any other packet as it is. Gives how many were handed over.
template <class F>
size_t ForEachDatagram(std::span<uint8_t> packet, const VirtioNetHeader& h, std::span<uint8_t> scratch, F&& fn) {
  if ((h.gso_type & ~kGsoECN) != kGsoUDPL4) {
    fn(packet);
    return 1;
  }
  packet::View v;
  const size_t n = TrainDatagrams(packet, h, scratch.size(), v);
  for (size_t i = 0; i < n; ++i) fn(scratch.first(BuildTrainDatagram(packet, v, h.gso_size, i, scratch)));
  return n;
}

// The most datagrams of one train (the kernel's own bound for UDP segmentation).
inline constexpr size_t kMaxTrainDatagrams = 128;

}  // namespace engine::listener::tun

/*
 * Converts the ten-byte virtio-net header between bytes and struct, and cuts a UDP train into
 * complete datagrams in a caller's buffer. TrainDatagrams goes first: it parses the packet,
 * refuses what cannot be cut and gives the count. BuildTrainDatagram then relies on that View and
 * those bounds without checking them again. Virtio fields are little-endian and packet fields
 * big-endian, hence the two kinds of writers.
 */
#include "core/engine/listener/tun/offload.h"

#include <algorithm>
#include <cstring>

namespace engine::listener::tun {
namespace {

uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace

VirtioNetHeader ReadVirtioHeader(std::span<const uint8_t> b) {
  VirtioNetHeader h;
  // A short span gives the default header, which stands for a packet without segmentation.
  if (b.size() < kVirtioHeaderLen) return h;
  const uint8_t* p = b.data();
  h.flags = p[0];
  h.gso_type = p[1];
  h.hdr_len = GetLE16(p + 2);
  h.gso_size = GetLE16(p + 4);
  h.csum_start = GetLE16(p + 6);
  h.csum_offset = GetLE16(p + 8);
  return h;
}

void WriteVirtioHeader(std::span<uint8_t> b, const VirtioNetHeader& h) {
  if (b.size() < kVirtioHeaderLen) return;
  uint8_t* p = b.data();
  p[0] = h.flags;
  p[1] = h.gso_type;
  PutLE16(p + 2, h.hdr_len);
  PutLE16(p + 4, h.gso_size);
  PutLE16(p + 6, h.csum_start);
  PutLE16(p + 8, h.csum_offset);
}

VirtioNetHeader TCPSegmentHeader(bool v6, size_t ip_header, size_t tcp_header, size_t payload, uint16_t mss) {
  VirtioNetHeader h;
  h.flags = kVirtioNeedsChecksum;
  h.hdr_len = uint16_t(ip_header + tcp_header);
  h.csum_start = uint16_t(ip_header);
  h.csum_offset = 16;
  // A payload of exactly mss stays one segment, so gso_type keeps kGsoNone and gso_size 0.
  if (mss > 0 && payload > mss) {
    h.gso_type = v6 ? kGsoTCPv6 : kGsoTCPv4;
    h.gso_size = mss;
  }
  return h;
}

size_t TrainDatagrams(std::span<const uint8_t> pkt, const VirtioNetHeader& h, size_t scratch_size, packet::View& v) {
  if ((h.gso_type & ~kGsoECN) != kGsoUDPL4) return 1;
  if (!packet::Parse(pkt, v) || v.fragment || v.protocol != packet::kProtoUDP) return 0;
  const size_t seg = h.gso_size;
  const size_t body = v.total - v.payload;
  // Room for the headers and a full segment is demanded even when the payload is shorter, which
  // keeps BuildTrainDatagram's copies inside scratch.
  if (seg == 0 || v.payload + seg > scratch_size) return 0;
  // Rounds up: 25 bytes in pieces of 10 make (25 + 9) / 10 = 3. An empty train still makes one
  // datagram, without payload.
  const size_t count = body == 0 ? 1 : (body + seg - 1) / seg;
  return count > kMaxTrainDatagrams ? 0 : count;
}

size_t BuildTrainDatagram(std::span<const uint8_t> pkt, const packet::View& v, uint16_t gso_size, size_t i,
                          std::span<uint8_t> scratch) {
  const size_t head = v.payload;  // IP header (with IPv6 extension headers) and UDP header
  const size_t body = v.total - head;
  const size_t off = i * gso_size;
  const size_t n = off < body ? std::min<size_t>(gso_size, body - off) : 0;
  uint8_t* out = scratch.data();
  std::memcpy(out, pkt.data(), head);
  std::memcpy(out + head, pkt.data() + head + off, n);
  const size_t udp_len = 8 + n;
  if (v.version == 6) {
    // IPv6 counts extension headers in its payload length but not the fixed 40 bytes: with 8 bytes
    // of them and 3 of payload, 48 - 40 + 11 = 19.
    Put16(out + 4, uint16_t(v.ip_header - 40 + udp_len));
  } else {
    Put16(out + 2, uint16_t(v.ip_header + udp_len));
    // Each datagram its own identification, as the kernel numbers the segments of a train.
    Put16(out + 4, uint16_t(((pkt[4] << 8) | pkt[5]) + i));
    Put16(out + 10, 0);
    Put16(out + 10, packet::Fold(packet::Sum(std::span<const uint8_t>(out, v.ip_header))));
  }
  uint8_t* u = out + v.ip_header;
  Put16(u + 4, uint16_t(udp_len));
  Put16(u + 6, 0);
  uint32_t s = packet::Sum(v.src.Bytes());
  s = packet::Sum(v.dst.Bytes(), s);
  s += packet::kProtoUDP;
  s += uint32_t(udp_len);
  const uint16_t c = packet::Fold(packet::Sum(std::span<const uint8_t>(u, udp_len), s));
  Put16(u + 6, c == 0 ? 0xffff : c);
  return v.ip_header + udp_len;
}

}  // namespace engine::listener::tun

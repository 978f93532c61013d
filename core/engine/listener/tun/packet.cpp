/*
 * Parses, rewrites and builds IP packets directly in the caller's buffer. Parse checks the lengths
 * and fills a View with offsets, addresses and ports; Rewrite and EchoReply then change the packet
 * by that View, so it must still describe the bytes they are given. BuildUDP goes the other way
 * and fills a View of its own to drive TransportChecksum. Checksums are made by Sum, which gathers
 * 16-bit words, and Fold, which reduces and complements the result.
 */
#include "core/engine/listener/tun/packet.h"

#include <cstring>

namespace engine::listener::tun::packet {
namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The pseudo-header sum of a transport segment of `len` bytes.
uint32_t PseudoSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto, size_t len) {
  uint32_t s = Sum(src);
  s = Sum(dst, s);
  s += proto;
  // The length enters as two 16-bit words, so one above 65535 still adds up correctly; for 33 they
  // are 0 and 33.
  s += uint32_t(len >> 16) + uint32_t(len & 0xffff);
  return s;
}

// Sums the whole segment, so the payload must already be in place. The field is cleared first
// because it lies inside the summed range. ICMP over IPv4 has no pseudo-header; ICMPv6 has one,
// but keeps its checksum at the same offset 2.
void TransportChecksum(std::span<uint8_t> b, const View& v) {
  uint8_t* t = b.data() + v.ip_header;
  size_t len = v.total - v.ip_header;
  size_t off = v.protocol == kProtoTCP ? 16 : (v.protocol == kProtoUDP ? 6 : 2);
  Put16(t + off, 0);
  uint32_t s = 0;
  if (v.protocol != kProtoICMP) s = PseudoSum(v.src.Bytes(), v.dst.Bytes(), v.protocol, len);
  uint16_t c = Fold(Sum(std::span<const uint8_t>(t, len), s));
  // A zero field in UDP means that no checksum was sent; 0xffff has the same value in ones'
  // complement.
  if (v.protocol == kProtoUDP && c == 0) c = 0xffff;
  Put16(t + off, c);
}

void IPv4Checksum(uint8_t* h, size_t ihl) {
  Put16(h + 10, 0);
  Put16(h + 10, Fold(Sum(std::span<const uint8_t>(h, ihl))));
}

}  // namespace

// Adds big-endian words to `sum`, so calls can be chained over several pieces. An odd last byte
// counts as the high half of a word (0x61 adds 0x6100), so only the last piece may have an odd
// length. Carries gather in the upper 16 bits until Fold.
uint32_t Sum(std::span<const uint8_t> b, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t((b[i] << 8) | b[i + 1]);
  if (i < b.size()) sum += uint32_t(b[i] << 8);
  return sum;
}

// Adds the carries back until 16 bits are left, then complements: 0x2d988 becomes 0xd988 + 2 =
// 0xd98a and gives 0x2675.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

bool Parse(std::span<const uint8_t> b, View& v) {
  v = View{};
  if (b.empty()) return false;
  const uint8_t* p = b.data();
  v.version = p[0] >> 4;
  if (v.version == 4) {
    if (b.size() < 20) return false;
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    size_t total = Get16(p + 2);
    // The buffer may be longer than the packet; bytes behind `total` are ignored from here on.
    if (ihl < 20 || total < ihl || total > b.size()) return false;
    v.ip_header = ihl;
    v.total = total;
    v.protocol = p[9];
    v.src = IP::FromBytes(std::span<const uint8_t>(p + 12, 4));
    v.dst = IP::FromBytes(std::span<const uint8_t>(p + 16, 4));
    // The don't-fragment bit lies outside the mask: 0x4000 is no fragment, 0x2000 is one.
    uint16_t frag = Get16(p + 6);
    v.fragment = (frag & 0x3fff) != 0;  // more fragments or an offset
  } else if (v.version == 6) {
    if (b.size() < 40) return false;
    size_t total = 40 + size_t(Get16(p + 4));
    if (total > b.size()) return false;
    v.total = total;
    v.src = IP::FromBytes(std::span<const uint8_t>(p + 8, 16));
    v.dst = IP::FromBytes(std::span<const uint8_t>(p + 24, 16));
    uint8_t next = p[6];
    size_t off = 40;
    // Hop-by-hop, routing and destination options are skipped; a fragment header stops.
    for (int guard = 0; guard < 8 && (next == 0 || next == 43 || next == 60 || next == 44); ++guard) {
      if (off + 8 > total) return false;
      if (next == 44) {
        v.fragment = true;
        next = p[off];
        off += 8;
        break;
      }
      // The length byte counts units of 8 bytes after the first 8, so 0 means 8 and 1 means 16.
      // This may carry `off` past `total`; the check at the next turn or behind the loop refuses
      // that before anything is read there.
      size_t len = (size_t(p[off + 1]) + 1) * 8;
      next = p[off];
      off += len;
    }
    if (off > total) return false;
    v.protocol = next;
    // Extension headers count as part of the IP header, so transport offsets work alike for both
    // versions.
    v.ip_header = off;
  } else {
    return false;
  }
  // Only the first fragment holds the transport header, so none is read from any of them.
  if (v.fragment) return true;
  const uint8_t* t = p + v.ip_header;
  size_t left = v.total - v.ip_header;
  switch (v.protocol) {
    case kProtoTCP: {
      if (left < 20) return false;
      // The data offset counts 32-bit words: 5 is the bare 20-byte header, more means options.
      size_t doff = size_t(t[12] >> 4) * 4;
      if (doff < 20 || doff > left) return false;
      v.src_port = Get16(t);
      v.dst_port = Get16(t + 2);
      v.tcp_flags = t[13];
      v.payload = v.ip_header + doff;
      return true;
    }
    case kProtoUDP: {
      if (left < 8) return false;
      // The datagram is the whole IP payload: a UDP length that says less or more is refused,
      // so no rewrite writes out a packet whose lengths disagree.
      size_t ulen = Get16(t + 4);
      if (ulen != left) return false;
      v.src_port = Get16(t);
      v.dst_port = Get16(t + 2);
      v.payload = v.ip_header + 8;
      return true;
    }
    case kProtoICMP:
    case kProtoICMPv6:
      if (left < 8) return false;
      v.icmp_type = t[0];
      v.payload = v.ip_header + 8;
      return true;
    default:
      v.payload = v.ip_header;
      return true;
  }
}

// Swaps in new endpoints and leaves v as it was, so v.src, v.dst and the ports are the old ones
// afterwards. The packet's version, not the type of src and dst, chooses between As4 and As16. A
// packet that fails the first check is left unchanged without notice; this includes protocols for
// which Parse puts the payload right at the transport header.
void Rewrite(std::span<uint8_t> b, const View& v, const AddrPort& src, const AddrPort& dst, bool partialChecksum) {
  // Only what Parse made of these bytes: the lengths it checked are the packet's.
  if (b.size() < v.total || v.payload > v.total || v.payload < v.ip_header + 8) return;
  uint8_t* p = b.data();
  uint8_t* t = p + v.ip_header;
  // Source and destination lie side by side in both families.
  const size_t alen = v.version == 4 ? 4 : 16;
  uint8_t* addrs = p + (v.version == 4 ? 12 : 8);
  // The old words must be summed before they are overwritten, as the checksum update takes them
  // out again.
  const uint32_t oldAddrs = Sum(std::span<const uint8_t>(addrs, 2 * alen));
  const uint32_t oldPorts = Sum(std::span<const uint8_t>(t, 4));
  if (v.version == 4) {
    auto s = src.Addr().As4();
    auto d = dst.Addr().As4();
    std::memcpy(addrs, s.data(), 4);
    std::memcpy(addrs + 4, d.data(), 4);
    IPv4Checksum(p, v.ip_header);
  } else {
    auto s = src.Addr().As16();
    auto d = dst.Addr().As16();
    std::memcpy(addrs, s.data(), 16);
    std::memcpy(addrs + 16, d.data(), 16);
  }
  Put16(t, src.Port());
  Put16(t + 2, dst.Port());
  if (v.protocol != kProtoTCP && v.protocol != kProtoUDP) return;
  const size_t off = v.protocol == kProtoTCP ? 16 : 6;
  const uint16_t check = Get16(t + off);
  // An IPv4 datagram sent without a checksum stays without one.
  if (v.protocol == kProtoUDP && v.version == 4 && check == 0) return;
  const uint32_t newAddrs = Sum(std::span<const uint8_t>(addrs, 2 * alen));
  // Updated from the changed words alone, so a segment's payload is never read: a
  // checksum that was wrong stays wrong and the receiver still drops the segment.
  if (partialChecksum) {
    // The field holds the pseudo-header's uncomplemented sum; the ports are summed later,
    // with the segment, by whoever completes it.
    uint32_t sum = uint32_t(check) + uint16_t(Fold(newAddrs) ^ 0xffff) + Fold(oldAddrs);
    // Fold returns a complement, which subtracts in ones' complement. With a field of 0x5000 and
    // addresses going from 0x3000 to 0x3200, the sum 0x5000 + 0x3200 + 0xcfff = 0x151ff folds to
    // 0x5200. The outer ~ undoes Fold's complement, as this field is stored plain.
    Put16(t + off, uint16_t(~Fold(sum)));
    return;
  }
  // The same update on a finished checksum, now with the ports: complement the field, subtract the
  // old words, add the new ones. A field of 0xafff opens to 0x5000; words going from 0x3000 to
  // 0x3200 make it 0x5200, stored as 0xadff.
  uint32_t sum = uint32_t(uint16_t(~check)) + Fold(oldAddrs + oldPorts) + uint16_t(~Fold(newAddrs + Sum(std::span<const uint8_t>(t, 4))));
  uint16_t c = Fold(sum);
  if (v.protocol == kProtoUDP && c == 0) c = 0xffff;
  Put16(t + off, c);
}

// Where the payload goes in a buffer meant for BuildUDP: 28 for IPv4, 48 for IPv6.
size_t HeaderLen(bool ipv6) { return (ipv6 ? 40 : 20) + 8; }

// Writes the headers around a payload that already lies HeaderLen bytes into `out`, since the
// checksum reads it. `out` must hold headers and payload, and the total must fit the 16-bit length
// fields. `from` alone decides the version; an IPv4-mapped address makes an IPv4 packet.
size_t BuildUDP(std::span<uint8_t> out, const AddrPort& from, const AddrPort& to, size_t payload_len) {
  uint8_t* p = out.data();
  const bool v6 = from.Addr().Is6() && !from.Addr().Is4In6();
  View v;
  v.protocol = kProtoUDP;
  v.src = v6 ? from.Addr() : from.Addr().Unmap();
  v.dst = v6 ? to.Addr() : to.Addr().Unmap();
  size_t udp_len = 8 + payload_len;
  if (!v6) {
    v.version = 4;
    v.ip_header = 20;
    v.total = 20 + udp_len;
    std::memset(p, 0, 20);
    p[0] = 0x45;
    Put16(p + 2, uint16_t(v.total));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kProtoUDP;
    auto s = v.src.As4();
    auto d = v.dst.As4();
    std::memcpy(p + 12, s.data(), 4);
    std::memcpy(p + 16, d.data(), 4);
    IPv4Checksum(p, 20);
  } else {
    v.version = 6;
    v.ip_header = 40;
    v.total = 40 + udp_len;
    std::memset(p, 0, 40);
    p[0] = 0x60;
    Put16(p + 4, uint16_t(udp_len));
    p[6] = kProtoUDP;
    p[7] = 64;
    auto s = v.src.As16();
    auto d = v.dst.As16();
    std::memcpy(p + 8, s.data(), 16);
    std::memcpy(p + 24, d.data(), 16);
  }
  uint8_t* t = p + v.ip_header;
  Put16(t, from.Port());
  Put16(t + 2, to.Port());
  Put16(t + 4, uint16_t(udp_len));
  TransportChecksum(out, v);
  return v.total;
}

// Turns an echo request into its reply in place; identifier, sequence number and data stay as they
// came. Anything but a request gives false with the bytes untouched.
bool EchoReply(std::span<uint8_t> b, const View& v) {
  if (b.size() < v.total || v.total < v.ip_header + 8) return false;
  uint8_t* p = b.data();
  uint8_t* t = p + v.ip_header;
  View nv = v;
  nv.src = v.dst;
  nv.dst = v.src;
  if (v.version == 4) {
    if (v.protocol != kProtoICMP || v.icmp_type != 8) return false;
    uint8_t tmp[4];
    std::memcpy(tmp, p + 12, 4);
    std::memcpy(p + 12, p + 16, 4);
    std::memcpy(p + 16, tmp, 4);
    p[8] = 64;
    // Comes after the new TTL and addresses, which this checksum covers.
    IPv4Checksum(p, v.ip_header);
    t[0] = 0;
  } else {
    if (v.protocol != kProtoICMPv6 || v.icmp_type != 128) return false;
    uint8_t tmp[16];
    std::memcpy(tmp, p + 8, 16);
    std::memcpy(p + 8, p + 24, 16);
    std::memcpy(p + 24, tmp, 16);
    p[7] = 64;
    t[0] = 129;
  }
  TransportChecksum(b, nv);
  return true;
}

}  // namespace engine::listener::tun::packet

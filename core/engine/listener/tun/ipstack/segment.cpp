/*
 * Reads TCP headers into Segment and writes packets from SegmentOut. For output, the caller first
 * places the payload, BuildSegment writes the TCP header and options before it, and FinishPacket
 * adds the IP header and the checksums last, because they cover the bytes written earlier.
 * FinishPacket takes the protocol and checksum position as arguments, so it serves other
 * transports too. SumNative and FoldNative work in the machine's byte order, so their results are
 * stored with memcpy, not Put16.
 */
#include "core/engine/listener/tun/ipstack/segment.h"

#include <arpa/inet.h>

#include <cstring>

namespace engine::listener::tun::ipstack {
namespace segment_detail {

uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The ones'-complement sum over b in memory order, eight bytes a step: the sum of 16-bit
// words is the same whichever byte order they are added in, so the folded result stored back
// as is lands in network order.
uint64_t SumNative(const uint8_t* p, size_t n, uint64_t acc) {
  while (n >= 32) {
    uint64_t a, b, c, d;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::memcpy(&c, p + 16, 8);
    std::memcpy(&d, p + 24, 8);
    acc += a;
    // A wrapped sum is smaller than what was added, and the lost carry goes back in at the bottom:
    // all ones plus 2 wraps to 1, then becomes 2.
    acc += (acc < a);
    acc += b;
    acc += (acc < b);
    acc += c;
    acc += (acc < c);
    acc += d;
    acc += (acc < d);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t a;
    std::memcpy(&a, p, 8);
    acc += a;
    acc += (acc < a);
    p += 8;
    n -= 8;
  }
  if (n) {
    // Zero padding behind the last bytes supplies the missing half of an odd final word. Only the
    // last range of a chained sum may therefore have an odd length.
    uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    uint64_t a;
    std::memcpy(&a, tail, 8);
    acc += a;
    acc += (acc < a);
  }
  return acc;
}

// Folds 64 bits to 32 and then to 16, repeating each step because adding the halves can carry
// again: 0xffff + 0xffff = 0x1fffe, which folds to 0xffff. The result is already complemented.
uint16_t FoldNative(uint64_t acc) {
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(~acc);
}

}  // namespace segment_detail


// `s` is reset even when the parse fails. Its payload points into `tcp`, whose bytes must outlive
// it.
bool ParseSegment(std::span<const uint8_t> tcp, Segment& s) {
  s = Segment{};
  if (tcp.size() < 20) return false;
  const uint8_t* t = tcp.data();
  // The upper four bits count 32-bit words: 0x60 gives 6 * 4 = 24 bytes, so 4 bytes of options.
  size_t doff = size_t(t[12] >> 4) * 4;
  if (doff < 20 || doff > tcp.size()) return false;
  s.src_port = segment_detail::Get16(t);
  s.dst_port = segment_detail::Get16(t + 2);
  s.seq = segment_detail::Get32(t + 4);
  s.ack = segment_detail::Get32(t + 8);
  s.flags = t[13];
  s.window = segment_detail::Get16(t + 14);
  s.header = doff;
  s.payload = tcp.subspan(doff);
  size_t i = 20;
  while (i < doff) {
    uint8_t kind = t[i];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no-op
      ++i;
      continue;
    }
    if (i + 1 >= doff) break;
    size_t len = t[i + 1];
    // A length of 0 would keep the loop on the same byte forever. Options read so far are kept.
    if (len < 2 || i + len > doff) break;
    const uint8_t* o = t + i + 2;
    switch (kind) {
      case 2:
        // A known option of the wrong length is stepped over, and the ones behind it are still
        // read.
        if (len == 4) s.mss = segment_detail::Get16(o);
        break;
      case 3:
        // 14 is the largest shift TCP allows, so larger values are capped rather than refused.
        if (len == 3) s.wscale = o[0] > 14 ? 14 : o[0];
        break;
      case 4:
        if (len == 2) s.sack_permitted = true;
        break;
      case 5:
        // Each block takes 8 bytes behind the two of kind and length: a length of 18 holds two
        // blocks.
        if ((len - 2) % 8 == 0) {
          for (size_t k = 0; k < (len - 2) / 8 && s.sack_count < int(s.sack.size()); ++k)
            s.sack[size_t(s.sack_count++)] = {segment_detail::Get32(o + 8 * k), segment_detail::Get32(o + 8 * k + 4)};
        }
        break;
      default:
        break;
    }
    i += len;
  }
  return true;
}

size_t IPHeaderLen(bool v6) { return v6 ? 40 : 20; }

// Must agree with what BuildSegment writes, since the payload already lies at this offset. Each
// option is padded to a multiple of 4: mss, wscale and sack_permitted together give 32. The data
// offset field ends at 60 bytes, so beside four SACK blocks (56) only one other option fits.
size_t TCPHeaderLen(const SegmentOut& o) {
  size_t n = 20;
  if (o.mss) n += 4;
  if (o.wscale >= 0) n += 4;  // no-op + 3
  if (o.sack_permitted) n += 4;  // two no-ops + 2
  if (o.sack_count > 0) n += 4 + 8 * size_t(o.sack_count);  // two no-ops + 2 + blocks
  return n;
}

size_t FinishPacket(std::span<uint8_t> out, const Endpoints& e, uint8_t proto, size_t len, size_t checksum_at,
                    bool partial_checksum) {
  uint8_t* p = out.data();
  const size_t ih = IPHeaderLen(e.v6);
  uint8_t* t = p + ih;
  // The field is part of the summed bytes and must be zero while the sum is taken.
  t[checksum_at] = t[checksum_at + 1] = 0;
  uint64_t acc = 0;
  if (!e.v6) {
    std::memset(p, 0, 20);
    p[0] = 0x45;
    segment_detail::Put16(p + 2, uint16_t(ih + len));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = proto;
    auto s = e.src.As4();
    auto d = e.dst.As4();
    std::memcpy(p + 12, s.data(), 4);
    std::memcpy(p + 16, d.data(), 4);
    uint16_t ipc = segment_detail::FoldNative(segment_detail::SumNative(p, 20, 0));
    std::memcpy(p + 10, &ipc, 2);
    // ICMP over IPv4 has no pseudo-header, so its sum starts from 0.
    if (proto != 1) {
      acc = segment_detail::SumNative(p + 12, 8, 0);
      // Swapped to network order to match the address words, which were summed as they lie in
      // memory.
      uint16_t pr = htons(proto), ln = htons(uint16_t(len));
      acc += pr;
      acc += ln;
    }
  } else {
    // Clearing 8 bytes is enough, as the two addresses overwrite the other 32.
    std::memset(p, 0, 8);
    p[0] = 0x60;
    segment_detail::Put16(p + 4, uint16_t(len));
    p[6] = proto;
    p[7] = 64;
    auto s = e.src.As16();
    auto d = e.dst.As16();
    std::memcpy(p + 8, s.data(), 16);
    std::memcpy(p + 24, d.data(), 16);
    acc = segment_detail::SumNative(p + 8, 32, 0);
    uint32_t ln = htonl(uint32_t(len));
    uint32_t pr = htonl(proto);
    acc += ln;
    acc += pr;
  }
  if (partial_checksum && proto != 1) {
    // FoldNative complements its result; the second complement undoes that, leaving the plain sum.
    const uint16_t pseudo = uint16_t(~segment_detail::FoldNative(acc));
    std::memcpy(t + checksum_at, &pseudo, 2);
    return ih + len;
  }
  uint16_t c = segment_detail::FoldNative(segment_detail::SumNative(t, len, acc));
  // In UDP a zero field means no checksum was computed, and 0xffff is the same value in
  // ones'-complement arithmetic.
  if (proto == 17 && c == 0) c = 0xffff;
  std::memcpy(t + checksum_at, &c, 2);
  return ih + len;
}

size_t BuildSegment(std::span<uint8_t> out, const Endpoints& e, const SegmentOut& o, size_t payload_len,
                    bool partial_checksum) {
  const size_t ih = IPHeaderLen(e.v6);
  const size_t th = TCPHeaderLen(o);
  uint8_t* t = out.data() + ih;
  segment_detail::Put16(t, o.src_port);
  segment_detail::Put16(t + 2, o.dst_port);
  segment_detail::Put32(t + 4, o.seq);
  segment_detail::Put32(t + 8, o.ack);
  // The length goes into the upper four bits in 32-bit words: 32 bytes gives 0x80.
  t[12] = uint8_t((th / 4) << 4);
  t[13] = o.flags;
  segment_detail::Put16(t + 14, o.window);
  // Clears the urgent pointer, as the caller's buffer may hold old bytes; FinishPacket fills the
  // checksum before it.
  segment_detail::Put16(t + 18, 0);
  uint8_t* x = t + 20;
  if (o.mss) {
    x[0] = 2;
    x[1] = 4;
    segment_detail::Put16(x + 2, o.mss);
    x += 4;
  }
  if (o.wscale >= 0) {
    x[0] = 1;
    x[1] = 3;
    x[2] = 3;
    x[3] = uint8_t(o.wscale);
    x += 4;
  }
  if (o.sack_permitted) {
    x[0] = 1;
    x[1] = 1;
    x[2] = 4;
    x[3] = 2;
    x += 4;
  }
  if (o.sack_count > 0) {
    x[0] = 1;
    x[1] = 1;
    x[2] = 5;
    // The two no-ops are not counted: two blocks give 2 + 16 = 18.
    x[3] = uint8_t(2 + 8 * o.sack_count);
    x += 4;
    for (int i = 0; i < o.sack_count; ++i) {
      segment_detail::Put32(x, o.sack[size_t(i)].left);
      segment_detail::Put32(x + 4, o.sack[size_t(i)].right);
      x += 8;
    }
  }
  return FinishPacket(out, e, 6, th + payload_len, 16, partial_checksum);
}

}  // namespace engine::listener::tun::ipstack

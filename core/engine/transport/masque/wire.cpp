/*
 * Frames and unframes what a CONNECT-IP tunnel carries and edits the IP packets inside it.
 * CapsuleReader is the one piece that holds state between calls: a three-state machine fed with
 * whatever bytes have arrived, moving from header to value or skip and back. The other functions
 * are free and keep nothing. A packet is checked on its way in, loses a hop on its way out, or is
 * answered with an ICMP message, and the checksums of the last two go through the same pair of
 * helpers, SumWords and then Fold.
 */
#include "core/engine/transport/masque/wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/engine/component/quic/wire.h"

namespace engine::transport::masque {

namespace quic = component::quic;

namespace {

// The length of a varint from its first byte.
size_t VarintLenFromFirst(uint8_t b) { return size_t(1) << (b >> 6); }

// The top two bits of the first byte give the length, so they are masked off; the rest is
// big-endian. 0x45 0xdc reads as 0x05dc, 1500. The caller must have made sure that n bytes are
// there.
uint64_t ReadVarint(const uint8_t* p, size_t n) {
  uint64_t v = p[0] & 0x3f;
  for (size_t i = 1; i < n; i++) v = (v << 8) | p[i];
  return v;
}

Error TooLarge(uint64_t n) { return Errorf("connect-ip: datagram capsule too large: %d", n); }

// Carries gather in the upper half of sum, so parts can be chained and folded once at the end. An
// odd last byte counts as the high half of a word, so only the last part of a chain may have an
// odd length.
uint32_t SumWords(std::span<const uint8_t> b, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (i < b.size()) sum += uint32_t(b[i]) << 8;
  return sum;
}

// Adding the carry back can carry again, hence the loop: 0x1ffff becomes 0x10000, then 0x0001, and
// the complement is 0xfffe.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum & 0xffff);
}

}  // namespace

size_t PutCapsuleHeader(uint8_t* p, uint64_t type, uint64_t length) {
  uint8_t* e = quic::PutVarint(p, type);
  e = quic::PutVarint(e, length);
  return size_t(e - p);
}

void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value) {
  const size_t at = out.size();
  // Grows out once to its final size and keeps what it already held. The value must not lie inside
  // out, because the resize may move the buffer.
  out.resize(at + quic::VarintLen(type) + quic::VarintLen(value.size()) + value.size());
  const size_t h = PutCapsuleHeader(out.data() + at, type, value.size());
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (!value.empty()) std::memcpy(out.data() + at + h, value.data(), value.size());
}

// Longer DATAGRAM capsules are refused before their value is stored, so value_ never has to grow
// past this.
CapsuleReader::CapsuleReader() { value_.reserve(kMaxDatagramCapsule); }

// The returned span points either into the caller's input or into value_, so both must stay
// untouched while it is in use. After a value is returned, in may still hold bytes, and the caller
// has to call again.
Result<std::optional<std::span<const uint8_t>>> CapsuleReader::Next(std::span<const uint8_t>& in) {
  while (!in.empty()) {
    switch (state_) {
      case kHeader: {
        // A whole capsule in the input is handed out where it lies.
        if (head_len_ == 0) {
          // These reads only peek: in moves on once both varints are complete. If the piece ends
          // inside the header, the bytewise path below takes over.
          const size_t tl = VarintLenFromFirst(in[0]);
          if (in.size() > tl) {
            const size_t ll = VarintLenFromFirst(in[tl]);
            if (in.size() >= tl + ll) {
              const uint64_t type = ReadVarint(in.data(), tl);
              const uint64_t len = ReadVarint(in.data() + tl, ll);
              if (type == capsule::kDatagram) {
                if (len > kMaxDatagramCapsule) return TooLarge(len);
                // The subtraction cannot wrap, since the header is known to fit.
                if (in.size() - tl - ll >= len) {
                  auto v = in.subspan(tl + ll, size_t(len));
                  in = in.subspan(tl + ll + size_t(len));
                  return std::optional<std::span<const uint8_t>>(v);
                }
                // The header is complete but the value is not, so the value is collected in value_
                // over this and later pieces.
                value_.clear();
                left_ = len;
                state_ = kValue;
              } else {
                left_ = len;
                state_ = kSkip;
              }
              in = in.subspan(tl + ll);
              continue;
            }
          }
        }
        // Takes one header byte per round. Once head_ holds a byte, the path above stays closed
        // until this header is finished. Sixteen bytes are enough for two varints of at most
        // eight.
        head_[head_len_++] = in[0];
        in = in.subspan(1);
        const size_t tl = VarintLenFromFirst(head_[0]);
        // Equality is not enough either: the first byte of the length sits at head_[tl] and must
        // have arrived before it is read.
        if (head_len_ <= tl) continue;
        const size_t ll = VarintLenFromFirst(head_[tl]);
        if (head_len_ < tl + ll) continue;
        const uint64_t type = ReadVarint(head_, tl);
        left_ = ReadVarint(head_ + tl, ll);
        head_len_ = 0;
        if (type == capsule::kDatagram) {
          if (left_ > kMaxDatagramCapsule) return TooLarge(left_);
          value_.clear();
          state_ = kValue;
          // An empty DATAGRAM must be returned here, because kValue runs only when more input
          // follows. The result is a present but empty span, unlike the absent one that asks for
          // more bytes.
          if (left_ == 0) {
            state_ = kHeader;
            return std::optional<std::span<const uint8_t>>(std::span<const uint8_t>(value_));
          }
        } else {
          state_ = left_ == 0 ? kHeader : kSkip;
        }
        break;
      }
      case kValue: {
        const size_t n = size_t(std::min<uint64_t>(left_, in.size()));
        value_.insert(value_.end(), in.begin(), in.begin() + n);
        in = in.subspan(n);
        left_ -= n;
        if (left_ == 0) {
          state_ = kHeader;
          return std::optional<std::span<const uint8_t>>(std::span<const uint8_t>(value_));
        }
        break;
      }
      case kSkip: {
        // The minimum is taken in 64 bits, as a skipped length can reach 2^62-1; the result is no
        // more than in.size() and fits size_t.
        const size_t n = size_t(std::min<uint64_t>(left_, in.size()));
        in = in.subspan(n);
        left_ -= n;
        if (left_ == 0) state_ = kHeader;
        break;
      }
    }
  }
  // A half-read header or value stays in the members, and the next call carries on from there.
  return std::optional<std::span<const uint8_t>>();
}

Result<HTTPDatagram> ParseHTTPDatagram(std::span<const uint8_t> b) {
  quic::WireReader r(b);
  HTTPDatagram d;
  if (!r.Varint(&d.quarter_stream_id) || !r.Varint(&d.context_id))
    return NewError("connect-ip: malformed HTTP datagram");
  // The payload is a span and not a copy, so the buffer behind b must outlive the result.
  d.payload = r.Rest();
  return d;
}

size_t PutHTTPDatagramPrefix(uint8_t* p, uint64_t stream_id, uint64_t context_id) {
  // Request streams have ids divisible by four, so nothing is lost: 252 gives 63 in one byte, 256
  // gives 64 in two.
  uint8_t* e = quic::PutVarint(p, stream_id / 4);
  e = quic::PutVarint(e, context_id);
  return size_t(e - p);
}

// Each range is version, first address, last address and protocol, with 0 for every protocol. The
// value is 10 + 34 = 44 bytes, and IPv4 goes first because ranges are ordered by version.
std::vector<uint8_t> FullRouteAdvertisement() {
  std::vector<uint8_t> v;
  v.push_back(4);
  v.insert(v.end(), 4, 0x00);
  v.insert(v.end(), 4, 0xff);
  v.push_back(0);
  v.push_back(6);
  v.insert(v.end(), 16, 0x00);
  v.insert(v.end(), 16, 0xff);
  v.push_back(0);
  std::vector<uint8_t> out;
  AppendCapsule(out, capsule::kRouteAdvertisement, v);
  return out;
}

// Braces are checked over the whole text first, so a brace error comes before the one for
// variables, and both come before URL errors.
Result<Target> ParseTemplate(std::string_view t) {
  int depth = 0;
  bool vars = false;
  for (char c : t) {
    if (c == '{') {
      // The old depth is tested, so depth is never above one when the loop goes on.
      if (depth++ > 0) return Errorf("connect-ip: failed to parse URI: %s", "nested '{' in template");
      vars = true;
    } else if (c == '}') {
      if (depth-- == 0) return Errorf("connect-ip: failed to parse URI: %s", "'}' without '{' in template");
    }
  }
  if (depth != 0) return Errorf("connect-ip: failed to parse URI: %s", "unclosed '{' in template");
  if (vars) return NewError("connect-ip: IP flow forwarding not supported");
  const size_t sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return Errorf("connect-ip: failed to parse URI: %s", "missing scheme in " + std::string(t));
  Target out;
  out.scheme = std::string(t.substr(0, sep));
  for (char c : out.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return Errorf("connect-ip: failed to parse URI: %s", "invalid scheme in " + std::string(t));
  std::string_view rest = t.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // Drops user information up to the last '@': "u:p@host:1" leaves "host:1".
  if (auth.find('@') != std::string_view::npos) auth = auth.substr(auth.rfind('@') + 1);
  if (auth.empty()) return Errorf("connect-ip: failed to parse URI: %s", "missing host in " + std::string(t));
  for (char c : auth)
    if (std::isspace(static_cast<unsigned char>(c)) || c < 0x20)
      return Errorf("connect-ip: failed to parse URI: %s", "invalid character in host");
  out.authority = std::string(auth);
  const size_t colon = auth.rfind(':');
  // A colon inside brackets belongs to an IPv6 address. In "[2001:db8::1]" the last colon lies
  // before ']' and is no port; in "[2001:db8::1]:443" it lies after. front() relies on the empty
  // check above.
  out.has_port = colon != std::string_view::npos && (auth.front() != '[' || auth.rfind(']') < colon);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  // A query right after the host gets its slash here: "?x=1" becomes "/?x=1".
  out.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  return out;
}

Result<void> CheckIncomingPacket(std::span<const uint8_t> p) {
  if (p.empty()) return NewError("connect-ip: empty packet");
  const int v = p[0] >> 4;
  if (v != 4 && v != 6) return Errorf("connect-ip: unknown IP versions: %d", v);
  if ((v == 4 && p.size() < 20) || (v == 6 && p.size() < 40)) return NewError("connect-ip: malformed datagram: too short");
  return Ok();
}

// Leaves out bytes 10 and 11, so a stale checksum in the field does not matter. Both parts have
// even lengths, which keeps the words aligned. The span must hold at least 20 bytes.
uint16_t IPv4HeaderChecksum(std::span<const uint8_t> h) {
  uint32_t sum = SumWords(h.first(10), 0);
  sum = SumWords(h.subspan(12, 8), sum);
  return Fold(sum);
}

// All checks come before the first write, so a refused packet is left as it was.
Result<void> PrepareOutgoingPacket(std::span<uint8_t> p) {
  if (p.empty()) return Ok();
  const int v = p[0] >> 4;
  if (v == 4) {
    if (p.size() < 20) return NewError("connect-ip: IPv4 packet too short");
    if (p[8] < 2) return Errorf("connect-ip: datagram TTL too small: %d", int(p[8]));
    p[8]--;
    // Has to follow the TTL change, which the checksum covers. IPv6 has no header checksum, so its
    // branch stops at the hop limit.
    const uint16_t c = IPv4HeaderChecksum(p.first(20));
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
    return Ok();
  }
  if (v == 6) {
    if (p.size() < 40) return NewError("connect-ip: IPv6 packet too short");
    if (p[7] < 2) return Errorf("connect-ip: datagram Hop Limit too small: %d", int(p[7]));
    p[7]--;
    return Ok();
  }
  return Errorf("connect-ip: unknown IP versions: %d", v);
}

std::vector<uint8_t> ComposePacketTooBig(std::span<const uint8_t> p, uint32_t mtu) {
  std::vector<uint8_t> out;
  if (p.empty()) return out;
  const int v = p[0] >> 4;
  if (v == 4) {
    // The length field counts 4-byte words: 0x45 gives 5 * 4 = 20. With options it is larger, and
    // the ICMP type read below moves with it.
    const size_t ihl = size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || p.size() < ihl) return out;
    // No answer to an ICMP error (only echo and other queries get one).
    if (p[9] == 1 && p.size() > ihl) {
      const uint8_t t = p[ihl];
      if (t == 3 || t == 4 || t == 5 || t == 11 || t == 12) return out;
    }
    // RFC 1812: as much of the packet as keeps the answer within 576 bytes.
    const size_t quote = std::min(p.size(), size_t(576 - 28));
    // 28 is the IPv4 header of 20 plus the ICMP header of 8, leaving at most 548 bytes of quote.
    // Zero filling also sets the fields not written below, including both checksums.
    out.assign(28 + quote, 0);
    uint8_t* h = out.data();
    h[0] = 0x45;
    h[2] = uint8_t(out.size() >> 8);
    h[3] = uint8_t(out.size());
    h[8] = 64;
    h[9] = 1;
    std::memcpy(h + 12, p.data() + 16, 4);  // from the destination
    std::memcpy(h + 16, p.data() + 12, 4);  // to the source
    const uint16_t hc = IPv4HeaderChecksum(out);
    h[10] = uint8_t(hc >> 8);
    h[11] = uint8_t(hc);
    uint8_t* m = h + 20;
    m[0] = 3;
    m[1] = 4;
    // This field has 16 bits, so higher bits of mtu are dropped; 1280 is written as 0x05 0x00.
    m[6] = uint8_t(mtu >> 8);
    m[7] = uint8_t(mtu);
    std::memcpy(m + 8, p.data(), quote);
    // Runs last, over a checksum field that is still zero. A quote of odd length is fine because
    // it ends the sum.
    const uint16_t mc = Fold(SumWords(std::span<const uint8_t>(m, 8 + quote), 0));
    m[2] = uint8_t(mc >> 8);
    m[3] = uint8_t(mc);
    return out;
  }
  if (v == 6) {
    if (p.size() < 40) return out;
    // ICMPv6 errors (types below 128) get no answer.
    if (p[6] == 58 && p.size() > 40 && p[40] < 128) return out;
    // 48 is the IPv6 header of 40 plus 8 for ICMPv6, so the answer stays within 1280 bytes, the
    // least MTU an IPv6 link must offer.
    const size_t quote = std::min(p.size(), size_t(1280 - 48));
    out.assign(48 + quote, 0);
    uint8_t* h = out.data();
    h[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte header: a full quote gives 8 + 1232 = 1240.
    const size_t plen = 8 + quote;
    h[4] = uint8_t(plen >> 8);
    h[5] = uint8_t(plen);
    h[6] = 58;
    h[7] = 64;
    // The quoted packet's destination (byte 24) becomes the source here, and its source (byte 8)
    // the destination.
    std::memcpy(h + 8, p.data() + 24, 16);
    std::memcpy(h + 24, p.data() + 8, 16);
    uint8_t* m = h + 40;
    m[0] = 2;
    m[1] = 0;
    m[4] = uint8_t(mtu >> 24);
    m[5] = uint8_t(mtu >> 16);
    m[6] = uint8_t(mtu >> 8);
    m[7] = uint8_t(mtu);
    std::memcpy(m + 8, p.data(), quote);
    // The pseudo-header: addresses, upper-layer length, next header.
    uint32_t sum = SumWords(std::span<const uint8_t>(h + 8, 32), 0);
    sum += uint32_t(plen >> 16) + uint32_t(plen & 0xffff);
    sum += 58;
    // The message goes last, since it alone can have an odd length.
    sum = SumWords(std::span<const uint8_t>(m, plen), sum);
    const uint16_t c = Fold(sum);
    m[2] = uint8_t(c >> 8);
    m[3] = uint8_t(c);
    return out;
  }
  return out;
}

}  // namespace engine::transport::masque

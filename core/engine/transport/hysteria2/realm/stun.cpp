/*
 * Writes and reads the STUN binding messages by which a socket learns its mapped address.
 * LooksLikeSTUN is the gate of both parsers: it ties the length field to the datagram's size, and
 * the code behind it relies on that when it indexes the header and walks the attributes. Addresses
 * are masked with the cookie followed by the transaction id, the same way in both directions, so
 * what BuildBindingResponse writes, ParseBindingResponse reads back. No state is kept between
 * calls.
 */
#include "core/engine/transport/hysteria2/realm/stun.h"

#include <openssl/rand.h>

#include <cstring>

namespace engine::transport::hysteria2::realm {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The casts come before the shifts: a plain byte would be promoted to int, and one of 0x80 or more
// shifted by 24 would not fit.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}

// p needs 20 writable bytes; length counts what follows them.
void Header(uint8_t* p, uint16_t type, uint16_t length, const TxID& id) {
  Put16(p, type);
  Put16(p + 2, length);
  Put32(p + 4, kMagicCookie);
  std::memcpy(p + 8, id.data(), id.size());
}

// The address of a (XOR-)MAPPED-ADDRESS value; the mask is the cookie and the transaction
// for the XOR form, zeros for the plain one.
Result<AddrPort> Address(std::span<const uint8_t> v, const uint8_t mask[16]) {
  if (v.size() < 4) return NewError("stun: short address attribute");
  const uint8_t family = v[1];
  // The port is masked with the first half of the cookie: 0xa147 ^ 0x2112 = 0x8055, port 32853.
  // With the zero mask it passes unchanged.
  const uint16_t port = uint16_t(U16(v.data() + 2) ^ U16(mask));
  if (family == 0x01) {
    if (v.size() != 8) return NewError("stun: bad IPv4 address attribute");
    std::array<uint8_t, 4> a;
    for (int i = 0; i < 4; i++) a[i] = v[4 + i] ^ mask[i];
    return AddrPort(IP::From4(a), port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return NewError("stun: bad IPv6 address attribute");
    std::array<uint8_t, 16> a;
    // Bytes 4 to 15 of the mask are the transaction id, so an IPv6 address comes out right only
    // with the id of its own message. IPv4 uses the cookie part alone.
    for (int i = 0; i < 16; i++) a[i] = v[4 + i] ^ mask[i];
    return AddrPort(IP::From16(a), port);
  }
  return NewError("stun: unknown address family");
}

}  // namespace

TxID NewTxID() {
  TxID id;
  if (RAND_bytes(id.data(), int(id.size())) != 1) {
    // Transaction ids need to be unpredictable only to keep off-path answers out.
    static uint64_t counter = 0;
    counter++;
    std::memcpy(id.data(), &counter, sizeof counter);
  }
  return id;
}

std::array<uint8_t, kHeaderSize> BindingRequest(const TxID& id) {
  std::array<uint8_t, kHeaderSize> out;
  Header(out.data(), kBindingRequest, 0, id);
  return out;
}

bool LooksLikeSTUN(std::span<const uint8_t> b) {
  // The size is tested first because the lines below read up to byte 7.
  if (b.size() < kHeaderSize || (b[0] & 0xC0) != 0) return false;
  if (U32(b.data() + 4) != kMagicCookie) return false;
  const uint16_t len = U16(b.data() + 2);
  // Equality, not a lower bound: a length of 12 needs a datagram of exactly 32 bytes, and trailing
  // bytes make it no STUN message.
  return len % 4 == 0 && size_t(len) + kHeaderSize == b.size();
}

// Gives an all-zero id for input shorter than a header and does not look at the cookie.
TxID TransactionOf(std::span<const uint8_t> b) {
  TxID id{};
  if (b.size() >= kHeaderSize) std::memcpy(id.data(), b.data() + 8, id.size());
  return id;
}

Result<BindingResponse> ParseBindingResponse(std::span<const uint8_t> b) {
  if (!LooksLikeSTUN(b)) return NewError("stun: not a STUN message");
  if (U16(b.data()) != kBindingSuccess) return Errorf("stun: message type %#04x is no binding success", int(U16(b.data())));
  BindingResponse out;
  out.id = TransactionOf(b);
  uint8_t xorMask[16], zero[16] = {};
  Put32(xorMask, kMagicCookie);
  std::memcpy(xorMask + 4, out.id.data(), out.id.size());
  std::optional<AddrPort> xored, plain;
  size_t off = kHeaderSize;
  // off stays at or below b.size(), because an attribute's padded size is checked before off moves
  // past it; so the subtractions here cannot wrap.
  while (off < b.size()) {
    if (b.size() - off < 4) return NewError("stun: truncated attribute");
    const uint16_t type = U16(b.data() + off), len = U16(b.data() + off + 2);
    // Values are padded to a multiple of 4, so a length of 11 takes 12 bytes. The value handed on
    // keeps its real length.
    const size_t padded = (size_t(len) + 3) & ~size_t(3);
    if (b.size() - off - 4 < padded) return NewError("stun: truncated attribute");
    auto v = b.subspan(off + 4, len);
    // The first attribute of each kind counts and later ones are skipped unread. A malformed plain
    // address fails the message even when a good XOR one came before it.
    if (type == kAttrXorMappedAddress && !xored) {
      auto a = Address(v, xorMask);
      if (!a) return a.error();
      xored = *a;
    } else if (type == kAttrMappedAddress && !plain) {
      auto a = Address(v, zero);
      if (!a) return a.error();
      plain = *a;
    }
    off += 4 + padded;
  }
  // Decided after the loop, so the order of the attributes does not matter.
  if (xored) {
    out.mapped = *xored;
  } else if (plain) {
    out.mapped = *plain;
  } else {
    return NewError("stun: no mapped address in the response");
  }
  return out;
}

// Attributes in a request are neither read nor refused.
std::optional<TxID> ParseBindingRequest(std::span<const uint8_t> b) {
  if (!LooksLikeSTUN(b) || U16(b.data()) != kBindingRequest) return std::nullopt;
  return TransactionOf(b);
}

size_t BuildBindingResponse(const TxID& id, const AddrPort& mapped, std::span<uint8_t> out) {
  // An IPv4 address written in IPv6 form is turned back to plain IPv4 and goes out as an 8-byte
  // value.
  const IP ip = mapped.Addr().Unmap();
  const bool v4 = ip.Is4();
  const uint16_t valueLen = v4 ? 8 : 20;
  const size_t total = kHeaderSize + 4 + valueLen;
  // 32 bytes are needed for IPv4 and 44 for IPv6; with less room nothing is written.
  if (out.size() < total) return 0;
  uint8_t* p = out.data();
  Header(p, kBindingSuccess, uint16_t(4 + valueLen), id);
  Put16(p + 20, kAttrXorMappedAddress);
  Put16(p + 22, valueLen);
  p[24] = 0;
  p[25] = v4 ? 0x01 : 0x02;
  Put16(p + 26, uint16_t(mapped.Port() ^ (kMagicCookie >> 16)));
  uint8_t mask[16];
  Put32(mask, kMagicCookie);
  std::memcpy(mask + 4, id.data(), id.size());
  auto bytes = ip.Bytes();
  for (size_t i = 0; i < bytes.size(); i++) p[28 + i] = bytes[i] ^ mask[i];
  return total;
}

}  // namespace engine::transport::hysteria2::realm

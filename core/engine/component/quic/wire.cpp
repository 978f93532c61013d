// Varints, packet numbers, header reading and the Retry tag.

#include "core/engine/component/quic/wire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "core/engine/common/utils/forks.h"

namespace engine::component::quic {

namespace {
const Error errShortPacket = NewError("quic: packet shorter than its header says");
const Error errFixedBit = NewError("quic: fixed bit not set");
const Error errLongCID = NewError("quic: connection ID longer than 20 bytes");
const Error errVersionList = NewError("quic: malformed Version Negotiation packet");
const Error errUnknownVersion = NewError("quic: packet of an unknown version");
const Error errNoSample = NewError("quic: packet too short for header protection");

// Four bytes of packet number at most, then the 16-byte sample.
constexpr size_t kSampleReach = 4 + 16;

constexpr uint8_t kRetryKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr uint8_t kRetryKeyV2[16] = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                     0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr uint8_t kRetryNonceV2[12] = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c, 0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};
}  // namespace

bool VersionSupported(uint32_t version) { return version == kVersion1 || version == kVersion2; }

bool ReservedVersion(uint32_t version) { return (version & 0x0f0f0f0f) == 0x0a0a0a0a; }

uint8_t LongHeaderTypeBits(PacketType type, uint32_t version) {
  // Version 1: Initial 0, 0-RTT 1, Handshake 2, Retry 3; version 2 turns each one further.
  uint8_t bits = type == PacketType::kInitial ? 0 : type == PacketType::kZeroRTT ? 1 : type == PacketType::kHandshake ? 2 : 3;
  // Retry wraps from 3 to 0 and Initial becomes 1; ParseHeader undoes this by adding 3 modulo 4.
  if (version == kVersion2) bits = uint8_t((bits + 1) & 3);
  return bits;
}

size_t VarintLen(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t(1) << 30)) return 4;
  return 8;
}

void PutVarintN(uint8_t* p, uint64_t v, size_t n) {
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
  // The prefix takes the top two bits, so v must fit in the other 8n - 2. With v = 37 and n = 4
  // the bytes are 80 00 00 25, a longer form than needed that WireReader::Varint still accepts.
  p[0] |= prefix;
}

uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  const size_t n = VarintLen(v);
  PutVarintN(p, v, n);
  return p + n;
}

bool WireReader::Varint(uint64_t* v) {
  if (at_ >= d_.size()) return false;
  // The top two bits are the base-2 logarithm of the size: 0x7b gives 1, hence two bytes, and 7bbd
  // reads as 0x3bbd = 15293.
  const size_t n = size_t(1) << (d_[at_] >> 6);
  if (d_.size() - at_ < n) return false;
  uint64_t x = d_[at_] & 0x3f;
  for (size_t i = 1; i < n; i++) x = x << 8 | d_[at_ + i];
  at_ += n;
  *v = x;
  return true;
}

bool WireReader::U8(uint8_t* v) {
  if (Left() < 1) return false;
  *v = d_[at_++];
  return true;
}

bool WireReader::U16(uint16_t* v) {
  if (Left() < 2) return false;
  *v = uint16_t(d_[at_] << 8 | d_[at_ + 1]);
  at_ += 2;
  return true;
}

bool WireReader::U32(uint32_t* v) {
  if (Left() < 4) return false;
  *v = uint32_t(d_[at_]) << 24 | uint32_t(d_[at_ + 1]) << 16 | uint32_t(d_[at_ + 2]) << 8 | d_[at_ + 3];
  at_ += 4;
  return true;
}

bool WireReader::Bytes(size_t n, std::span<const uint8_t>* out) {
  // Compared with what is left rather than adding n to at_, which could wrap for a huge n. The
  // result is a view into the input, so it is valid no longer than the datagram.
  if (Left() < n) return false;
  *out = d_.subspan(at_, n);
  at_ += n;
  return true;
}

bool WireReader::Skip(size_t n) {
  if (Left() < n) return false;
  at_ += n;
  return true;
}

void WireWriter::Varint(uint64_t v) {
  uint8_t tmp[8];
  uint8_t* end = PutVarint(tmp, v);
  b_.insert(b_.end(), tmp + 0, end);
}

void WireWriter::U16(uint16_t v) {
  b_.push_back(uint8_t(v >> 8));
  b_.push_back(uint8_t(v));
}

void WireWriter::U32(uint32_t v) {
  U16(uint16_t(v >> 16));
  U16(uint16_t(v));
}

size_t PacketNumberLen(uint64_t full_pn, int64_t largest_acked) {
  // full_pn must not be below largest_acked, or the subtraction wraps. For 0xac5c02 after 0xabe8b3
  // the distance is 29519, doubled 59038, which fits in two bytes; a distance of 65611 needs
  // three.
  const uint64_t unacked = largest_acked < 0 ? full_pn + 1 : full_pn - uint64_t(largest_acked);
  // Twice the distance must fit in the bits sent, so that the receiver's window centres on the number.
  const uint64_t range = unacked * 2;
  if (range <= (uint64_t(1) << 8)) return 1;
  if (range <= (uint64_t(1) << 16)) return 2;
  if (range <= (uint64_t(1) << 24)) return 3;
  return 4;
}

// Puts the truncated bits into the low end of the expected number, then moves by one window if
// that lands too far from it. truncated must be below 2^(8 * len).
uint64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated, size_t len) {
  const uint64_t expected = uint64_t(largest_pn + 1);
  const uint64_t win = uint64_t(1) << (len * 8);
  const uint64_t hwin = win / 2;
  const uint64_t mask = win - 1;
  const uint64_t candidate = (expected & ~mask) | truncated;
  // Largest 0x17f, one byte 0x00: expected is 0x180, the candidate 0x100 is half a window behind,
  // so the answer is 0x200. The second test keeps the result below 2^62.
  if (candidate + hwin <= expected && candidate < (uint64_t(1) << 62) - win) return candidate + win;
  // Largest 0x100, one byte 0xff: the candidate 0x1ff lies too far ahead of 0x101, so it becomes
  // 0xff. A candidate below win stays, since subtracting would wrap below zero.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

std::string_view PacketTypeName(PacketType t) {
  switch (t) {
    case PacketType::kInitial: return "Initial";
    case PacketType::kZeroRTT: return "0-RTT";
    case PacketType::kHandshake: return "Handshake";
    case PacketType::kRetry: return "Retry";
    case PacketType::kOneRTT: return "1-RTT";
    case PacketType::kVersionNegotiation: return "Version Negotiation";
  }
  return "?";
}

// Longer input is cut to 20 bytes without an error, so ParseHeader checks long-header lengths
// before it builds an ID.
ConnectionID::ConnectionID(std::span<const uint8_t> b) : len(uint8_t(std::min(b.size(), kMaxConnectionIDLen))) {
  std::memcpy(bytes.data(), b.data(), len);
}

bool ConnectionID::operator==(const ConnectionID& o) const {
  return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
}

// Reads the fields in wire order and branches early: short header, Version Negotiation, then
// supported versions, where Retry leaves the switch with its own return. Offsets count from the
// start of data, and the token, version and tag spans point into it, so data must outlive their
// use.
Result<PacketHeader> ParseHeader(std::span<const uint8_t> data, size_t short_dcid_len) {
  PacketHeader h;
  WireReader r(data);
  uint8_t first = 0;
  if (!r.U8(&first)) return errShortPacket;
  if ((first & 0x80) == 0) {
    if ((first & 0x40) == 0) return errFixedBit;
    std::span<const uint8_t> dcid;
    if (!r.Bytes(short_dcid_len, &dcid)) return errShortPacket;
    h.type = PacketType::kOneRTT;
    // Not read from the packet, as a short header names no version; a connection on version 2 must
    // go by its own.
    h.version = kVersion1;
    h.dcid = ConnectionID(dcid);
    h.pn_offset = r.Offset();
    // A short header has no length field, so the packet runs to the end of the datagram and must
    // be the last one in it.
    h.length = data.size();
    if (h.length < h.pn_offset + kSampleReach) return errNoSample;
    return h;
  }
  uint8_t dlen = 0, slen = 0;
  std::span<const uint8_t> dcid, scid;
  if (!r.U32(&h.version) || !r.U8(&dlen) || !r.Bytes(dlen, &dcid) || !r.U8(&slen) || !r.Bytes(slen, &scid)) {
    return errShortPacket;
  }
  // Handled before VersionSupported, which would refuse 0, and before the fixed-bit test, which
  // does not apply to this packet.
  if (h.version == 0) {
    // A Version Negotiation packet may carry IDs of any length; ours are never longer.
    if (dlen > kMaxConnectionIDLen || slen > kMaxConnectionIDLen) return errLongCID;
    h.type = PacketType::kVersionNegotiation;
    h.dcid = ConnectionID(dcid);
    h.scid = ConnectionID(scid);
    h.versions = r.Rest();
    if (h.versions.empty() || h.versions.size() % 4 != 0) return errVersionList;
    h.length = data.size();
    return h;
  }
  if (!VersionSupported(h.version)) return errUnknownVersion;
  if (dlen > kMaxConnectionIDLen || slen > kMaxConnectionIDLen) return errLongCID;
  if ((first & 0x40) == 0) return errFixedBit;
  h.dcid = ConnectionID(dcid);
  h.scid = ConnectionID(scid);
  // The type in version 1's numbering.
  uint8_t type = (first >> 4) & 3;
  if (h.version == kVersion2) type = uint8_t((type + 3) & 3);
  switch (type) {
    case 0: {
      h.type = PacketType::kInitial;
      uint64_t tlen = 0;
      // tlen is compared as 64 bits before the cast, so a narrower size_t cannot cut a huge value
      // down to a plausible one.
      if (!r.Varint(&tlen) || tlen > r.Left() || !r.Bytes(size_t(tlen), &h.token)) return errShortPacket;
      break;
    }
    case 1: h.type = PacketType::kZeroRTT; break;
    case 2: h.type = PacketType::kHandshake; break;
    default: {
      h.type = PacketType::kRetry;
      if (r.Left() < 16) return errShortPacket;
      h.token = r.Rest().first(r.Left() - 16);
      h.retry_tag = r.Rest().last(16);
      h.length = data.size();
      return h;
    }
  }
  uint64_t length = 0;
  if (!r.Varint(&length) || length > r.Left()) return errShortPacket;
  h.pn_offset = r.Offset();
  // length covers packet number and payload. A 13-byte header with length 0x16 = 22 ends at 35,
  // where the next coalesced packet starts; a length under 20 fails the sample test below.
  h.length = h.pn_offset + size_t(length);
  if (h.length < h.pn_offset + kSampleReach) return errNoSample;
  return h;
}

std::vector<uint32_t> NegotiatedVersions(const PacketHeader& h) {
  std::vector<uint32_t> out;
  WireReader r(h.versions);
  uint32_t v = 0;
  while (r.U32(&v)) out.push_back(v);
  return out;
}

std::array<uint8_t, 16> RetryIntegrityTag(std::span<const uint8_t> odcid, std::span<const uint8_t> retry_without_tag,
                                          uint32_t version) {
  std::array<uint8_t, 16> tag{};
  std::vector<uint8_t> aad;
  aad.reserve(1 + odcid.size() + retry_without_tag.size());
  aad.push_back(uint8_t(odcid.size()));
  aad.insert(aad.end(), odcid.begin(), odcid.end());
  aad.insert(aad.end(), retry_without_tag.begin(), retry_without_tag.end());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The cipher encrypts nothing: a null output pointer feeds aad as authenticated data only, and
  // the GCM tag is the result.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, version == kVersion2 ? kRetryKeyV2 : kRetryKey,
                         version == kVersion2 ? kRetryNonceV2 : kRetryNonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), int(aad.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
    tag.fill(0);
  }
  return tag;
}

bool RetryValid(std::span<const uint8_t> odcid, std::span<const uint8_t> retry_packet) {
  // Tag plus first byte and four version bytes: the least that keeps the reads of bytes 1 to 4
  // clear of the tag.
  if (retry_packet.size() < 16 + 5) return false;
  const uint32_t version = uint32_t(retry_packet[1]) << 24 | uint32_t(retry_packet[2]) << 16 |
                           uint32_t(retry_packet[3]) << 8 | retry_packet[4];
  auto want = RetryIntegrityTag(odcid, retry_packet.first(retry_packet.size() - 16), version);
  return CRYPTO_memcmp(want.data(), retry_packet.data() + retry_packet.size() - 16, 16) == 0;
}

void RandomIDBytes(std::span<uint8_t> out) {
  struct Pool {
    std::array<uint8_t, 512> b{};
    // Starts as used up, so a thread's first pooled request refills before taking bytes.
    size_t used = 512;
    uint64_t generation = 0;
  };
  // A pool copied into a forked child must not hand out the bytes its parent hands out too.
  thread_local Pool pool;
  if (out.size() > pool.b.size()) {
    RAND_bytes(out.data(), int(out.size()));
    return;
  }
  const uint64_t generation = common::utils::ForkGeneration();
  // A remainder that is too small is dropped rather than joined to new bytes: 20-byte IDs come 25
  // to a pool and the last 12 bytes go unused.
  if (pool.generation != generation || pool.b.size() - pool.used < out.size()) {
    RAND_bytes(pool.b.data(), int(pool.b.size()));
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out.data(), pool.b.data() + pool.used, out.size());
  // Bytes handed out are not kept.
  std::memset(pool.b.data() + pool.used, 0, out.size());
  pool.used += out.size();
}

}  // namespace engine::component::quic

#pragma once
// QUIC's wire primitives: variable-length integers, packet numbers, the long and short
// headers, Version Negotiation and Retry. Everything here reads from a datagram without
// copying it and checks each length against what the datagram still holds.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;
inline constexpr size_t kMaxConnectionIDLen = 20;
inline constexpr uint64_t kMaxVarint = (uint64_t(1) << 62) - 1;
// The smallest datagram that may carry a client's Initial.
inline constexpr size_t kMinInitialSize = 1200;

// Whether we speak the version (1 and 2).
bool VersionSupported(uint32_t version);
// A version of the reserved pattern 0x?a?a?a?a, which no server speaks: a client that starts
// with it draws a Version Negotiation.
bool ReservedVersion(uint32_t version);

// ---- variable-length integers --------------------------------------------------------------

size_t VarintLen(uint64_t v);  // 1, 2, 4 or 8; v must be at most kMaxVarint
// Writes v at p (VarintLen(v) bytes); returns the byte after it.
uint8_t* PutVarint(uint8_t* p, uint64_t v);
// Writes v in exactly n bytes (a length field filled in later).
void PutVarintN(uint8_t* p, uint64_t v, size_t n);

// A cursor over received bytes. Every read fails once the input is short; the cursor is
// left where it was then.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> d) : d_(d) {}
  bool Varint(uint64_t* v);
  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  bool Bytes(size_t n, std::span<const uint8_t>* out);
  bool Skip(size_t n);
  size_t Left() const { return d_.size() - at_; }
  size_t Offset() const { return at_; }
  bool Empty() const { return at_ == d_.size(); }
  std::span<const uint8_t> Rest() const { return d_.subspan(at_); }

 private:
  std::span<const uint8_t> d_;
  size_t at_ = 0;
};

// Appends to a growing byte vector (handshake-time encodings; the packet path writes into
// its own buffers with PutVarint).
class WireWriter {
 public:
  explicit WireWriter(std::vector<uint8_t>& out) : b_(out) {}
  void Varint(uint64_t v);
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Put(std::span<const uint8_t> d) { b_.insert(b_.end(), d.begin(), d.end()); }

 private:
  std::vector<uint8_t>& b_;
};

// ---- packet numbers --------------------------------------------------------------------------

// The number of bytes (1..4) a packet number needs so that the peer, knowing everything up to
// largest_acked (-1: nothing acknowledged yet), decodes it without doubt.
size_t PacketNumberLen(uint64_t full_pn, int64_t largest_acked);
// The full packet number from its `len`-byte truncation and the largest number received so
// far in that space (-1 when none).
uint64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated, size_t len);

// ---- headers ---------------------------------------------------------------------------------

enum class PacketType : uint8_t { kInitial, kZeroRTT, kHandshake, kRetry, kOneRTT, kVersionNegotiation };
std::string_view PacketTypeName(PacketType t);

// A connection ID of up to 20 bytes held by value.
struct ConnectionID {
  std::array<uint8_t, kMaxConnectionIDLen> bytes{};
  uint8_t len = 0;
  ConnectionID() = default;
  explicit ConnectionID(std::span<const uint8_t> b);
  std::span<const uint8_t> Span() const { return {bytes.data(), len}; }
  bool operator==(const ConnectionID& o) const;
};

// Fills `out` with random bytes for connection IDs and the other public bytes that must not
// be predictable (a Version Negotiation's or a stateless reset's random bits): from a pool
// per thread that the system's generator refills, since each call of that generator costs
// as much as some hundred bytes of its output (a server takes a dozen IDs for every
// client). A forked child refills before it takes any.
void RandomIDBytes(std::span<uint8_t> out);

// One packet of a datagram with its header protection still on: where the protected packet
// number starts and where the packet ends (the next coalesced packet begins there).
struct PacketHeader {
  PacketType type = PacketType::kOneRTT;
  uint32_t version = 0;
  ConnectionID dcid, scid;
  std::span<const uint8_t> token;            // Initial; Retry: the retry token
  std::span<const uint8_t> versions;         // Version Negotiation: 4 bytes each
  std::span<const uint8_t> retry_tag;        // Retry: the integrity tag
  size_t pn_offset = 0;                      // from the packet's start
  size_t length = 0;                         // the whole packet
};

// The two type bits of a long header (Initial, 0-RTT, Handshake, Retry), which version 2 orders
// differently from version 1.
uint8_t LongHeaderTypeBits(PacketType type, uint32_t version);

// Reads the header of the packet at the start of `data`. short_dcid_len: the length of our
// own connection IDs, which a short header does not say. A long header of a version we do not
// speak, lengths that do not fit the datagram, a fixed bit of 0, or a packet too short to take
// the header-protection sample is refused: the caller drops it (and the rest of the datagram).
Result<PacketHeader> ParseHeader(std::span<const uint8_t> data, size_t short_dcid_len);

// The versions of a Version Negotiation packet.
std::vector<uint32_t> NegotiatedVersions(const PacketHeader& h);

// ---- Retry -----------------------------------------------------------------------------------

// The Retry integrity tag over the pseudo-packet (original destination ID, then the Retry
// packet without its tag), with the version's key and nonce.
std::array<uint8_t, 16> RetryIntegrityTag(std::span<const uint8_t> odcid, std::span<const uint8_t> retry_without_tag,
                                          uint32_t version = kVersion1);
// Whether a received Retry packet (all of it, tag last) carries the right tag for the version
// its header names.
bool RetryValid(std::span<const uint8_t> odcid, std::span<const uint8_t> retry_packet);

}  // namespace engine::component::quic

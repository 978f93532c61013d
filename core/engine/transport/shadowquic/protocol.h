#pragma once
// The ShadowQUIC wire format: the request that opens every bidirectional stream a client
// opens (connect, the two kinds of UDP association, an extension request), the UDP control
// record and the two payload framings, the extension results, the Brutal rate frames, the
// QUIC version names, and the address conversions. All integers are big-endian; addresses are
// SOCKS5 addresses.
//
//   co_await WriteRequest(*stream, kCmdConnect, addr);      // 01 01 C0 00 02 01 01 BB
//   auto [addr, id] = *co_await ReadUDPControl(*control);   // a SOCKS address, then the id

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/socket/conn.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::shadowquic {

using socks5::Addr;
using socks5::AddrView;

inline constexpr uint8_t kCmdConnect = 1, kCmdAssociateDatagram = 3, kCmdAssociateStream = 4, kCmdExtension = 0xFF;

using Opcode = std::array<uint8_t, 8>;
inline constexpr Opcode kOpConnStats = {0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr Opcode kOpReserved = {0, 0, 0, 0, 0, 0, 0, 2};
// A literal both peers match: the text "dravik", then 00 01.
inline constexpr Opcode kOpBrutal = {'d', 'r', 'a', 'v', 'i', 'k', 0x00, 0x01};

inline constexpr uint8_t kResultOK = 0x00, kResultError = 0x01;
inline constexpr uint8_t kBrutalVersion = 1;
// In a Brutal reply: do not use Brutal.
inline constexpr uint8_t kBrutalFlagNoBrutal = 0x01;
inline constexpr size_t kConnStatsResultSize = 31, kBrutalRequestSize = 21, kBrutalResponseSize = 12;

extern const Error ErrInvalidAddress;         // "shadowquic: invalid address"
extern const Error ErrInvalidDatagram;        // "shadowquic: invalid datagram"
extern const Error ErrPacketTooLarge;         // "shadowquic: packet too large"
extern const Error ErrTooManyUDPContexts;     // "shadowquic: too many udp contexts"
extern const Error ErrBrutalVersion;          // "shadowquic: unsupported brutal negotiation version"
extern const Error ErrBrutalInvalid;          // "shadowquic: invalid brutal negotiation"
extern const Error ErrBrutalFailed;           // "shadowquic: brutal negotiation failed"
extern const Error ErrDialFunctionNil;        // "shadowquic: dial function is nil"

// ---- encoders: the exact bytes, for the writers and for checks -------------------------

std::vector<uint8_t> EncodeRequest(uint8_t command, AddrView addr);
void AppendUDPControl(std::vector<uint8_t>& out, AddrView addr, uint16_t id);
std::array<uint8_t, kConnStatsResultSize> EncodeConnStatsResult(uint64_t packetsLost, uint64_t packetsSent,
                                                               uint16_t mtu, double rttMilliseconds);
// 01, the status; with status 0xFF a 4-byte length and the text.
std::vector<uint8_t> EncodeErrorResult(uint8_t status, std::string_view text);
std::array<uint8_t, kBrutalRequestSize> EncodeBrutalRequest(uint64_t rate);
std::array<uint8_t, kBrutalResponseSize> EncodeBrutalResponse(uint64_t rate, uint8_t flags);

// ---- stream writers and readers ---------------------------------------------------------

// The command byte, then (commands 1, 3, 4) the address: two writes.
awaitable<Result<void>> WriteRequest(Conn& w, uint8_t command, AddrView addr);
awaitable<Result<void>> WriteUDPControl(Conn& w, AddrView addr, uint16_t id);
awaitable<Result<std::pair<Addr, uint16_t>>> ReadUDPControl(Conn& r);
// One stream-mode record: the 2-byte length, then the payload (at most 65535 bytes).
awaitable<Result<void>> WritePacketStreamPayload(Conn& w, std::span<const uint8_t> payload);
awaitable<Result<uint16_t>> ReadUint16(Conn& r);
awaitable<Result<Opcode>> ReadExtensionOpcode(Conn& r);
awaitable<Result<uint8_t>> readExtensionSubcommand(Conn& r);
awaitable<Result<void>> WriteExtensionConnStatsResult(Conn& w, uint64_t packetsLost, uint64_t packetsSent,
                                                      uint16_t mtu, double rttMilliseconds);
awaitable<Result<void>> WriteExtensionErrorResult(Conn& w, uint8_t status, std::string text);
awaitable<Result<void>> WriteBrutalNegotiationRequest(Conn& w, uint64_t rate);
awaitable<Result<void>> WriteBrutalNegotiationResponse(Conn& w, uint64_t rate, uint8_t flags);
struct BrutalFrame {
  uint64_t rate = 0;
  uint8_t flags = 0;
};
// The version checked (ErrBrutalVersion), the body length 8..64 (ErrBrutalInvalid), the body
// read whole; bytes after the rate are ignored.
awaitable<Result<BrutalFrame>> readBrutalNegotiationFrame(Conn& r);
// The server's rate, and whether it asks for BBR instead of Brutal.
awaitable<Result<std::pair<uint64_t, bool>>> ReadBrutalNegotiationResponse(Conn& r);

// ---- QUIC versions ----------------------------------------------------------------------

// "1", "v1", "rfc9000", "rfc-9000" and "2", "v2", "rfc9369", "rfc-9369", trimmed, without
// regard to case, "_" read as "-"; else "unsupported QUIC version %q (supported: v1, v2)".
Result<uint32_t> ParseQUICVersion(std::string_view text);
// In order, repeats dropped; the first bad name's error.
Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& names);

// ---- addresses --------------------------------------------------------------------------

// The metadata's destination; "shadowquic: invalid address: <text>" when it does not convert.
Result<Addr> MetadataAddr(const constant::Metadata& metadata);
// IPv4 0.0.0.0 port 0: 01 00 00 00 00 00 00.
Addr UnspecifiedAddr();
Result<Addr> AddrFromNetAddr(const NetAddr& address);
// Types 1 and 4 a UDP address, a domain a host address of network "udp".
NetAddr AddrToNetAddr(AddrView addr);

}  // namespace engine::transport::shadowquic

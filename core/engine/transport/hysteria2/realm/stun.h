#pragma once
// STUN binding (the classic request and success response): how a socket learns the public
// address and port a NAT gave it. Only what the realm needs: a request without attributes,
// and the mapped address of a success response (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace engine::transport::hysteria2::realm {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
using TxID = std::array<uint8_t, 12>;

TxID NewTxID();
// A binding request of that transaction: the 20-byte header alone.
std::array<uint8_t, kHeaderSize> BindingRequest(const TxID& id);
// A STUN message by its header: the two top bits clear, the magic cookie, a length that is a
// multiple of 4 and matches the datagram.
bool LooksLikeSTUN(std::span<const uint8_t> b);
// The transaction of a message that looks like STUN.
TxID TransactionOf(std::span<const uint8_t> b);

struct BindingResponse {
  TxID id{};
  AddrPort mapped;
};
// A binding success response with its mapped address; attributes it does not know are
// skipped, a truncated or malformed one is an error.
Result<BindingResponse> ParseBindingResponse(std::span<const uint8_t> b);

// The two halves a tiny STUN server needs (the tests' own, and the fuzz target's check): the
// transaction of a binding request, and a success response with XOR-MAPPED-ADDRESS.
std::optional<TxID> ParseBindingRequest(std::span<const uint8_t> b);
// out needs 20 + 24 bytes; the response's length.
size_t BuildBindingResponse(const TxID& id, const AddrPort& mapped, std::span<uint8_t> out);

}  // namespace engine::transport::hysteria2::realm

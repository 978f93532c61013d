#pragma once
// Version choice on the client side: the versions we offer in our order, the move after a
// Version Negotiation packet, our version_information and the check of the server's, which
// catches a forged Version Negotiation that pushed us off a version both ends have.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/quic/transport_params.h"

namespace engine::component::quic {

// The configured versions in order (version 1 alone when none are).
std::vector<uint32_t> OfferedVersions(std::span<const uint32_t> configured);
// The first version the connection starts with: the first one we speak, or a reserved one
// (0x?a?a?a?a) at the front of the list, which draws a Version Negotiation. 0: none usable.
uint32_t FirstVersion(std::span<const uint32_t> ours);
// After a Version Negotiation listing `offered`: the next of our versions (in our order) that
// we speak and the server lists; 0 when none is left. A list naming the version in use is
// not a negotiation at all: 0 too.
uint32_t VersionAfterNegotiation(std::span<const uint32_t> ours, uint32_t in_use, std::span<const uint32_t> offered);
// Our version_information: the chosen version and the versions we speak, in our order.
VersionInformation ClientVersionInformation(std::span<const uint32_t> ours, uint32_t chosen);
// The server's version_information for a connection in `in_use`: its chosen version must be
// that one; when a Version Negotiation brought us there, the server's available versions must
// not hold one we prefer (a downgrade). A server without version_information is taken as it
// is. The error is VERSION_NEGOTIATION_ERROR.
Result<void> CheckServerVersionInformation(std::span<const uint32_t> ours, uint32_t in_use, bool negotiated,
                                           const std::optional<VersionInformation>& server);

// The server's side of a compatible upgrade (RFC 9368): for a client whose first Initial is in
// `in_use` and whose version_information lists `theirs`, the first of our versions (in our
// order) that it lists and that can take over that Initial (versions 1 and 2 can of each
// other); in_use when that comes first or none does.
uint32_t CompatibleVersion(std::span<const uint32_t> ours, uint32_t in_use, std::span<const uint32_t> theirs);

}  // namespace engine::component::quic

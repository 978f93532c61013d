#pragma once
// Pieces shared by the builder, the handshake and the connection; not for callers.

#include <span>

#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::utls::internal {

// GREASE placeholders drawn, supported_versions bounded by the configuration, the
// extension order shuffled when the spec asks for it.
HelloSpec Resolve(const HelloSpec& in, const Config& cfg);
// Encodes st.spec into st.raw with st's random and session id; key shares keep the keys
// they have and get new ones for new groups. binder_prefix: transcript bytes before this
// hello (the HelloRetryRequest exchange), for the PSK binder.
Result<void> Encode(HandshakeState& st, const Config& cfg, const ClientSession* session,
                    std::span<const uint8_t> binder_prefix);

// Certificate decompression (RFC 8879).
Result<std::vector<uint8_t>> Decompress(uint16_t algorithm, std::span<const uint8_t> in, size_t want);

}  // namespace engine::component::tls::utls::internal

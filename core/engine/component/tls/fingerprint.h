#pragma once
// The bridge between the engine's TLS settings and its two TLS libraries: the standard one
// (stdtls, on libssl) and the camouflaged client (utls, the engine's own client whose
// ClientHello follows a browser profile).
//
//   auto [id, ok] = GetFingerprint("chrome");            // from client-fingerprint
//   auto ucfg = UConfig(*std_cfg);                        // std config -> camouflaged config
//   auto c = UClient(raw, ucfg, id);                       // nothing sent yet
//   BuildWebsocketHandshakeState(**c);                     // optional edits of the hello
//   co_await (*c)->Handshake(ctx);
//
// The edit functions work on a connection before its handshake, owned by the caller's task.

#include <memory>
#include <string_view>
#include <utility>

#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/utls/profiles.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls {

using utls::ClientHelloID;

// A profile for a `client-fingerprint` name and whether the name is known; the zero
// identifier for "", "none" and unknown names (the last logged as a warning).
std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name);

// The camouflaged configuration for a standard client configuration; cfg is not changed.
std::shared_ptr<utls::Config> UConfig(const stdtls::Config& cfg);
stdtls::KeyPair UCertificate(const stdtls::KeyPair& pair);

// A camouflaged connection that runs the plain client hello (no browser profile).
utls::UConnPtr Client(ConnPtr conn, std::shared_ptr<const utls::Config> cfg);
// A camouflaged connection with the hello of a profile; an error for an unknown profile.
Result<utls::UConnPtr> UClient(ConnPtr conn, std::shared_ptr<const utls::Config> cfg, const ClientHelloID& id);

// ALPN of the built hello reduced to "http/1.1" (added when the profile has no ALPN).
Result<void> BuildWebsocketHandshakeState(utls::UConn& conn);
// X25519MLKEM768 removed from the supported groups and key shares of the built hello.
Result<void> BuildRemovedX25519MLKEM768HandshakeState(utls::UConn& conn);

// One state record for a connection of either library; an empty one for anything else.
stdtls::ConnectionState GetTLSConnectionState(const Conn& conn);
stdtls::ConnectionState ConvertState(const utls::ConnectionState& s);

namespace internal {
// The initial random choice for r drawn from [0, 12): "chrome" for 0-5, "safari" 6-8,
// "ios" 9-10, "firefox" 11.
std::string_view InitialRandomName(uint32_t r);
// The seed of the "randomized" row, drawn at start.
const std::optional<std::array<uint8_t, 32>>& RandomizedSeed();
}  // namespace internal

}  // namespace engine::component::tls

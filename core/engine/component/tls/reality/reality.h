#pragma once
// The client side of REALITY: a browser-shaped TLS handshake whose session id carries a
// token sealed for the proxy server. The server proves it read the token by signing its
// Ed25519 certificate with an HMAC under the shared key; any other server (the real
// camouflage site) answers with its ordinary certificate, and the client then plays out one
// HTTP/2 request like a browser before it gives up.
//
//   RealityConfig rc{.PublicKey = key, .ShortID = sid};
//   auto c = co_await GetRealityConn(ctx, raw, "www.example.com", rc, id);

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/component/tls/utls/profiles.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};     // zero-padded at the end when configured shorter
  bool SupportX25519MLKEM768 = false;
};

// Opens REALITY over conn, presenting server_name (the camouflage site's name) with the
// hello of profile id. On success the handshake is complete. When the server turns out not
// to be the proxy, a task keeps using conn for a browser-like request and closes it, and
// "REALITY authentication failed" is returned.
awaitable<Result<utls::UConnPtr>> GetRealityConn(Context ctx, ConnPtr conn, std::string server_name,
                                                 RealityConfig cfg, utls::ClientHelloID id);

namespace reality {

inline constexpr size_t kSessionIDOffset = 39;  // type 1 + length 3 + version 2 + random 32 + length 1
inline constexpr size_t kAuthKeySize = 32;
using AuthKey = std::array<uint8_t, kAuthKeySize>;

// Writes the sealed token into the built hello (both its raw bytes and its session id) and
// returns the authentication key. now: the corrected Unix time.
Result<AuthKey> SealSessionID(utls::HandshakeState& hello, const RealityConfig& cfg, SystemTime now);

// The certificate check of one attempt.
class Verifier {
 public:
  explicit Verifier(std::string server_name) : server_name_(std::move(server_name)) {}
  void SetConn(const utls::UConnPtr& c) { conn_ = c; }
  void SetAuthKey(const AuthKey& k) { auth_key_ = k; }
  // The proxy's certificate (an Ed25519 key whose signature field is the HMAC-SHA512 of the
  // key under the authentication key) marks the server verified; anything else must chain
  // to a trusted root for the server name.
  Result<void> Check(const std::vector<utls::Cert>& chain);
  bool Verified() const { return verified_; }

 private:
  std::weak_ptr<utls::UConn> conn_;
  std::string server_name_;
  AuthKey auth_key_{};
  bool verified_ = false;
};

// How long the browser-like request keeps the connection after its response headers.
struct FallbackWait {
  int min_seconds = 5;
  int max_seconds = 14;
};
// The request a browser would make over the finished connection: an HTTP/2 GET of
// "https://<server_name>" with the profile's client name as user agent and a padding cookie.
// Closes conn in every case.
awaitable<void> Fallback(utls::UConnPtr conn, std::string server_name, utls::ClientHelloID id,
                         FallbackWait wait = {});

namespace internal {
// Roots of the chain check in place of the system's, for tests; null restores the system's.
void SetRootsForTest(std::shared_ptr<utls::CertPool> roots);
}  // namespace internal

}  // namespace reality
}  // namespace engine::component::tls

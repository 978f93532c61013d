#pragma once
// TLS settings that authenticate both ends of a MASQUE connection by pinned ECDSA keys: the
// client shows a short-lived self-signed certificate made for its own key, and instead of a
// chain check every certificate the server presents must carry the pinned public key.

#include <memory>
#include <vector>

#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::transport::masque {

namespace stdtls = component::tls::stdtls;
namespace utls = component::tls::utls;

// A self-signed certificate for the private key's public key: serial 0, valid from now for
// 24 hours, no other fields, signed by the key. "failed to generate cert: ...".
Result<std::vector<stdtls::Cert>> GenerateCert(const stdtls::PrivateKey& key);

// The check of the server's chain against the pinned key: a different ECDSA key fails with
// "x509: certificate is not valid: remote endpoint has a different public key than what we
// trust" (a CertificateInvalidError detail), a key of another algorithm with "x509: cannot
// verify signature: algorithm unimplemented"; all failures joined.
Result<void> VerifyPinnedKey(const std::vector<stdtls::Cert>& chain, const stdtls::PrivateKey& peer_public_key);

// The client certificate from GenerateCert with the key, server_name, ALPN "h3", chain
// verification off and, unless insecure, VerifyPinnedKey on every handshake.
Result<std::shared_ptr<utls::Config>> PrepareTlsConfig(const stdtls::PrivateKey& key,
                                                       const stdtls::PrivateKey& peer_public_key,
                                                       std::string server_name, bool insecure);

// Keys from the DER forms the settings carry (base64 decoded): SEC 1 EC private key, PKIX
// public key. Errors are the parser's text.
Result<stdtls::PrivateKey> ParseECPrivateKeyDER(std::span<const uint8_t> der);
Result<stdtls::PrivateKey> ParsePKIXPublicKeyDER(std::span<const uint8_t> der);
bool IsECKey(const stdtls::PrivateKey& key);

}  // namespace engine::transport::masque

/*
 * Makes the client's self-signed certificate, parses DER keys, and builds a TLS config that trusts
 * a server by its public key. PrepareTlsConfig ties these together: GenerateCert supplies the
 * client chain, and VerifyPinnedKey becomes the peer check. OpenSSL's error queue is shared by
 * everything on the thread, so the failure paths here clear it.
 */
#include "core/engine/transport/masque/tls.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace engine::transport::masque {

namespace {

// Returns the oldest queued error and discards the rest, so a later failure is not reported with a
// stale reason.
std::string OpenSSLError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

bool IsECKey(const stdtls::PrivateKey& key) { return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC; }

Result<stdtls::PrivateKey> ParseECPrivateKeyDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size()));
  // The parser moves p past what it consumed, so input with even one trailing byte is rejected.
  // The key is not adopted yet and has to be freed by hand.
  if (!k || p != der.data() + der.size()) {
    if (k) EVP_PKEY_free(k);
    ERR_clear_error();
    return NewError("x509: failed to parse EC private key");
  }
  return stdtls::PrivateKey::Adopt(k);
}

// Accepts other algorithms besides EC; a caller that needs an EC key checks with IsECKey.
Result<stdtls::PrivateKey> ParsePKIXPublicKeyDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, long(der.size()));
  if (!k || p != der.data() + der.size()) {
    if (k) EVP_PKEY_free(k);
    ERR_clear_error();
    return NewError("x509: failed to parse public key");
  }
  return stdtls::PrivateKey::Adopt(k);
}

Result<std::vector<stdtls::Cert>> GenerateCert(const stdtls::PrivateKey& key) {
  auto fail = [](std::string why) { return Errorf("failed to generate cert: %s", why); };
  if (!key) return fail("no private key");
  X509* x = X509_new();
  if (!x) return fail(OpenSSLError());
  // Adopted at once, so the early returns below release the certificate.
  stdtls::Cert cert = stdtls::Cert::Adopt(x);
  // Version 3, serial 0, an empty subject and issuer, now to now + 24 h.
  if (X509_set_version(x, X509_VERSION_3) != 1) return fail(OpenSSLError());
  if (ASN1_INTEGER_set(X509_get_serialNumber(x), 0) != 1) return fail(OpenSSLError());
  time_t now = time(nullptr);
  // Both ends are offsets from the same now, which keeps the span at exactly 24 hours.
  if (!X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(x), 0, 24 * 60 * 60, &now))
    return fail(OpenSSLError());
  if (X509_set_pubkey(x, key.get()) != 1) return fail(OpenSSLError());
  // Signing comes last because the signature covers the fields set above. It returns the
  // signature's length, so zero or less means failure.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return fail(OpenSSLError());
  return std::vector<stdtls::Cert>{cert};
}

// One bad certificate anywhere in the chain rejects it. An RSA certificate followed by one with
// another EC key yields two errors joined.
Result<void> VerifyPinnedKey(const std::vector<stdtls::Cert>& chain, const stdtls::PrivateKey& peer) {
  std::vector<Error> errs;
  // Without this entry an empty chain would skip the loop and pass.
  if (chain.empty()) errs.push_back(NewError("x509: no certificate from the server"));
  for (const auto& c : chain) {
    // A borrowed pointer that belongs to the certificate, so it is not freed.
    EVP_PKEY* k = X509_get0_pubkey(c.get());
    if (!k || EVP_PKEY_base_id(k) != EVP_PKEY_EC) {
      ERR_clear_error();
      errs.push_back(NewError("x509: cannot verify signature: algorithm unimplemented"));
      continue;
    }
    // An empty pinned key matches nothing, so it fails each EC certificate.
    if (!peer || EVP_PKEY_eq(k, peer.get()) != 1) {
      ERR_clear_error();
      errs.push_back(WithDetail("x509: certificate is not valid: remote endpoint has a different public key than what we trust",
                                stdtls::CertificateInvalidError{stdtls::CertificateInvalidError::kOther}));
    }
  }
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return errs.front();
  return Join(std::move(errs));
}

Result<std::shared_ptr<utls::Config>> PrepareTlsConfig(const stdtls::PrivateKey& key, const stdtls::PrivateKey& peer,
                                                       std::string server_name, bool insecure) {
  auto chain = GenerateCert(key);
  if (!chain) return chain.error();
  auto cfg = std::make_shared<utls::Config>();
  cfg->certificates.push_back(stdtls::KeyPair{.chain = std::move(*chain), .key = key});
  cfg->server_name = std::move(server_name);
  cfg->next_protos = {"h3"};
  // A self-signed server certificate has no chain to a known root, so the usual verification is
  // off and the callback below decides instead.
  cfg->insecure_skip_verify = true;
  if (!insecure) {
    // The lambda holds its own copy of peer, since the config outlives this call.
    cfg->verify_peer_certificate = [peer](const std::vector<stdtls::Cert>& certs) { return VerifyPinnedKey(certs, peer); };
  }
  return cfg;
}

}  // namespace engine::transport::masque

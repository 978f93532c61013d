#pragma once
// The server half's configuration in tests: a test certificate as the certificate callback
// gives it, offering the given protocols; or a self-signed certificate made for any key (RSA,
// ECDSA, Ed25519).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/component/tls/utls/server.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls::utls::testing {

// The leaf alone as the chain, with its key (the leaf must outlive the configuration).
inline std::shared_ptr<ServerConfig> ServerConfigFor(const zup::interop::dialer::TestCert& leaf,
                                                     std::vector<std::string> alpn) {
  auto c = std::make_shared<ServerConfig>();
  c->next_protos = std::move(alpn);
  c->get_certificate = [&leaf](const ParsedClientHello&) -> Result<ServerCertificate> {
    ServerCertificate sc;
    sc.chain = {leaf.Der()};
    EVP_PKEY* k = leaf.key.get();
    EVP_PKEY_up_ref(k);
    sc.key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
    return sc;
  };
  return c;
}

// A self-signed certificate for the key, named quic.test and localhost (DER).
inline std::vector<uint8_t> SelfSigned(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quic.test"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  const bool ed = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  X509_sign(x, key, ed ? nullptr : EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + std::max(len, 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// The key with its self-signed certificate as the chain, offering the given protocols.
inline std::shared_ptr<ServerConfig> ServerConfigForKey(std::shared_ptr<EVP_PKEY> key, std::vector<std::string> alpn) {
  auto c = std::make_shared<ServerConfig>();
  c->next_protos = std::move(alpn);
  c->get_certificate = [key, der = SelfSigned(key.get())](const ParsedClientHello&) -> Result<ServerCertificate> {
    ServerCertificate sc;
    sc.chain = {der};
    sc.key = key;
    return sc;
  };
  return c;
}

}  // namespace engine::component::tls::utls::testing

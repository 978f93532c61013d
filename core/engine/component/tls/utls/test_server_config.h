#pragma once
// The server half's configuration in tests: a test certificate as the certificate callback
// gives it, offering the given protocols.

#include <openssl/evp.h>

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

}  // namespace engine::component::tls::utls::testing

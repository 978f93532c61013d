#pragma once
// restls-opts: the Restls disguise's password, version hint and record script, turned into
// the client settings the Restls layer runs with.

#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/tls/stdtls/x509.h"

namespace engine::adapter::outbound {

// What the Restls layer is configured with: the five values of the proxy, the engine's root
// pool and its corrected clock. Shared read-only by every connection of the proxy.
struct RestlsConfig {
  std::string ServerName;
  std::string Password;
  std::string VersionHint;  // "tls12" or "tls13"
  std::string Script;       // record script, handed over as written
  std::string ClientFingerprint;
  std::shared_ptr<component::tls::stdtls::CertPool> RootCAs;
  component::tls::stdtls::Clock Time;
};

struct RestlsOptions {
  std::string Password;
  std::string VersionHint;
  std::string RestlsScript;

  // Nothing when password, version hint and script are all empty.
  Result<std::optional<std::shared_ptr<const RestlsConfig>>> Parse(const std::string& serverName,
                                                                    const std::string& clientFingerprint) const;
};

// The Restls protocol versions a server may be told to expect.
Result<void> CheckRestlsVersionHint(std::string_view hint);

}  // namespace engine::adapter::outbound

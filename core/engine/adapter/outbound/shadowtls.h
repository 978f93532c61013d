#pragma once
// shadow-tls-opts and jls-opts, and the rule that at most one TLS disguise is configured.

#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::adapter::outbound {

struct ShadowTLSConfig {
  std::string Password;
  int Version = 2;
};

struct ShadowTLSOptions {
  std::string Password;
  int Version = 0;
  Result<std::optional<ShadowTLSConfig>> Parse() const;
};

struct JLSUser {
  std::string UserName, Password;
};

struct JLSOptions {
  std::string UserName;
  std::string Password;
  Result<std::optional<JLSUser>> Parse() const;
};

// The names of the configured disguises in their fixed order ("ShadowTLS", "Restls", "JLS",
// "REALITY", "TLSMirror"); more than one is refused.
Result<void> CheckSecurityModes(bool shadowTLS, bool restls, bool jls, bool reality, bool tlsMirror);

}  // namespace engine::adapter::outbound

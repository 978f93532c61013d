#pragma once
// The settings the HTTP, SOCKS and mixed listeners are built from.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/component/auth/auth.h"
#include "core/engine/listener/config/server.h"

namespace engine::listener::config {

struct AuthServer {
  bool Enable = false;  // set by the legacy constructors; the listeners do not consult it
  std::string Listen;
  std::shared_ptr<component::auth::AuthStore> AuthStore;
  std::string Certificate;  // PEM text or file path
  std::string PrivateKey;
  // "request", "require-any", "verify-if-given", "require-and-verify"; anything else: none.
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityServer RealityConfig;
};

}  // namespace engine::listener::config

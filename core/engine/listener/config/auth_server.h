#pragma once
// The settings the HTTP, SOCKS and mixed listeners are built from.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/component/auth/auth.h"

namespace engine::listener::config {

// The rate limit of one direction of connections REALITY passes on to its destination.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

// REALITY server settings; REALITY is in force when PrivateKey is not empty.
struct RealityServer {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDiff = 0;  // microseconds; 0: no check
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};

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

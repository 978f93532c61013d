#pragma once
// reality-opts: the server's X25519 key and the short id the REALITY client sends.

#include <array>
#include <optional>

#include "core/engine/common/errors/errors.h"

namespace engine::adapter::outbound {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;

  Result<std::optional<RealityConfig>> Parse() const;
};

}  // namespace engine::adapter::outbound

#pragma once
// restls-opts: the Restls disguise's password, version hint and record script, turned into
// the client settings the Restls layer runs with.

#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/transport/restls/restls.h"

namespace engine::adapter::outbound {

// What the Restls layer is configured with: the Restls package's client configuration.
using RestlsConfig = transport::restls::Config;
using transport::restls::CheckRestlsVersionHint;

struct RestlsOptions {
  std::string Password;
  std::string VersionHint;
  std::string RestlsScript;

  // Nothing when password, version hint and script are all empty.
  Result<std::optional<std::shared_ptr<const RestlsConfig>>> Parse(const std::string& serverName,
                                                                    const std::string& clientFingerprint) const;
};

}  // namespace engine::adapter::outbound

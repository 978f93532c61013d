/*
 * Combines the Restls option texts with the caller's server name and fingerprint into a shared
 * read-only configuration.
 */
#include "core/engine/adapter/outbound/restls.h"

namespace engine::adapter::outbound {

Result<std::optional<std::shared_ptr<const RestlsConfig>>> RestlsOptions::Parse(
    const std::string& serverName, const std::string& clientFingerprint) const {
  using Out = std::optional<std::shared_ptr<const RestlsConfig>>;
  // One filled field is enough to go on, so an incomplete block reaches validation instead of
  // being silently off.
  if (Password.empty() && VersionHint.empty() && RestlsScript.empty()) return Out();
  auto cfg = transport::restls::NewRestlsConfig(serverName, Password, VersionHint, RestlsScript, clientFingerprint);
  if (!cfg) return cfg.error();
  return Out(std::shared_ptr<const RestlsConfig>(std::move(*cfg)));
}

}  // namespace engine::adapter::outbound

#include "core/engine/adapter/outbound/restls.h"

#include "core/engine/component/ca/ca.h"

namespace engine::adapter::outbound {

Result<void> CheckRestlsVersionHint(std::string_view hint) {
  if (hint == "tls12" || hint == "tls13") return Ok();
  return Errorf("restls: unknown version hint %q, want tls12 or tls13", std::string(hint));
}

Result<std::optional<std::shared_ptr<const RestlsConfig>>> RestlsOptions::Parse(
    const std::string& serverName, const std::string& clientFingerprint) const {
  using Out = std::optional<std::shared_ptr<const RestlsConfig>>;
  if (Password.empty() && VersionHint.empty() && RestlsScript.empty()) return Out();
  if (auto r = CheckRestlsVersionHint(VersionHint); !r) return r.error();
  auto cfg = std::make_shared<RestlsConfig>();
  cfg->ServerName = serverName;
  cfg->Password = Password;
  cfg->VersionHint = VersionHint;
  cfg->Script = RestlsScript;
  cfg->ClientFingerprint = clientFingerprint;
  cfg->RootCAs = component::ca::GetCertPool();
  cfg->Time = [] { return component::ca::Now(); };
  return Out(std::shared_ptr<const RestlsConfig>(std::move(cfg)));
}

}  // namespace engine::adapter::outbound

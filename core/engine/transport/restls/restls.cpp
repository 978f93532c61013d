/*
 * Builds client configurations for Restls and passes dials on to whichever engine is installed. A
 * configuration comes from NewRestlsConfig, may then get one of two certificate checks through
 * VerifyConnection, and is handed to NewRestls for each dial. The engine is process-wide state
 * behind a mutex, and a dial without one fails.
 */
#include "core/engine/transport/restls/restls.h"

#include <mutex>

#include "core/engine/component/ca/ca.h"
#include "core/engine/ntp/ntp.h"

namespace engine::transport::restls {

namespace ca = component::ca;

namespace {
std::mutex g_engine_mu;
std::shared_ptr<RestlsEngine>& EngineLocked() {
  static std::shared_ptr<RestlsEngine> e;
  return e;
}
}  // namespace

void SetEngine(std::shared_ptr<RestlsEngine> e) {
  std::lock_guard lk(g_engine_mu);
  EngineLocked() = std::move(e);
}

std::shared_ptr<RestlsEngine> GetEngine() {
  // The lock covers the copy of the pointer; the caller's share keeps the engine alive even if
  // SetEngine replaces it during a handshake.
  std::lock_guard lk(g_engine_mu);
  return EngineLocked();
}

Result<void> CheckRestlsVersionHint(std::string_view hint) {
  if (hint == "tls12" || hint == "tls13") return Ok();
  return Errorf("restls: unknown version hint %q, want tls12 or tls13", std::string(hint));
}

Result<std::shared_ptr<Config>> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                                                std::string script, std::string clientFingerprint) {
  if (auto r = CheckRestlsVersionHint(versionHint); !r) return r.error();
  auto c = std::make_shared<Config>();
  c->ServerName = std::move(serverName);
  c->Password = std::move(password);
  c->VersionHint = std::move(versionHint);
  c->Script = std::move(script);
  c->ClientFingerprint = std::move(clientFingerprint);
  c->RootCAs = ca::GetCertPool();
  c->Time = [] { return ntp::Now(); };
  return c;
}

Result<void> SetFingerprint(Config& cfg, std::string fingerprint, std::string name) {
  // The verifier is built before cfg is touched, so a malformed fingerprint leaves the
  // configuration unchanged.
  auto v = ca::NewFingerprintVerifier(fingerprint, [] { return ntp::Now(); });
  if (!v) return v.error();
  cfg.InsecureSkipVerify = true;
  cfg.VerifyConnection = [verify = *v, name](const std::vector<stdtls::Cert>& chain,
                                             const std::string& serverName) -> Result<void> {
    return verify(chain, name.empty() ? serverName : name);
  };
  return Ok();
}

void SetNameCertVerify(Config& cfg, std::string name) {
  cfg.InsecureSkipVerify = true;
  // The roots and clock are handed over here, so a caller with its own RootCAs sets them before
  // this call.
  auto verify = ca::NewNameCertVerifier(cfg.RootCAs, std::move(name), cfg.Time);
  cfg.VerifyConnection = [verify](const std::vector<stdtls::Cert>& chain, const std::string&) -> Result<void> {
    if (chain.empty()) return NewError("tls: no peer certificates");
    return verify(chain);
  };
}

awaitable<Result<ConnPtr>> NewRestls(Context ctx, ConnPtr conn, ConfigPtr cfg) {
  ClientHelloID identity = kDefaultIdentity;
  std::shared_ptr<const Config> use = cfg;
  // Both levels are tested: the holder may be null, or present with an empty optional. Either way
  // the default identity stays and cfg goes on uncloned.
  if (cfg && cfg->HelloID && *cfg->HelloID) {
    identity = **cfg->HelloID;
    // The handshake works on its own copy; the caller's record is shared by every dial.
    use = cfg->Clone();
  }
  auto engine = GetEngine();
  if (!engine) co_return NewError(std::string(kUnavailable));
  auto c = co_await engine->Client(std::move(ctx), conn, std::move(use), std::move(identity));
  if (!c) co_return c.error();
  // The dialled conn is kept beside the library's connection so that Upstream can return it.
  co_return ConnPtr(std::make_shared<Restls>(*c, conn));
}

}  // namespace engine::transport::restls

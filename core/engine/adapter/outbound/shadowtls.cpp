/*
 * Turns the ShadowTLS and JLS option blocks into configurations and refuses more than one TLS
 * disguise. Both Parse methods have three outcomes: an empty optional for an unset block, an
 * error, or a filled value, so a caller must check the Result before the optional.
 */
#include "core/engine/adapter/outbound/shadowtls.h"

#include "core/engine/transport/shadowtls/shadowtls.h"

namespace engine::adapter::outbound {

Result<std::optional<ShadowTLSConfig>> ShadowTLSOptions::Parse() const {
  if (Password.empty() && Version == 0) return std::optional<ShadowTLSConfig>();
  // Setting either field alone is enough to get here, and NewConfig then decides whether the pair
  // is valid.
  auto c = transport::shadowtls::NewConfig(Password, Version);
  if (!c) return c.error();
  return std::optional<ShadowTLSConfig>(ShadowTLSConfig{c->Password, c->Version});
}

Result<std::optional<JLSUser>> JLSOptions::Parse() const {
  if (UserName.empty() && Password.empty()) return std::optional<JLSUser>();
  if (UserName.empty()) return NewError("jls: username is required");
  if (Password.empty()) return NewError("jls: password is required");
  return std::optional<JLSUser>(JLSUser{UserName, Password});
}

Result<void> CheckSecurityModes(bool shadowTLS, bool restls, bool jls, bool reality, bool tlsMirror) {
  std::vector<std::string> on;
  if (shadowTLS) on.push_back("ShadowTLS");
  if (restls) on.push_back("Restls");
  if (jls) on.push_back("JLS");
  if (reality) on.push_back("REALITY");
  if (tlsMirror) on.push_back("TLSMirror");
  // ShadowTLS with JLS, for example, ends in "mutually exclusive: ShadowTLS, JLS".
  if (on.size() <= 1) return Ok();
  std::string list;
  for (const auto& n : on) list += (list.empty() ? "" : ", ") + n;
  return NewError("security modes are mutually exclusive: " + list);
}

}  // namespace engine::adapter::outbound

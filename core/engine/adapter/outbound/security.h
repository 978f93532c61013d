#pragma once
// The security blocks the TLS-based adapters share (ech-opts, shadow-tls-opts, restls-opts,
// jls-opts, reality-opts) parsed into the settings the TLS layer takes, and the gRPC carrier's
// pool as these adapters build it.

#include <memory>
#include <string>

#include "core/engine/adapter/outbound/carrier.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/adapter/outbound/reality.h"
#include "core/engine/adapter/outbound/restls.h"
#include "core/engine/adapter/outbound/shadowtls.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/transport/gun/transport.h"
#include "core/engine/transport/vmess/tls.h"

namespace engine::adapter::outbound {

// The Restls layer's record in the TLS settings: the dispatch fills the per-call fields of a
// clone, and the Restls package reads its configuration back from it.
struct RestlsLayerSettings final : transport::vmess::RestlsSettings {
  std::shared_ptr<const RestlsConfig> config;
  std::shared_ptr<transport::vmess::RestlsSettings> Clone() const override {
    return std::make_shared<RestlsLayerSettings>(*this);
  }
};

// Each null when its block is not configured.
struct SecuritySettings {
  component::ech::ConfigPtr ech;
  std::shared_ptr<const transport::vmess::ShadowTLSSettings> shadowTLS;
  std::shared_ptr<const transport::vmess::RestlsSettings> restls;
  std::shared_ptr<const transport::vmess::JLSSettings> jls;
  std::shared_ptr<const component::tls::RealityConfig> reality;
};

// Parses the blocks in the order ECH, ShadowTLS, Restls (for serverName and the browser
// profile), JLS, REALITY; the first error is returned unchanged. ECH without a fixed list
// looks its list up through the proxy-server resolver. The mutual-exclusion rule is the
// caller's, since the modes it counts differ by adapter.
Result<SecuritySettings> ParseSecurity(const ECHOptions& ech, const ShadowTLSOptions& shadowTLS,
                                       const RestlsOptions& restls, const JLSOptions& jls,
                                       const RealityOptions& reality, const std::string& serverName,
                                       const std::string& clientFingerprint);

// The gRPC pool of an adapter: each transport dials "tcp" to addr through dialer (a failure
// reads "<addr> connect error: <cause>") and runs tls and cfg; the limits of grpc-opts, one
// connection when all are 0.
std::shared_ptr<transport::gun::Client> NewGunClient(constant::DialerPtr dialer, std::string addr,
                                                     std::shared_ptr<const transport::vmess::TLSConfig> tls,
                                                     transport::gun::Config cfg, const GrpcOptions& limits);

}  // namespace engine::adapter::outbound

#pragma once
// The "anytls" outbound: every proxied TCP connection is one stream of a pooled AnyTLS session
// over a TLS-family connection (TLS, a browser hello, or a disguise); UDP rides on such a
// stream as UDP-over-TCP version 2 in its non-connected mode.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/adapter/outbound/reality.h"
#include "core/engine/adapter/outbound/restls.h"
#include "core/engine/adapter/outbound/shadowtls.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/anytls/client.h"
#include "core/engine/transport/vmess/tls.h"

namespace engine::adapter::outbound {

struct AnyTLSOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;  // none by default
  std::string SNI;
  ECHOptions ECHOpts;
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  JLSOptions JLSOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string ClientMetadata;
  int IdleSessionCheckInterval = 0;  // seconds
  int IdleSessionTimeout = 0;        // seconds
  int MinIdleSession = 0;
  bool DisableReuse = false;
  // Not offered by this kind; always empty (the shared security parser reads it).
  RealityOptions RealityOpts;
};

const common::structure::Table<AnyTLSOption>& StructureFields(const AnyTLSOption*);

class AnyTLS final : public BaseAdapter {
 public:
  AnyTLS(Base base, AnyTLSOption option, std::shared_ptr<transport::anytls::Client> client,
         transport::vmess::TLSConfig tls);
  ~AnyTLS() override;

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const AnyTLSOption& Option() const { return option_; }
  const transport::vmess::TLSConfig& TLS() const { return tls_; }
  const std::shared_ptr<transport::anytls::Client>& Client() const { return client_; }

 private:
  AnyTLSOption option_;
  std::shared_ptr<transport::anytls::Client> client_;
  transport::vmess::TLSConfig tls_;
};

// Test hook: the clock of the sessions' idle clean-up (empty: the steady clock).
Result<std::shared_ptr<AnyTLS>> NewAnyTLSWithClock(AnyTLSOption option, transport::anytls::Clock now);
inline Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option) {
  return NewAnyTLSWithClock(std::move(option), {});
}

}  // namespace engine::adapter::outbound

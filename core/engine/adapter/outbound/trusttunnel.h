#pragma once
// The "trusttunnel" outbound: every proxied TCP connection is one CONNECT stream on a pooled
// HTTP/2 connection over the TLS layer, and UDP rides the client's "_udp2" multiplex stream.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/trusttunnel/client.h"
#include "core/engine/transport/vmess/tls.h"

namespace engine::adapter::outbound {

struct TrustTunnelOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string UserName;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};

const common::structure::Table<TrustTunnelOption>& StructureFields(const TrustTunnelOption*);

class TrustTunnel final : public BaseAdapter {
 public:
  TrustTunnel(Base base, TrustTunnelOption option, transport::trusttunnel::PoolClientPtr client,
              std::shared_ptr<transport::vmess::TLSConfig> tls);
  ~TrustTunnel() override;

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const TrustTunnelOption& Option() const { return option_; }
  // The TLS settings the pool's clients share (the ALPN default written in).
  const transport::vmess::TLSConfig& TLS() const { return *tls_; }
  const transport::trusttunnel::PoolClientPtr& Client() const { return client_; }

 private:
  TrustTunnelOption option_;
  transport::trusttunnel::PoolClientPtr client_;
  std::shared_ptr<transport::vmess::TLSConfig> tls_;
};

// Fails with the pool's error: "require alpn h2" / "require alpn h3" for an ALPN list
// without the protocol.
Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option);

}  // namespace engine::adapter::outbound

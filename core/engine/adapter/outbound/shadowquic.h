#pragma once
// The "shadowquic" outbound: TCP streams and UDP datagrams to a ShadowQUIC server, over one
// lazily dialled QUIC connection whose TLS 1.3 handshake carries the JLS proof of the user
// name and password. With zero-rtt the adapter keeps one TLS session and dials with early
// data.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/shadowquic/client.h"

namespace engine::adapter::outbound {

struct ShadowQuicOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string SNI;
  std::optional<std::vector<std::string>> ALPN;
  std::vector<std::string> QUICVersions;
  bool UDPOverStream = false;
  bool ZeroRTT = false;
  int KeepAliveInterval = 0;
  std::string CongestionController;
  std::string Up;
  std::string Down;
  int CWND = 0;
  std::string BBRProfile;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  int MaxOpenStreams = 0;
};
const common::structure::Table<ShadowQuicOption>& StructureFields(const ShadowQuicOption*);

class ShadowQuic final : public BaseAdapter {
 public:
  ShadowQuic(Base base, ShadowQuicOption option, std::shared_ptr<const component::tls::utls::Config> tls,
             component::quic::Config quic);

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<void> Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  // One QUIC connection to the server (the client installs the controller).
  awaitable<Result<component::quic::ConnectionPtr>> dial(Context ctx);

  const ShadowQuicOption& Option() const { return option_; }
  const component::quic::Config& QuicConfig() const { return quicConfig_; }
  const std::shared_ptr<const component::tls::utls::Config>& TLSConfig() const { return tlsConfig_; }
  const transport::shadowquic::ClientOption& ClientSettings() const { return clientOption_; }
  const transport::shadowquic::ClientPtr& Client() const { return client_; }

 private:
  friend Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option);
  ShadowQuicOption option_;
  std::shared_ptr<const component::tls::utls::Config> tlsConfig_;
  component::quic::Config quicConfig_;
  transport::shadowquic::ClientOption clientOption_;
  transport::shadowquic::ClientPtr client_;
};

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option);

}  // namespace engine::adapter::outbound

#pragma once
// The "tuic" outbound: TCP streams and UDP datagrams to a TUIC server over QUIC, version 4
// (a token) or version 5 (a UUID and a password), through a pool of TUIC sessions that dials
// QUIC connections through the adapter's dialer. UDP may instead ride a stream with the
// UDP-over-TCP protocol.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/tuic/tuic.h"

namespace engine::adapter::outbound {

struct TuicOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::optional<std::vector<std::string>> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  std::string BBRProfile;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
};
const common::structure::Table<TuicOption>& StructureFields(const TuicOption*);

class Tuic final : public BaseAdapter {
 public:
  Tuic(Base base, TuicOption option, std::shared_ptr<const component::tls::utls::Config> tls,
       component::quic::Config quic, component::ech::ConfigPtr ech);

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  // Opens one QUIC connection to the server with the controller installed.
  awaitable<Result<component::quic::ConnectionPtr>> dial(Context ctx);

  const TuicOption& Option() const { return option_; }
  const component::quic::Config& QuicConfig() const { return quicConfig_; }
  const std::shared_ptr<const component::tls::utls::Config>& TLSConfig() const { return tlsConfig_; }
  const std::shared_ptr<transport::tuic::PoolClient>& Client() const { return client_; }
  // The settings the pool got (exactly one is set).
  std::shared_ptr<const transport::tuic::v4::ClientOption> V4Option() const { return v4_; }
  std::shared_ptr<const transport::tuic::v5::ClientOption> V5Option() const { return v5_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);
  TuicOption option_;
  std::shared_ptr<const component::tls::utls::Config> tlsConfig_;
  component::quic::Config quicConfig_;
  component::ech::ConfigPtr echConfig_;
  std::shared_ptr<const transport::tuic::v4::ClientOption> v4_;
  std::shared_ptr<const transport::tuic::v5::ClientOption> v5_;
  std::shared_ptr<transport::tuic::PoolClient> client_;
};

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);

}  // namespace engine::adapter::outbound

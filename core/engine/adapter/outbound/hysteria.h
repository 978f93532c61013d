#pragma once
// The "hysteria" outbound (protocol version 3): every TCP connection is a stream and every
// UDP flow a session of one shared QUIC connection, reached over plain UDP, XPlus, port
// hopping or the video-call header; the rate exchange sets the Brutal sender.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/hysteria/core/client.h"

namespace engine::adapter::outbound {

struct HysteriaOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::optional<std::vector<std::string>> ALPN;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;

  // Upload and download in bytes per second from the up and down texts:
  // "invaild upload speed: %s", "invaild download speed: %s".
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

const common::structure::Table<HysteriaOption>& StructureFields(const HysteriaOption*);

// The rate factory of the connection: the Hysteria Brutal sender at the granted rate.
std::unique_ptr<component::quic::CongestionControl> NewHysteriaCongestion(uint64_t bps);

class Hysteria final : public BaseAdapter {
 public:
  Hysteria(Base base, HysteriaOption option, std::shared_ptr<transport::hysteria::core::Client> client,
           std::shared_ptr<component::tls::utls::Config> tlsConfig, component::ech::ConfigPtr echConfig);
  ~Hysteria() override;

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<void> Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const HysteriaOption& Option() const { return option_; }
  const transport::hysteria::core::Client& TransportClient() const { return *client_; }
  const component::tls::utls::Config& TLSConfig() const { return *tlsConfig_; }
  // The packet dialer the client gets for one call (ctx: that call's).
  transport::hysteria::utils::PacketDialerPtr PacketDialer(Context ctx) const;

 private:
  HysteriaOption option_;
  std::shared_ptr<transport::hysteria::core::Client> client_;
  std::shared_ptr<component::tls::utls::Config> tlsConfig_;
  component::ech::ConfigPtr echConfig_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);

}  // namespace engine::adapter::outbound

#pragma once
// The ShadowQUIC server inbound: one UDP socket and one ShadowQUIC server per listen address.
// Clients prove a configured user inside the TLS 1.3 hello (JLS); a peer that does not is
// handed to the JLS upstream through the engine's tunnel, so the server looks like that site
// to anyone else. Streams and datagrams of proven clients go to the tunnel through the shared
// inbound handler.
//
//   auto l = shadowquic::New(lc, record, tunnel, additions);
//   shadowquic::Install();   // the "shadowquic" listener kind

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/transport/shadowquic/server.h"

namespace engine::listener::shadowquic {

using constant::TunnelPtr;

struct ShadowQuicUser {
  std::string Username;
  std::string Password;
};
struct ShadowQuicJLSUpstream {
  std::string Addr;
  std::string SNI;
  std::string Proxy;
  uint64_t RateLimit = 0;  // bits per second of the forwarded traffic
};

// The server record.
struct ShadowQuicServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<ShadowQuicUser>> Users;
  ShadowQuicJLSUpstream JLSUpstream;
  std::vector<std::string> ALPN;
  std::vector<std::string> QUICVersions;
  bool ZeroRTT = false;
  std::string CongestionController;
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  int MaxIdleTime = 0;
  int MaxDatagramFrameSize = 0;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int CWND = 0;
  std::string BBRProfile;
  config::MuxOption MuxOption;
  std::string String() const;
};
const common::structure::Table<ShadowQuicUser>& StructureFields(const ShadowQuicUser*);
const common::structure::Table<ShadowQuicJLSUpstream>& StructureFields(const ShadowQuicJLSUpstream*);
const common::structure::Table<ShadowQuicServer>& StructureFields(const ShadowQuicServer*);

// The upstream's server name: the host of "host:port" (or the whole text without a port),
// empty for an IP literal.
std::string defaultJLSServerName(std::string_view addr);

class Listener final : public config::MultiAddrListener {
 public:
  explicit Listener(ShadowQuicServer config) : config_(std::move(config)) {}
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  Result<void> Close() override;
  std::string Config() const override { return config_.String(); }
  const ShadowQuicServer& Settings() const { return config_; }
  const transport::shadowquic::ServerOption& Option() const { return option_; }
  const std::vector<transport::shadowquic::ServerPtr>& Servers() const { return servers_; }

 private:
  friend Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig&, ShadowQuicServer, TunnelPtr,
                                              inbound::Additions);
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  ShadowQuicServer config_;
  std::vector<PacketConnPtr> udpListeners_;
  std::vector<transport::shadowquic::ServerPtr> servers_;
  transport::shadowquic::ServerOption option_;
};

Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, ShadowQuicServer config, TunnelPtr tunnel,
                                     inbound::Additions additions = {});

// ---- the "shadowquic" kind of the listeners section ----

struct ShadowQuicOption final : kinds::OptionConfig {
  kinds::BaseOption BaseOpt;
  std::optional<std::vector<ShadowQuicUser>> Users;
  ShadowQuicJLSUpstream JLSUpstream;
  std::vector<std::string> ALPN;
  std::vector<std::string> QUICVersions;
  bool ZeroRTT = false;
  std::string CongestionController;
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  int MaxIdleTime = 0;
  int MaxDatagramFrameSize = 0;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int CWND = 0;
  std::string BBRProfile;
  kinds::MuxOption MuxOption;
  std::string_view Kind() const override { return "shadowquic"; }
  std::string JSONText() const override;
  const kinds::BaseOption& Base() const override { return BaseOpt; }
};
const common::structure::Table<ShadowQuicOption>& StructureFields(const ShadowQuicOption*);

ShadowQuicServer BuildShadowQuicServer(const ShadowQuicOption& option, const kinds::Base& base);
// "ShadowQuic[%s] proxy listening at: %s" once Listen started the server.
Result<kinds::InboundListenerPtr> NewShadowQuic(std::shared_ptr<ShadowQuicOption> option);

// Installs the "shadowquic" listener kind.
void Install();

}  // namespace engine::listener::shadowquic

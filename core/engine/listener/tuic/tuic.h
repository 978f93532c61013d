#pragma once
// The TUIC server inbound: one UDP socket and one TUIC server per listen address, serving
// version 4 clients (tokens) and version 5 clients (UUID and password) at once, handing every
// stream and datagram to the tunnel through the shared inbound handler.
//
//   auto l = tuic::New(lc, record, tunnel, additions);   // every address serving
//   tuic::Install();   // the top-level TUIC server's constructor and the "tuic" listener kind

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/transport/tuic/tuic.h"

namespace engine::listener::tuic {

using constant::TunnelPtr;

class Listener final : public config::MultiAddrListener {
 public:
  explicit Listener(config::TuicServer config) : config_(std::move(config)) {}
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  // Every QUIC listener first, then every socket; the last socket's failure is the result.
  Result<void> Close() override;
  std::string Config() const override { return config_.String(); }

  // The record as served: defaults filled in, the relay size derived.
  const config::TuicServer& Settings() const { return config_; }
  const transport::tuic::ServerOption& Option() const { return option_; }
  const std::vector<transport::tuic::ServerPtr>& Servers() const { return servers_; }

 private:
  friend Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig&, config::TuicServer, TunnelPtr,
                                              inbound::Additions);
  std::atomic<bool> closed_{false};
  config::TuicServer config_;
  std::vector<PacketConnPtr> udpListeners_;
  std::vector<transport::tuic::ServerPtr> servers_;
  transport::tuic::ServerOption option_;
};

Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, config::TuicServer config, TunnelPtr tunnel,
                                     inbound::Additions additions = {});

// ---- the "tuic" kind of the listeners section ----

// The entry's keys after the common ones. The factory presets congestion-controller "bbr",
// max-idle-time 15000, authentication-timeout 1000, alpn [h3] and max-udp-relay-packet-size
// 1500; certificate and private-key must be written (empty texts: a generated pair).
struct TuicOption final : kinds::OptionConfig {
  kinds::BaseOption BaseOpt;
  std::optional<std::vector<std::string>> Token;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;
  std::string BBRProfile;
  kinds::MuxOption MuxOption;
  std::string_view Kind() const override { return "tuic"; }
  std::string JSONText() const override;
  const kinds::BaseOption& Base() const override { return BaseOpt; }
};
const common::structure::Table<TuicOption>& StructureFields(const TuicOption*);

// The server record of an entry: Enable set, Listen the base's addresses joined with ",",
// every key copied; MaxDatagramFrameSize stays 0.
config::TuicServer BuildTuicServer(const TuicOption& option, const kinds::Base& base);
// The listener of an entry: nothing open until Listen starts the server with the entry's
// listen configuration and additions ("Tuic[%s] proxy listening at: %s").
Result<kinds::InboundListenerPtr> NewTuic(std::shared_ptr<TuicOption> option);

// Installs the constructor of the top-level TUIC server (kinds::SetTuicConstructor) and the
// "tuic" listener kind.
void Install();

}  // namespace engine::listener::tuic

#pragma once
// The TrustTunnel server inbound: one TrustTunnel Service per listen address, serving
// HTTP/1.1 and HTTP/2 CONNECT over TLS on TCP, its users authorised by Basic credentials;
// every stream and UDP multiplex goes to the tunnel through the shared inbound handler.
//
//   auto l = trusttunnel::New(lc, record, tunnel, additions);   // every address serving
//   trusttunnel::Install();                                      // the "trusttunnel" kind

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/transport/trusttunnel/service.h"

namespace engine::listener::trusttunnel {

using constant::TunnelPtr;

inline constexpr std::string_view kNoCertificate = "disallow using TrustTunnel without certificates config";
// A network list that names neither would serve nothing while New reported success.
inline constexpr std::string_view kNoNetwork = "trusttunnel: network enables neither tcp nor udp";

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;                        // addresses separated by ","
  std::map<std::string, std::string> Users;  // user name -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;  // empty: ["tcp"]
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  std::string String() const;
};
const common::structure::Table<TrustTunnelServer>& StructureFields(const TrustTunnelServer*);

class Listener final : public config::MultiAddrListener {
 public:
  explicit Listener(TrustTunnelServer config) : config_(std::move(config)) {}
  ~Listener() override;
  // The TCP listeners, then the UDP sockets.
  std::vector<std::string> AddrList() const override;
  // The services, then every listener and socket; the last failure is the result.
  Result<void> Close() override;
  std::string Config() const override { return config_.String(); }

  const TrustTunnelServer& Settings() const { return config_; }
  const std::vector<transport::trusttunnel::ServicePtr>& Services() const { return services_; }
  size_t OpenSockets() const { return listeners_.size() + udpListeners_.size(); }

 private:
  friend Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig&, TrustTunnelServer, TunnelPtr,
                                               inbound::Additions);
  std::atomic<bool> closed_{false};
  TrustTunnelServer config_;
  std::vector<common::net::ListenerPtr> listeners_;
  // Opened but not yet owned by a started service (which closes its own).
  std::vector<common::net::ListenerPtr> loose_;
  std::vector<PacketConnPtr> udpListeners_;
  std::shared_ptr<component::tls::stdtls::Config> tlsConfig_;
  std::vector<transport::trusttunnel::ServicePtr> services_;
};

Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, TrustTunnelServer config, TunnelPtr tunnel,
                                      inbound::Additions additions = {});

// ---- the "trusttunnel" kind of the listeners section ----

struct TrustTunnelOption final : kinds::OptionConfig {
  kinds::BaseOption BaseOpt;
  std::optional<kinds::AuthUsers> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<std::vector<std::string>> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  std::string_view Kind() const override { return "trusttunnel"; }
  std::string JSONText() const override;
  const kinds::BaseOption& Base() const override { return BaseOpt; }
};
const common::structure::Table<TrustTunnelOption>& StructureFields(const TrustTunnelOption*);

// Enable set, Listen the base's addresses joined with ",", the users as a map (a later entry
// with the same name replaces an earlier one), every other key copied.
TrustTunnelServer BuildTrustTunnelServer(const TrustTunnelOption& option, const kinds::Base& base);
// Nothing open until Listen ("TrustTunnel[%s] proxy listening at: %s").
Result<kinds::InboundListenerPtr> NewTrustTunnel(std::shared_ptr<TrustTunnelOption> option);

// Installs the "trusttunnel" listener kind.
void Install();

}  // namespace engine::listener::trusttunnel

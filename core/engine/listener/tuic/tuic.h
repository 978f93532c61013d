#pragma once
// The TUIC server inbound: one UDP socket and one TUIC server per listen address, serving
// version 4 clients (tokens) and version 5 clients (UUID and password) at once, handing every
// stream and datagram to the tunnel through the shared inbound handler.
//
//   auto l = tuic::New(lc, record, tunnel, additions);   // every address serving
//   tuic::Install();   // the top-level TUIC server's constructor

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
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

// Installs the constructor of the TUIC server (kinds::SetTuicConstructor).
void Install();

}  // namespace engine::listener::tuic

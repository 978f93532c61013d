#pragma once
// The VMess server: on every connection that passed the frame's security layer and carrier,
// the VMess service authenticates one request (AEAD, or legacy with alter ids) and gives a
// stream for the tunnel, a UDP flow or a Mux.Cool session, each under the user's name.
//
//   auto s = vmess::New(lc, tunnel, additions, record);   // every address serving
//   vmess::Install();   // the "vmess" listener kind and the top-level `vmess-config` server

#include <memory>
#include <string>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/transport/vmessproto/server.h"

namespace engine::listener::vmess {

using constant::TunnelPtr;

class Listener final : public frame::Server {
 public:
  Listener(TunnelPtr tunnel, inbound::Additions additions, config::VmessServer config);
  ~Listener() override;

  // Serves one request; a refused one is closed with nothing written and no log line.
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions) override;
  // Closes the listeners, then the VMess service.
  Result<void> Close() override;

  const config::VmessServer& Settings() const { return config_; }
  const transport::vmessproto::ServerPtr& service() const { return service_; }

 private:
  friend Result<std::shared_ptr<Listener>> Prepare(TunnelPtr, inbound::Additions, config::VmessServer,
                                                  transport::vmessproto::Clock);
  config::VmessServer config_;
  transport::vmessproto::ServerPtr service_;
  inboundhandler::ListenerHandlerPtr handler_;
};

// The server with its handler and its started service, nothing opened yet; the carrier and
// layer checks this build can answer before listening. `now` replaces the engine's clock
// (tests).
Result<std::shared_ptr<Listener>> Prepare(TunnelPtr tunnel, inbound::Additions additions, config::VmessServer config,
                                         transport::vmessproto::Clock now = nullptr);
// Prepare, then every address of config.Listen opened and serving; a failure closes the
// service again.
Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::VmessServer config);

// Installs the "vmess" kind of the `listeners` section and the constructor of the top-level
// VMess server.
void Install();

}  // namespace engine::listener::vmess

#pragma once
// The Snell server: versions 1 to 5 behind an optional ShadowTLS, Restls or JLS layer and an
// optional simple-obfs disguise. Each connection carries requests (a ping, a connect, a
// connect that leaves the stream open for the next request, or a UDP session inside the
// stream); streams go to the tunnel's HandleTCPConn and datagrams to its HandleUDPPacket.
//
//   auto s = snell::New(lc, tunnel, additions, record);   // every address serving
//   snell::Install();                                      // the Snell server of the "snell" kind

#include <memory>
#include <string>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"

namespace engine::listener::snell {

using constant::TunnelPtr;

// The read size of a UDP session: one datagram per read of the stream.
inline constexpr size_t kUDPBufferSize = 16383;

class Listener final : public frame::Server {
 public:
  Listener(TunnelPtr tunnel, inbound::Additions additions, config::SnellServer config);

  // The layer's user, the disguise, the Snell layer, then requests until one ends the stream.
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions) override;
  // The request loop over a stream already past the Snell layer (its reads are plain text; an
  // empty chunk reads as shadowaead::ErrZeroChunk). user: the layer's user, when it knows one.
  awaitable<void> ServeRequests(ConnPtr conn, inbound::Additions additions, bool layerUser);

  const config::SnellServer& Settings() const { return config_; }

 private:
  friend Result<std::shared_ptr<Listener>> Prepare(TunnelPtr, inbound::Additions, config::SnellServer);
  // One request; true when the stream may carry another.
  awaitable<Result<bool>> handleRequest(ConnPtr conn, const inbound::Additions& additions, bool layerUser);

  config::SnellServer config_;
};

// The record's checks and the listener, nothing opened yet.
Result<std::shared_ptr<Listener>> Prepare(TunnelPtr tunnel, inbound::Additions additions, config::SnellServer config);
// Prepare, then every non-empty address of config.Listen (blanks trimmed) opened and serving.
Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::SnellServer config);

// Installs the server behind the "snell" listener kind.
void Install();

}  // namespace engine::listener::snell

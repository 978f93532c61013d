#pragma once
// The ShadowQUIC server: serves the streams of every client whose JLS proof held (strangers
// never reach it: the QUIC listener's hello hook hands them to the upstream site). Connect
// requests go to HandleTcpFn, each packet of an association to HandleUdpFn, extension
// requests (statistics, Brutal negotiation) are answered here.

#include <functional>
#include <memory>
#include <string>

#include "core/engine/component/quic/server.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/transport/shadowquic/conn.h"
#include "core/engine/transport/shadowquic/jls.h"

namespace engine::transport::shadowquic {

using HandleTcpFunc = std::function<Result<void>(ConnPtr conn, Addr target, listener::inbound::Additions additions)>;
using HandleUdpFunc =
    std::function<Result<void>(Addr target, constant::UDPPacketPtr packet, listener::inbound::Additions additions)>;

struct ServerOption {
  HandleTcpFunc HandleTcpFn;
  HandleUdpFunc HandleUdpFn;
  std::shared_ptr<const utls::ServerConfig> TLSConfig;
  quic::ListenerConfig QUICConfig;
  // The users and the upstream of strangers; without users every client is a stranger.
  JLSServerOption JLS;
  std::string CongestionController;
  uint64_t SendBPS = 0;
  uint64_t ReceiveBPS = 0;
  bool IgnoreClientBandwidth = false;
  int CWND = 32;
  std::string BBRProfile;
};

// The server side of a Brutal negotiation for a client announcing rate: no reply at all
// (refused), or the controller and the reply's flags.
struct ServerBrutalChoice {
  bool refused = false;
  bool bbr = false;
  uint64_t rate = 0;
  uint8_t flags = 0;
  friend bool operator==(const ServerBrutalChoice&, const ServerBrutalChoice&) = default;
};
ServerBrutalChoice serverBrutalChoice(uint64_t clientRate, uint64_t sendBPS, uint64_t receiveBPS, bool ignoreClient);

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(ServerOption option, quic::ListenerPtr listener, std::shared_ptr<jlsForwarder> forwarder);
  // Accepts until the listener fails or is closed; that error.
  awaitable<Result<void>> Serve();
  // Closes the QUIC listener (accepted connections go on); always Ok.
  Result<void> Close();
  NetAddr Addr() const { return listener_->Addr(); }
  const std::shared_ptr<jlsForwarder>& Forwarder() const { return forwarder_; }
  quic::Listener::Stats ListenerStats() const { return listener_->GetStats(); }

 private:
  static awaitable<void> serveConn(std::shared_ptr<Server> self, connStatePtr st);
  static awaitable<void> serveStream(std::shared_ptr<Server> self, connStatePtr st, quic::StreamPtr s);
  static awaitable<void> serveExtension(std::shared_ptr<Server> self, connStatePtr st, std::shared_ptr<Conn> c);
  static awaitable<void> associationLoop(std::shared_ptr<Server> self, associationPtr a,
                                         listener::inbound::Additions adds);

  ServerOption option_;
  quic::ListenerPtr listener_;
  std::shared_ptr<jlsForwarder> forwarder_;
};
using ServerPtr = std::shared_ptr<Server>;

// The additions of a connection whose client proved itself: its user as InUser.
listener::inbound::Additions jlsAdditions(const quic::Connection& conn);

// The early listener on pc with the option's TLS and QUIC settings and its JLS hook.
Result<ServerPtr> NewServer(ServerOption option, PacketConnPtr pc);

}  // namespace engine::transport::shadowquic

#pragma once
// TUIC towards the rest of the engine: the client pool the TUIC outbound dials through, and the
// server that accepts QUIC connections on one socket and routes every stream and datagram by
// its version byte to the version 4 or version 5 handler of its connection.
//
//   auto pool = std::make_shared<PoolClient>(nullptr, v5opts, dial);
//   auto conn = co_await pool->DialContext(ctx, metadata);
//
//   auto s = NewServer(option, socket);   // then Spawn(s->Serve()), s->Close() to stop

#include <array>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/component/quic/server.h"
#include "core/engine/transport/tuic/types/types.h"
#include "core/engine/transport/tuic/v4/client.h"
#include "core/engine/transport/tuic/v4/server.h"
#include "core/engine/transport/tuic/v5/client.h"
#include "core/engine/transport/tuic/v5/server.h"

namespace engine::component::tls::utls {
struct ServerConfig;
}

namespace engine::transport::tuic {

using types::ClientPtr;
using types::DialFunc;

// ---- the client pool ----

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Exactly one of the two options is set: version 4 when a token is configured.
  PoolClient(std::shared_ptr<const v4::ClientOption> v4, std::shared_ptr<const v5::ClientOption> v5, DialFunc dialFn);

  awaitable<Result<ConnPtr>> DialContext(Context ctx, constant::Metadata metadata);
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, constant::Metadata metadata);

  // The session with the fewest open streams (the newest of equals); idle sessions other than
  // it with nothing open for over 30 minutes are closed and dropped. None: a new one.
  ClientPtr getClient(bool udp);
  // A new session put first in its list.
  ClientPtr newClient(bool udp);

  const std::list<ClientPtr>& Clients(bool udp) const { return udp ? udpClients_ : tcpClients_; }
  // For tests: the clock of the idle rule and a maker of sessions in place of the versions'.
  void SetClock(Clock c) { clock_ = std::move(c); }
  void SetMaker(std::function<ClientPtr(bool udp)> make) { make_ = std::move(make); }

 private:
  std::shared_ptr<const v4::ClientOption> newClientOptionV4_;
  std::shared_ptr<const v5::ClientOption> newClientOptionV5_;
  DialFunc dialFn_;
  std::list<ClientPtr> tcpClients_, udpClients_;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
  std::function<ClientPtr(bool udp)> make_;
};

// ---- the server ----

struct ServerOption {
  types::HandleTcpFn HandleTcpFn;
  types::HandleUdpFn HandleUdpFn;
  std::shared_ptr<const component::tls::utls::ServerConfig> TlsConfig;
  component::quic::ListenerConfig QuicConfig;
  std::vector<std::array<uint8_t, 32>> Tokens;               // empty: version 4 off
  std::map<std::array<uint8_t, 16>, std::string> Users;      // empty: version 5 off
  std::string CongestionController;
  Duration AuthenticationTimeout = std::chrono::seconds(1);
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 32;
  std::string BBRProfile;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(ServerOption option, component::quic::ListenerPtr listener);
  // Accepts until the listener fails or is closed; that error.
  awaitable<Result<void>> Serve();
  // Closes the QUIC listener; the socket stays the caller's.
  Result<void> Close();
  NetAddr Addr() const { return listener_->Addr(); }
  const std::shared_ptr<const v4::ServerOption>& OptionV4() const { return optionV4_; }
  const std::shared_ptr<const v5::ServerOption>& OptionV5() const { return optionV5_; }

 private:
  static awaitable<void> handle(std::shared_ptr<Server> self, component::quic::ConnectionPtr conn);

  ServerOption option_;
  std::shared_ptr<const v4::ServerOption> optionV4_;
  std::shared_ptr<const v5::ServerOption> optionV5_;
  component::quic::ListenerPtr listener_;
};
using ServerPtr = std::shared_ptr<Server>;

// A QUIC listener for early connections on pc with the option's TLS and QUIC settings, and the
// version handlers' options.
Result<ServerPtr> NewServer(ServerOption option, PacketConnPtr pc);

}  // namespace engine::transport::tuic

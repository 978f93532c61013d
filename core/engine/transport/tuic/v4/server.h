/*
 * Keeps the server's state for one QUIC connection: the authentication gate and the open UDP
 * associations. The Handle methods take raw input and pass what they parse to the two callbacks in
 * ServerOption.
 */
#pragma once
// The version 4 server side of one QUIC connection: token authentication, a Response after each
// Connect has been handed over, Packet commands delivered whole (no fragments).

#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/engine/transport/tuic/v4/client.h"

namespace engine::transport::tuic::v4 {

struct ServerOption {
  // A false result makes HandleStream answer with REP 0xff and close the stream.
  types::HandleTcpFn HandleTcpFn;
  types::HandleUdpFn HandleUdpFn;
  // A client is accepted if its TKN equals one of these; an empty list refuses every client.
  std::vector<std::array<uint8_t, 32>> Tokens;
  int MaxUdpRelayPacketSize = 1500;
};

// Must be owned by a shared_ptr: the handler coroutines call shared_from_this to stay alive while
// suspended.
class serverHandler final : public types::ServerHandler, public std::enable_shared_from_this<serverHandler> {
 public:
  serverHandler(std::shared_ptr<const ServerOption> option, ConnectionPtr quicConn, std::string uuid)
      : option_(std::move(option)), quicConn_(std::move(quicConn)), uuid_(std::move(uuid)) {}

  bool AuthOk() const override { return auth_.Ok(); }
  bool Decided() const override { return auth_.Decided(); }
  awaitable<Result<void>> HandleMessage(std::vector<uint8_t> datagram) override;
  awaitable<Result<void>> HandleStream(std::shared_ptr<common::net::BufferedConn> conn) override;
  void HandleTimeout() override;
  awaitable<Result<void>> HandleUniStream(std::vector<uint8_t> stream) override;
  void Release() override;
  void OnAuthenticated(std::function<void()> fn) { auth_.OnAccepted(std::move(fn)); }

 private:
  awaitable<Result<void>> parsePacket(Packet p, types::UdpRelayMode mode);

  std::shared_ptr<const ServerOption> option_;
  ConnectionPtr quicConn_;
  std::string uuid_;
  types::AuthGate auth_;
  std::unordered_map<uint32_t, std::shared_ptr<bool>> udpInputMap_;  // writeClosed per association
};

}  // namespace engine::transport::tuic::v4

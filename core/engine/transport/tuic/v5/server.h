#pragma once
// The version 5 server side of one QUIC connection: the authentication decision (taken once;
// every Connect and Packet waits for it), Connect streams handed to the engine as TCP
// connections, Packet commands reassembled and handed over as UDP packets whose replies go
// back the way the packet came.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/engine/transport/tuic/types/types.h"
#include "core/engine/transport/tuic/v5/packet.h"

namespace engine::transport::tuic::v5 {

struct ServerOption {
  types::HandleTcpFn HandleTcpFn;
  types::HandleUdpFn HandleUdpFn;
  std::map<std::array<uint8_t, 16>, std::string> Users;
  int MaxUdpRelayPacketSize = MaxFragmentPayloadV5;
  common::lru::Clock Clock;  // reassembly ageing; none: the system clock
};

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
  const std::string& AuthUUID() const { return authUUID_; }
  // Called once the client authenticated (the server frame releases the other version).
  void OnAuthenticated(std::function<void()> fn) { auth_.OnAccepted(std::move(fn)); }

 private:
  struct serverUDPInput {
    std::shared_ptr<bool> writeClosed = std::make_shared<bool>(false);
    deFragger defrag;
  };
  awaitable<Result<void>> parsePacket(Packet p, types::UdpRelayMode mode);

  std::shared_ptr<const ServerOption> option_;
  ConnectionPtr quicConn_;
  std::string uuid_;
  types::AuthGate auth_;
  std::string authUUID_;
  std::unordered_map<uint16_t, std::shared_ptr<serverUDPInput>> udpInputMap_;
};

}  // namespace engine::transport::tuic::v5

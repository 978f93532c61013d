#pragma once
// A tunnel for the server targets: every stream it is handed is closed, every datagram dropped.

#include "core/engine/constant/adapters.h"

namespace engine::fuzzing {

class DiscardingTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<Conn> conn, constant::MetadataPtr) override { (void)conn->Close(); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
};

}  // namespace engine::fuzzing

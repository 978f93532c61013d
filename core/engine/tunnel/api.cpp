#include "core/engine/common/runtime/loop.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::tunnel {
namespace {

class tunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, MetadataPtr metadata) override {
    Spawn(engine::tunnel::HandleTCPConn(std::move(conn), std::move(metadata)));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata) override {
    engine::tunnel::HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return engine::tunnel::NatTable(); }
};

}  // namespace

constant::TunnelPtr DefaultTunnel() {
  static const auto t = std::make_shared<tunnel>();
  return t;
}

}  // namespace engine::tunnel

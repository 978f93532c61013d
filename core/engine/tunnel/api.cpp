#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::tunnel {
namespace {

// Also the proxy dialers' tunnel: a `dialer-proxy` (of an outbound or of the NTP section)
// finds its proxy by name in the table in force at each dial.
class tunnel final : public component::proxydialer::Tunnel, public adapter::provider::Tunnel {
 public:
  std::map<std::string, constant::ProxyPtr> Proxies() override { return *CurrentTables()->proxies; }
  std::shared_ptr<const adapter::provider::ProxyProviderMap> Providers() const override {
    return CurrentTables()->providers;
  }
  std::shared_ptr<const adapter::provider::RuleProviderMap> RuleProviders() const override {
    return CurrentTables()->rule_providers;
  }
  common::utils::Callback<adapter::provider::RuleProviderPtr>& RuleUpdateCallback() override {
    return engine::tunnel::RuleUpdateCallback();
  }
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, MetadataPtr metadata) override {
    engine::tunnel::StartTCPConn(std::move(conn), std::move(metadata));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata) override {
    engine::tunnel::HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return engine::tunnel::NatTable(); }
};

}  // namespace

namespace {
const std::shared_ptr<tunnel>& Instance() {
  static const auto t = std::make_shared<tunnel>();
  return t;
}
}  // namespace

constant::TunnelPtr DefaultTunnel() { return Instance(); }
adapter::provider::TunnelPtr ProviderTunnel() { return Instance(); }

}  // namespace engine::tunnel

/*
 * Adapts a component sniffer dispatcher to the tunnel's SnifferDispatcher interface by forwarding
 * each call, and installs it as the tunnel's sniffer.
 */
#include "core/engine/component/sniffer/dispatcher.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::tunnel {
namespace {

class dispatcherSniffer final : public SnifferDispatcher {
 public:
  explicit dispatcherSniffer(component::sniffer::DispatcherPtr d) : d_(std::move(d)) {}
  bool Enable() const override { return d_->Enable(); }
  awaitable<bool> TCPSniff(common::net::BufferedConnPtr conn, MetadataPtr metadata) override {
    auto d = d_;  // held across the wait
    co_return co_await d->TCPSniff(std::move(conn), std::move(metadata));
  }
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) override {
    return d_->UDPSniff(packet, std::move(sender));
  }

 private:
  component::sniffer::DispatcherPtr d_;
};

}  // namespace

// A null dispatcher installs a null sniffer rather than an adapter around nothing, since the
// adapter's methods use d_ without checking it.
void InstallDispatcher(component::sniffer::DispatcherPtr d) {
  UpdateSniffer(d ? std::make_shared<dispatcherSniffer>(std::move(d)) : nullptr);
}

}  // namespace engine::tunnel

#pragma once
// The TUN connection handler: DNS to the hijack list is answered by the engine's DNS service,
// ICMP echoes are answered by the stack or forwarded directly, everything else goes through
// the shared inbound handler to the tunnel.

#include <vector>

#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/listener/tun/stack.h"

namespace engine::listener::tun {

class ListenerHandler final : public ConnectionHandler, public std::enable_shared_from_this<ListenerHandler> {
 public:
  ListenerHandler(inboundhandler::ListenerHandlerPtr shared, std::vector<AddrPort> dns, std::vector<Prefix> inet4,
                  std::vector<Prefix> inet6, bool disableICMPForwarding)
      : shared_(std::move(shared)),
        DnsAddrPorts(std::move(dns)),
        Inet4Address(std::move(inet4)),
        Inet6Address(std::move(inet6)),
        DisableICMPForwarding(disableICMPForwarding) {}

  bool ShouldHijackDns(const AddrPort& target) const;

  Result<DirectRouteDestinationPtr> PrepareConnection(std::string_view network, AddrPort source,
                                                      AddrPort destination, PacketSink reply) override;
  awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, inboundhandler::UpstreamMetadata m) override;
  void NewPacket(Context ctx, AddrPort key, common::buf::Buffer buffer, inboundhandler::PacketWriterFactory writer,
                 inboundhandler::UpstreamMetadata m) override;
  awaitable<Result<void>> NewPacketConnection(Context ctx, PacketConnPtr conn, inboundhandler::UpstreamMetadata m);
  void NewError(Context ctx, const Error& err) override { shared_->NewError(ctx, err); }

  const inboundhandler::ListenerHandlerPtr& Shared() const { return shared_; }

 private:
  inboundhandler::ListenerHandlerPtr shared_;

 public:
  const std::vector<AddrPort> DnsAddrPorts;
  const std::vector<Prefix> Inet4Address;
  const std::vector<Prefix> Inet6Address;
  const bool DisableICMPForwarding;
};

// The DNS time-outs of the hijack (a TCP message, a relayed datagram, a quiet UDP flow).
inline constexpr Duration kDnsTCPReadTimeout = std::chrono::seconds(10);
inline constexpr Duration kDnsRelayTimeout = std::chrono::seconds(5);
inline constexpr Duration kDnsFlowReadTimeout = std::chrono::seconds(10);
inline constexpr size_t kDnsAnswerRoom = 2048;

}  // namespace engine::listener::tun

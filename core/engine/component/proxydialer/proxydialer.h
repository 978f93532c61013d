#pragma once
// Dialers that open their connections through an outbound adapter instead of the system
// network: by adapter, by name (looked up in the tunnel's proxy table at every dial), a
// slow-down wrapper, and an adapter to the socket-address dialer shape.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/engine/component/slowdown/slowdown.h"
#include "core/engine/constant/adapters.h"

namespace engine::component::proxydialer {

// The engine tunnel with its proxy table.
class Tunnel : public constant::Tunnel {
 public:
  virtual std::map<std::string, constant::ProxyPtr> Proxies() = 0;
};

// How connections are registered with the statistics manager; the manager installs its
// trackers here. Without them connections go untracked.
struct Trackers {
  std::function<ConnPtr(constant::ConnPtr conn, constant::MetadataPtr metadata)> tcp;
  std::function<constant::PacketConnPtr(constant::PacketConnPtr conn, constant::MetadataPtr metadata)> udp;
};
void SetTrackers(Trackers t);

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic);
constant::DialerPtr NewByName(std::string proxy_name, std::shared_ptr<constant::Tunnel> tunnel);

class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(constant::DialerPtr dialer, std::shared_ptr<slowdown::SlowDown> slowdown)
      : Dialer(std::move(dialer)), Slowdown(std::move(slowdown)) {}
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override;
  constant::DialerPtr Dialer;
  std::shared_ptr<slowdown::SlowDown> Slowdown;
};

// A socket address: an IP or a domain name, and a port.
struct Socksaddr {
  IP Addr;
  std::string Fqdn;
  uint16_t Port = 0;
  std::string String() const;
};

class AddrDialer {
 public:
  virtual ~AddrDialer() = default;
  virtual awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, Socksaddr destination) = 0;
  virtual awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, Socksaddr destination) = 0;
};
std::shared_ptr<AddrDialer> NewAddrDialer(constant::DialerPtr dialer);

}  // namespace engine::component::proxydialer

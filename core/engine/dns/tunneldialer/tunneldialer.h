#pragma once
// The DNS dialer through the tunnel: the upstream DNS clients reach their servers directly,
// through a named outbound, by the rules ("RULES"), or bound to a network interface (a name
// the proxy table lacks). Traffic through an outbound is labelled as the engine's own
// (inbound type Inner), logged and listed in the connection statistics.

#include <memory>
#include <string>
#include <utility>

#include "core/engine/constant/adapters.h"
#include "core/engine/dns/dialer.h"
#include "core/engine/tunnel/statistic/tracker.h"

namespace engine::dns {

// What the dialer asks of the tunnel.
class Router {
 public:
  virtual ~Router() = default;
  // The outbound of that name in the proxy table, or none.
  virtual constant::ProxyAdapterPtr Proxy(const std::string& name) const = 0;
  struct Route {
    constant::ProxyAdapterPtr proxy;
    constant::RulePtr rule;
  };
  // The outbound the rules choose for the record.
  virtual awaitable<Result<Route>> ResolveMetadata(constant::MetadataPtr metadata) = 0;
  virtual void LogMetadata(const constant::Metadata& m, const constant::RulePtr& rule,
                           const constant::Connection& conn) = 0;
  virtual void LogMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule,
                              const constant::ProxyAdapterPtr& proxy, const Error& err) = 0;
};
using RouterPtr = std::shared_ptr<Router>;

// The engine's tunnel: its proxy table, its rules and its connection log.
RouterPtr TunnelRouter();

class TunnelDNSDialer final : public DNSDialer {
 public:
  TunnelDNSDialer(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxy_name, RouterPtr router,
                  tunnel::statistic::Manager& manager)
      : r_(std::move(r)),
        proxyAdapter_(std::move(adapter)),
        proxyName_(std::move(proxy_name)),
        router_(std::move(router)),
        manager_(manager) {}

  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address) override;

 private:
  struct Choice {
    ProxyAdapterPtr adapter;
    constant::RulePtr rule;
    std::string iface;  // bind a direct socket to this interface
  };
  awaitable<Result<Choice>> choose(Context ctx, constant::MetadataPtr m);
  awaitable<Result<void>> resolveDst(Context ctx, constant::Metadata& m);
  awaitable<Result<std::shared_ptr<tunnel::statistic::udpTracker>>> listenThrough(Context ctx, const Choice& c,
                                                                                  constant::MetadataPtr m);

  ResolverPtr r_;
  ProxyAdapterPtr proxyAdapter_;
  std::string proxyName_;
  RouterPtr router_;
  tunnel::statistic::Manager& manager_;
};

DNSDialerPtr NewTunnelDNSDialer(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxy_name,
                                RouterPtr router = TunnelRouter());

// Makes every upstream DNS client made from now on dial through the tunnel.
void InstallTunnelDNSDialer();

}  // namespace engine::dns

#pragma once
// What the outbounds that end in a layer-3 tunnel (WireGuard, OpenVPN, MASQUE, ZeroTier)
// share: TCP dials, UDP listens and UDP resolution through the tunnel's user-space stack.
// A destination given by name, or any destination when the outbound has a tunnel resolver,
// goes through the engine dialer with that resolver (else the default one) and the stack's
// net dialer; an address goes straight to the stack. Each outbound brings its own start step
// and its session's stack and resolver.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/dns/client.h"

namespace engine::adapter::outbound {

class StackBackedAdapter : public BaseAdapter {
 public:
  // `dialer_proxy` is the outbound's own `dialer-proxy` option, shown in ProxyInfo.
  StackBackedAdapter(Base base, std::string dialer_proxy)
      : BaseAdapter(std::move(base)), dialerProxy_(std::move(dialer_proxy)) {}

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }

 protected:
  // Brings the tunnel up (a no-op once it runs); its error is the operation's, unchanged.
  virtual awaitable<Result<void>> EnsureStarted(Context ctx) = 0;
  // The running session's stack; null when the session ended meanwhile.
  virtual std::shared_ptr<ipstack::Stack> CurrentStack() = 0;
  // The resolver the outbound built from its `dns` list; null: none.
  virtual component::resolver::ResolverPtr TunnelResolver() = 0;
  // What the engine dialer opens stack sockets through: the stack net dialer of the current
  // stack (an outbound with several stacks picks by destination).
  virtual component::dialer::NetDialerPtr StackNetDialer(const std::shared_ptr<ipstack::Stack>& stack);

 private:
  std::string dialerProxy_;
};

// An adapter that forwards to `inner` without owning it, for the name servers of an
// outbound's own tunnel resolver (they send through the outbound, which holds them): the
// outbound can still be freed and closed. Once it is gone every operation fails with the
// closed-connection error.
constant::ProxyAdapterPtr NewWeakProxyAdapter(std::weak_ptr<constant::ProxyAdapter> inner);

// The tunnel resolver of an outbound's `dns` list: its name servers send through the outbound
// (held weakly, as above). Without an IPv6 address among `prefixes` it answers IPv4 only: IPv6
// answers would name destinations the tunnel cannot reach.
component::resolver::ResolverPtr NewTunnelResolver(std::weak_ptr<constant::ProxyAdapter> outbound,
                                                   std::vector<dns::NameServer> servers,
                                                   const std::vector<Prefix>& prefixes);

}  // namespace engine::adapter::outbound

#pragma once
// The dialer every upstream client opens its sockets through. The tunnel's DNS dialer, which
// routes DNS traffic through outbounds or by the rules, installs itself with
// SetDNSDialerFactory; until then the clients dial directly.

#include <functional>
#include <memory>
#include <string>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/dns/client.h"

namespace engine::dns {

class DNSDialer {
 public:
  virtual ~DNSDialer() = default;
  // network "tcp..." gives a stream; anything else a connected datagram socket whose Read
  // returns the next datagram from the server and whose Write sends one.
  virtual awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  // An unconnected datagram socket towards the server's address (always UDP).
  virtual awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address) = 0;
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

using DNSDialerFactory = std::function<DNSDialerPtr(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxy_name)>;
void SetDNSDialerFactory(DNSDialerFactory f);
DNSDialerPtr NewDNSDialer(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxy_name);

// Dials directly, names resolved with r (the facade's order); datagrams from any other
// source than the server are dropped.
DNSDialerPtr NewDirectDNSDialer(ResolverPtr r);

}  // namespace engine::dns

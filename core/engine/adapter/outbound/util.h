#pragma once
// Helpers the adapters share: the SOCKS form of a destination, address resolution under an
// address-family policy, and the system dialer that applies an adapter's dial settings.

#include <functional>
#include <string>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::adapter::outbound {

// The destination in the SOCKS address form; a host of more than 255 bytes cannot be
// written in one length byte and is refused with "host too long".
Result<transport::socks5::Addr> SerializesSocksAddr(const Metadata& metadata);

// Host-name lookup: the addresses of a name, through the engine's resolver once it is wired
// in, the system resolver until then. Tests replace it.
using LookupFn = std::function<awaitable<Result<std::vector<IP>>>(Context, std::string)>;
void SetLookup(LookupFn fn);
awaitable<Result<std::vector<IP>>> LookupHost(Context ctx, std::string host);

// One address of host chosen by the family policy.
awaitable<Result<IP>> ResolveIPWithPrefer(Context ctx, std::string host, DNSPrefer prefer);
// The UDP address of a "host:port" server address.
awaitable<Result<AddrPort>> ResolveUDPAddr(Context ctx, std::string address, DNSPrefer prefer);

// Opens TCP and UDP sockets with the given dial settings.
constant::DialerPtr NewSystemDialer(DialOptions opts);

// How a `dialer-proxy` name becomes an adapter at dial time; the proxy table registers it.
using ProxyLookupFn = std::function<constant::ProxyAdapterPtr(const std::string& name)>;
void SetProxyLookup(ProxyLookupFn fn);
constant::DialerPtr NewProxyDialer(std::string name);


}  // namespace engine::adapter::outbound

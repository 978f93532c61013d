#pragma once
// Helpers the adapters share: the SOCKS form of a destination, address resolution under an
// address-family policy, and the translation of an adapter's dial settings into the options
// of the engine's dialer.

#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::adapter::outbound {

// The destination in the SOCKS address form; a host of more than 255 bytes cannot be
// written in one length byte and is refused with "host too long".
Result<transport::socks5::Addr> SerializesSocksAddr(const Metadata& metadata);

// One address of host chosen by the family policy, through the given resolver.
awaitable<Result<IP>> ResolveIPWithResolver(Context ctx, std::string host, DNSPrefer prefer,
                                            component::resolver::ResolverPtr resolver);
// The UDP address of a "host:port" server address, through the proxy-server resolver.
awaitable<Result<AddrPort>> ResolveUDPAddr(Context ctx, std::string address, DNSPrefer prefer);

// The dialer options that carry an adapter's dial settings.
std::vector<component::dialer::Option> ToDialerOptions(const DialOptions& opts);

}  // namespace engine::adapter::outbound

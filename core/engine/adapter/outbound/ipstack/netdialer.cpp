/*
 * Parses a literal address and passes it to the stack's TCP or UDP dial according to the network's
 * prefix, with an empty local address. The address is checked before the network.
 */
#include "core/engine/adapter/outbound/ipstack/netdialer.h"

namespace engine::adapter::outbound::ipstack {
namespace {

// Why "ip:port" does not parse, in the words of the address parser.
Error AddressError(std::string_view s) {
  // The last colon splits off the port, so "[fd00::1]:http" gives host "[fd00::1]" and port
  // "http".
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return NewError("missing port");
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // The host is tried first, so the port is blamed only once the host parses.
  if (!IP::Parse(host)) return Errorf("ParseAddr(%q): not an IP address", host);
  return Errorf("invalid port %q", port);
}

}  // namespace

awaitable<Result<ConnPtr>> ipStackNetDialer::DialContext(Context ctx, std::string network, std::string address) {
  auto ap = AddrPort::Parse(address);
  if (!ap) co_return Errorf("invalid address %q: %w", address, AddressError(address));
  if (network.starts_with("tcp")) co_return co_await stack->DialTCP(std::move(ctx), network, AddrPort(), *ap);
  if (network.starts_with("udp")) co_return co_await stack->DialUDP(std::move(ctx), network, AddrPort(), *ap);
  co_return Errorf("invalid network %q", network);
}

}  // namespace engine::adapter::outbound::ipstack

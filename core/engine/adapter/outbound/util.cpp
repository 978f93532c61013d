/*
 * Turns a destination, a server address and an adapter's dial settings into the forms that the
 * SOCKS, resolver and dialer layers take. ResolveUDPAddr builds on ResolveIPWithResolver, which
 * picks the lookup for the family policy, and then checks the port text digit by digit. The
 * functions keep no state between calls, and those that can fail hand the error back in their
 * Result.
 */
#include "core/engine/adapter/outbound/util.h"


namespace engine::adapter::outbound {

Result<transport::socks5::Addr> SerializesSocksAddr(const Metadata& m) {
  namespace s5 = transport::socks5;
  s5::Addr out;
  // A host name wins over an IP. With neither, this branch still runs and writes a domain of
  // length 0.
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    if (m.Host.size() > 255) return Errorf("host too long: %d bytes", m.Host.size());
    out.push_back(s5::kAtypDomainName);
    out.push_back(static_cast<uint8_t>(m.Host.size()));
    out.insert(out.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    out.push_back(s5::kAtypIPv4);
    auto b = m.DstIP.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(s5::kAtypIPv6);
    auto b = m.DstIP.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  // The port goes high byte first: 8080 is 0x1F90 and becomes 0x1F, 0x90.
  out.push_back(static_cast<uint8_t>(m.DstPort >> 8));
  out.push_back(static_cast<uint8_t>(m.DstPort));
  return out;
}

namespace resolver = component::resolver;
namespace dialer = component::dialer;

awaitable<Result<IP>> ResolveIPWithResolver(Context ctx, std::string host, DNSPrefer prefer,
                                            resolver::ResolverPtr r) {
  switch (prefer) {
    case DNSPrefer::IPv4Only: co_return co_await resolver::ResolveIPv4WithResolver(ctx, host, r);
    case DNSPrefer::IPv6Only: co_return co_await resolver::ResolveIPv6WithResolver(ctx, host, r);
    case DNSPrefer::IPv6Prefer: co_return co_await resolver::ResolveIPPrefer6WithResolver(ctx, host, r);
    default: co_return co_await resolver::ResolveIPWithResolver(ctx, host, r);
  }
}

awaitable<Result<AddrPort>> ResolveUDPAddr(Context ctx, std::string address, DNSPrefer prefer) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return hp.error();
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), hp->first, prefer, resolver::ProxyServerHostResolver());
  if (!ip) co_return ip.error();
  // The port is parsed from this result and not from hp, so the checks below cover what the lookup
  // returned.
  auto [dst, p] = resolver::LookupIP4P(*ip, hp->second);
  unsigned port = 0;
  // Five digits give at most 99999, so the sum cannot overflow; "70000" passes here and is refused
  // by the range check after the loop.
  if (p.empty() || p.size() > 5) co_return Errorf("invalid port %q", p);
  for (char ch : p) {
    if (ch < '0' || ch > '9') co_return Errorf("invalid port %q", p);
    port = port * 10 + static_cast<unsigned>(ch - '0');
  }
  if (port > 65535) co_return Errorf("invalid port %q", p);
  co_return AddrPort(dst, static_cast<uint16_t>(port));
}

std::vector<dialer::Option> ToDialerOptions(const DialOptions& opts) {
  using K = DialOption::Kind;
  std::vector<dialer::Option> out;
  for (const auto& o : opts) {
    switch (o.kind) {
      case K::Interface: out.push_back(dialer::WithInterface(o.text)); break;
      case K::RoutingMark: out.push_back(dialer::WithRoutingMark(o.value)); break;
      // The value 4 gives true and any other value gives false.
      case K::OnlySingleStack: out.push_back(dialer::WithOnlySingleStack(o.value == 4)); break;
      case K::PreferIPv4: out.push_back(dialer::WithPreferIPv4()); break;
      case K::PreferIPv6: out.push_back(dialer::WithPreferIPv6()); break;
      case K::TFO: out.push_back(dialer::WithTFO(true)); break;
      case K::MPTCP: out.push_back(dialer::WithMPTCP(true)); break;
    }
  }
  return out;
}

}  // namespace engine::adapter::outbound

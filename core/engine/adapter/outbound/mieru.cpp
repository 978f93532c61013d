/*
 * Turns a mieru proxy entry into an outbound that reaches its destinations through a client
 * library. The options are validated and converted into a client profile at construction, so a bad
 * entry fails before any dial. Each dial first makes sure the client is running, and the dialer,
 * packet dialer and resolver join the stored configuration just before a start. UDP travels as
 * packets framed over a connection dialled through the same client. One asynchronous lock covers
 * starting and stopping, so the two do not overlap.
 */
#include "core/engine/adapter/outbound/mieru.h"

#include "core/engine/adapter/outbound/mieru/framing.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/packet/packet.h"

namespace engine::adapter::outbound {

namespace lib = mieru;

// The argument is never read; its type alone selects this overload. The table is built on the
// first call and shared afterwards.
const common::structure::Table<MieruOption>& StructureFields(const MieruOption*) {
  using common::structure::Embedded;
  using common::structure::F;
  static const common::structure::Table<MieruOption> t{
      "outbound.MieruOption",
      "proxy",
      {
          Embedded(&MieruOption::basic, "BasicOption"),
          F("name", &MieruOption::Name),
          F("server", &MieruOption::Server),
          F("port,omitempty", &MieruOption::Port),
          F("port-range,omitempty", &MieruOption::PortRange),
          F("transport", &MieruOption::Transport),
          F("udp,omitempty", &MieruOption::UDP),
          F("username", &MieruOption::UserName),
          F("password", &MieruOption::Password),
          F("multiplexing,omitempty", &MieruOption::Multiplexing),
          F("handshake-mode,omitempty", &MieruOption::HandshakeMode),
          F("traffic-pattern,omitempty", &MieruOption::TrafficPattern),
      }};
  return t;
}

namespace {

// One "%d" of a formatted scan: blanks skipped, an optional sign, at least one digit.
bool ScanInt(std::string_view s, size_t& at, int64_t& out) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r')) at++;
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  const size_t first = at;
  uint64_t v = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
    v = v * 10 + uint64_t(s[at++] - '0');
    if (v > uint64_t(INT64_MAX) + (negative ? 1 : 0)) return false;  // out of range
  }
  if (at == first) return false;
  // Negation is done on the unsigned value: 5 gives 2^64 - 5, which converts to -5. A signed
  // negation could not produce the smallest int64 without overflow.
  out = negative ? int64_t(0 - v) : int64_t(v);
  return true;
}

bool InPortRange(int64_t p) { return p >= 1 && p <= 65535; }

}  // namespace

// For 2000-3000 the first scan stops at index 4, on the dash, which is stepped over before the
// second scan. No blank may stand before the dash, and 2000--1 yields an end of -1. Limits and
// order are left to validateMieruOption.
Result<std::pair<int64_t, int64_t>> beginAndEndPortFromPortRange(std::string_view text) {
  size_t at = 0;
  int64_t begin = 0, end = 0;
  if (!ScanInt(text, at, begin)) return Errorf("expected integer in port range %q", std::string(text));
  if (at >= text.size() || text[at] != '-') return Errorf("input does not match format in port range %q", std::string(text));
  at++;
  if (!ScanInt(text, at, end)) return Errorf("expected integer in port range %q", std::string(text));
  return std::pair{begin, end};
}

Result<void> validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return NewError("name is empty");
  if (o.Server.empty()) return NewError("server is empty");
  // Port 0 means not set, so an explicit 0 without a range gets this text and not the one about
  // limits. A negative port counts as set and fails the limit check below.
  if (o.Port == 0 && o.PortRange.empty()) return NewError("either port or port-range must be set");
  if (o.Port != 0 && !o.PortRange.empty()) return NewError("port and port-range cannot be set at the same time");
  if (o.Port != 0 && !InPortRange(o.Port)) return NewError("port must be between 1 and 65535");
  if (!o.PortRange.empty()) {
    auto r = beginAndEndPortFromPortRange(o.PortRange);
    if (!r) return NewError("invalid port-range format");
    if (!InPortRange(r->first)) return NewError("begin port must be between 1 and 65535");
    if (!InPortRange(r->second)) return NewError("end port must be between 1 and 65535");
    if (r->second < r->first) return NewError("begin port must be less than or equal to end port");
  }
  // Matched exactly, so tcp in small letters is refused. buildMieruClientConfig relies on this
  // when it treats whatever is not UDP as TCP.
  if (o.Transport != "TCP" && o.Transport != "UDP") return NewError("transport must be TCP or UDP");
  if (o.UserName.empty()) return NewError("username is empty");
  if (o.Password.empty()) return NewError("password is empty");
  if (!o.Multiplexing.empty() && !lib::MultiplexingLevelValue(o.Multiplexing))
    return Errorf("invalid multiplexing level: %s", o.Multiplexing);
  if (!o.HandshakeMode.empty() && !lib::HandshakeModeValue(o.HandshakeMode))
    return Errorf("invalid handshake mode: %s", o.HandshakeMode);
  if (!o.TrafficPattern.empty()) {
    auto p = lib::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error());
    if (auto v = lib::ValidateTrafficPattern(*p); !v)
      return Errorf("invalid traffic pattern %q: %w", o.TrafficPattern, v.error());
  }
  return Ok();
}

Result<lib::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (auto v = validateMieruOption(o); !v) return Errorf("failed to validate mieru option: %w", v.error());
  lib::ClientConfig c;
  auto& p = c.Profile;
  p.ProfileName = o.Name;
  p.User = {o.UserName, o.Password};
  lib::ServerEndpoint server;
  if (IP::Parse(o.Server)) {
    server.IPAddress = o.Server;
  } else {
    server.DomainName = o.Server;
  }
  lib::PortBinding binding;
  // Validation has made sure that exactly one of port and range is set, so an empty range means
  // Port is within its limits.
  if (o.PortRange.empty()) {
    binding.Port = o.Port;
  } else {
    binding.PortRange = o.PortRange;
  }
  binding.Protocol = o.Transport == "UDP" ? lib::TransportProtocol::UDP : lib::TransportProtocol::TCP;
  server.PortBindings.push_back(std::move(binding));
  p.Servers.push_back(std::move(server));
  p.Multiplexing = lib::MultiplexingLevelValue(o.Multiplexing);
  p.HandshakeMode = lib::HandshakeModeValue(o.HandshakeMode);
  if (!o.TrafficPattern.empty()) {
    auto pattern = lib::DecodeTrafficPattern(o.TrafficPattern);
    if (!pattern) return pattern.error();  // validation decoded the same text
    p.Pattern = std::move(*pattern);
  }
  c.BypassDialerDNS = true;
  return c;
}

// A host name wins even when the address is known too. With neither, the result carries just the
// port and the network.
lib::NetAddrSpec metadataToMieruNetAddrSpec(const Metadata& m) {
  lib::NetAddrSpec s;
  if (!m.Host.empty()) {
    s.FQDN = m.Host;
  } else if (m.DstIP.IsValid()) {
    s.Addr = m.DstIP;
  }
  s.Port = m.DstPort;
  switch (m.NetWork) {
    case constant::NetWork::TCP: s.Net = "tcp"; break;
    case constant::NetWork::UDP: s.Net = "udp"; break;
    case constant::NetWork::ALLNet: s.Net = "all"; break;
    default: s.Net = "invalid"; break;
  }
  return s;
}

awaitable<Result<ConnPtr>> mieruPacketDialer::DialContext(Context ctx, std::string network, std::string address) {
  co_return co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(address));
}

awaitable<Result<PacketConnPtr>> mieruPacketDialer::ListenPacket(Context ctx, std::string network, std::string laddr,
                                                                 std::string raddr) {
  auto ap = AddrPort::Parse(raddr);
  if (!ap) co_return Errorf("invalid address %s: %w", raddr, Errorf("not an IP address and port: %q", raddr));
  co_return co_await dialer_->ListenPacket(std::move(ctx), std::move(network), std::move(laddr), *ap);
}

awaitable<Result<std::vector<IP>>> mieruDNSResolver::LookupIP(Context ctx, std::string, std::string host) {
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), std::move(host), prefer_,
                                           component::resolver::ProxyServerHostResolver());
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  co_return std::vector<IP>{ip->Is4In6() ? ip->Unmap() : *ip};
}

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

awaitable<Result<void>> Mieru::ensureClientIsRunning() {
  // Dials that arrive during a start wait here and then find the client running, so they do not
  // start it a second time.
  auto guard = co_await mu_.Lock();
  if (client_->IsRunning()) co_return Ok();
  auto config = client_->Load();
  if (!config) co_return config.error();
  // The profile built at construction lacks these three, so they must be stored before Start. They
  // are made anew for each start, including one after Close.
  config->Dialer = base_.dialer;
  config->PacketDialer = std::make_shared<mieruPacketDialer>(base_.dialer);
  config->Resolver = std::make_shared<mieruDNSResolver>(base_.Prefer());
  if (auto r = client_->Store(std::move(*config)); !r) co_return r.error();
  if (auto r = co_await client_->Start(); !r) co_return Errorf("failed to start mieru client: %w", r.error());
  co_return Ok();
}

awaitable<Result<constant::ConnPtr>> Mieru::DialContext(Context ctx, MetadataPtr metadata) {
  if (auto r = co_await ensureClientIsRunning(); !r) co_return r.error();
  auto dest = metadataToMieruNetAddrSpec(*metadata);
  // Taken now because dest is moved into the dial, and the error text still needs it.
  const std::string text = dest.String();
  auto c = co_await client_->DialContext(std::move(ctx), std::move(dest));
  if (!c) co_return Errorf("dial to %s failed: %w", text, c.error());
  co_return NewConn(std::move(*c), *this);
}

awaitable<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Must come before UDPAddr below, which needs an address and not just a host name.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  if (auto r = co_await ensureClientIsRunning(); !r) co_return r.error();
  auto udp = metadata->UDPAddr();
  if (!udp) co_return NewError("mieru: the UDP destination has no address");
  // Filled from the resolved address instead of through metadataToMieruNetAddrSpec, which would
  // prefer the host name.
  lib::NetAddrSpec dest;
  dest.Addr = udp->Addr();
  dest.Port = udp->Port();
  dest.Net = "udp";
  auto c = co_await client_->DialContext(std::move(ctx), std::move(dest));
  if (!c) co_return Errorf("dial to %s failed: %w", udp->String(), c.error());
  // The layers go from the inside out: packet framing over the dialled stream, then the UDP
  // associate layer, then the thread-safe wrapper.
  auto framed = std::make_shared<lib::PacketOverStream>(std::move(*c));
  auto pc = common::net::packet::NewThreadSafePacketConn(std::make_shared<lib::UDPAssociateConn>(std::move(framed)));
  co_return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<void> Mieru::Close() {
  if (!mu_.TryLock()) {
    // A start holds the lock across its wait; the stop runs once it is done.
    auto self = std::static_pointer_cast<Mieru>(shared_from_this());
    // self is a parameter, so the coroutine's frame owns a reference and the adapter outlives the
    // wait; a capture would die with the temporary lambda. The client is checked again under the
    // lock, since the start may have failed. Close does not wait for this, and the stop's result
    // is dropped.
    Spawn([](std::shared_ptr<Mieru> self) -> awaitable<void> {
      auto guard = co_await self->mu_.Lock();
      if (self->client_->IsRunning()) (void)self->client_->Stop();
    }(std::move(self)));
    return Ok();
  }
  Result<void> r = Ok();
  if (client_ && client_->IsRunning()) r = client_->Stop();
  // TryLock leaves no guard object, so every path after it succeeds has to reach this unlock.
  mu_.Unlock();
  return r;
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption o) {
  auto config = buildMieruClientConfig(o);
  if (!config) return Errorf("failed to build mieru client config: %w", config.error());
  auto client = lib::NewClient();
  if (auto r = client->Store(std::move(*config)); !r) return Errorf("failed to store mieru client config: %w", r.error());
  uint16_t port = uint16_t(o.Port);
  // With a range, its first port goes into the outbound's address: 2000-3000 gives 2000. The
  // client profile keeps the whole range.
  if (port == 0) port = uint16_t(beginAndEndPortFromPortRange(o.PortRange)->first);  // validated above
  const auto& b = o.basic;
  // b refers into o, so the base and its dialer must be finished before o is moved below.
  Base base(o.Name, JoinHostPort(o.Server, port), AdapterType::Mieru, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP,
            b.Interface, b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  return std::make_shared<Mieru>(std::move(base), std::move(o), std::move(client));
}

}  // namespace engine::adapter::outbound

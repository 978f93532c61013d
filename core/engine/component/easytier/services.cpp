/*
 * Carries out a node's requests for TCP and UDP sockets, DNS lookups and its own local address.
 * Bind options are first reduced to a network name and an address text by tcpNetwork and udpBind,
 * and these go to the dialer or the listener. TXT and SRV lookups share exchangeDNS and then
 * decode the raw record data with the helpers at the top. Several steps test whether the dialer is
 * the engine's own dialer::Dialer, because options and kernel routing are used only then. Failures
 * come back as error results.
 */
#include "core/engine/component/easytier/services.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"

namespace engine::component::easytier {

namespace {

namespace msg = dns::msg;

std::string HostPort(const IP& ip, uint16_t port) {
  // With no address only the port is written, so port 0 gives ":0".
  if (!ip.IsValid()) return ":" + std::to_string(port);
  return AddrPort(ip, port).String();
}

bool IsIPv4(const IP& ip) { return ip.IsValid() && (ip.Is4() || ip.Is4In6()); }

// A text of the DNS character strings of a TXT record's data, joined.
std::optional<std::string> TXTText(const std::vector<uint8_t>& rdata) {
  std::string out;
  size_t i = 0;
  while (i < rdata.size()) {
    const size_t n = rdata[i++];
    if (i + n > rdata.size()) return std::nullopt;
    out.append(reinterpret_cast<const char*>(rdata.data() + i), n);
    i += n;
  }
  return out;
}

// The uncompressed target name of an SRV record's data, in text form.
std::optional<std::string> NameText(std::span<const uint8_t> wire) {
  std::string out;
  size_t i = 0;
  while (i < wire.size()) {
    const size_t n = wire[i++];
    if (n == 0) return out.empty() ? std::string(".") : out;
    // A plain label has at most 63 bytes. Larger values include compression pointers, which cannot
    // be followed here because only the record's data is at hand, not the message.
    if (n > 63 || i + n > wire.size()) return std::nullopt;
    out.append(reinterpret_cast<const char*>(wire.data() + i), n);
    out.push_back('.');
    i += n;
  }
  return std::nullopt;
}

// The source address the kernel routes towards the remote from: a datagram socket connected
// there (nothing is sent) names it. Unset when there is no route.
IP RouteSource(const NodeAddr& remote) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A mapped IPv4 address is unmapped first so that it takes the AF_INET branch and is routed as
  // IPv4.
  const IP ip = remote.ip.Unmap();
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(remote.port);
    std::memcpy(&sin->sin_addr, ip.Bytes().data(), 4);
    len = sizeof(sockaddr_in);
  } else if (ip.Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(remote.port);
    std::memcpy(&sin6->sin6_addr, ip.Bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    return IP();
  }
  // The family was written through the cast pointer, and ss_family reads the same field. From here
  // on, failures of connect or getsockname leave source unset and still reach the close.
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return IP();
  IP source;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    sockaddr_storage local{};
    socklen_t llen = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
      if (local.ss_family == AF_INET) {
        source = IP::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr), 4));
      } else if (local.ss_family == AF_INET6) {
        source = IP::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr), 16));
      }
    }
  }
  ::close(fd);
  return source.Unmap();
}

}  // namespace

std::string NodeAddr::String() const { return HostPort(ip, port); }

std::string tcpNetwork(const TCPBindOptions& o) {
  // An IPv4 local address decides first, even when ipv6Only is set. After that ipVersion 1 gives
  // "tcp6", any other nonzero value "tcp", and 0 "tcp4".
  if (o.local && IsIPv4(o.local->ip)) return "tcp4";
  if (o.ipv6Only || o.socket.ipVersion == 1) return "tcp6";
  if (o.socket.ipVersion != 0) return "tcp";
  return "tcp4";
}

std::pair<std::string, std::string> udpBind(const UDPBindOptions& o) {
  // Chooses the network when no address settles it: both for a missing local address and for one
  // that has only a port.
  auto unbound = [&]() -> std::string {
    if (o.ipv6Only || o.socket.ipVersion == 1) return "udp6";
    if (o.socket.ipVersion != 0) return "udp";
    return "udp4";
  };
  if (!o.local) {
    const std::string network = unbound();
    // Port 0 lets the system pick a free port, and the wildcard address is written in the family
    // of the chosen network.
    return {network, network == "udp6" ? "[::]:0" : network == "udp" ? ":0" : "0.0.0.0:0"};
  }
  const IP& ip = o.local->ip;
  std::string network;
  if (!ip.IsValid()) {
    network = unbound();
  } else if (ip.Is4()) {
    network = "udp4";
  } else {
    network = "udp6";  // a 16-byte address (our addresses have no other lengths)
  }
  return {network, o.local->String()};
}

// ListenTCP uses this to decide which listeners must fail when the dialer is not the engine's own.
bool externalTCPListen(int purpose) { return purpose == 0 || purpose == 2; }

awaitable<Result<ConnPtr>> SocketFactory::ConnectTCP(Context ctx, TCPConnectOptions o) const {
  if (o.purpose == 1) co_return NewError("easytier: FakeTCP is not supported");
  if (!o.remote) co_return NewError("easytier: TCP connect is missing a remote address");
  // The bind options only select the network name here.
  co_return co_await Dialer->DialContext(std::move(ctx), tcpNetwork(o.bind), o.remote->String());
}

awaitable<Result<PacketConnPtr>> SocketFactory::BindUDP(Context ctx, UDPBindOptions o) const {
  auto [network, address] = udpBind(o);
  co_return co_await Dialer->ListenPacket(std::move(ctx), network, address, AddrPort());
}

awaitable<Result<std::shared_ptr<TCPListener>>> SocketFactory::ListenTCP(Context ctx, TCPListenOptions o) const {
  if (o.bind.socket.netns) co_return NewError("easytier: network namespaces are not supported");
  const std::string address = o.bind.local ? o.bind.local->String() : ":0";
  const std::string network = tcpNetwork(o.bind);
  // reusePort wins over reuseAddress: with it set, address reuse is on even if reuseAddress holds
  // false. With neither set, reuse is off.
  const bool reuse = o.bind.reusePort ? true : o.bind.reuseAddress.value_or(false);
  std::vector<dialer::Option> options;
  // The engine's own dialer hands its options on to the listener. With another dialer, purposes 0
  // and 2 are refused, while the remaining purposes still listen but without those options.
  if (auto* plain = dynamic_cast<dialer::Dialer*>(Dialer.get())) {
    options.push_back(dialer::WithOption(plain->Opt));
  } else if (externalTCPListen(o.purpose)) {
    co_return NewError("easytier: TCP listeners are unavailable through a proxy or custom dialer");
  }
  options.push_back(dialer::WithAddrReuse(reuse));
  co_return co_await dialer::Listen(std::move(ctx), network, address, std::move(options));
}

awaitable<Result<std::vector<IP>>> DNSResolver::LookupIP(Context ctx, DNSQuery q) const {
  if (auto ip = IP::Parse(q.host)) co_return std::vector<IP>{ip->Unmap()};
  auto r = resolver::ProxyServerHostResolver();
  if (q.ipVersion == 4) co_return co_await resolver::LookupIPv4WithResolver(std::move(ctx), q.host, r);
  if (q.ipVersion == 6) co_return co_await resolver::LookupIPv6WithResolver(std::move(ctx), q.host, r);
  co_return co_await resolver::LookupIPWithResolver(std::move(ctx), q.host, r);
}

// The host is taken by value so that it lives in the coroutine's frame: it is read again for the
// error text after the exchange has suspended.
awaitable<Result<msg::Msg>> exchangeDNS(Context ctx, std::string host, uint16_t qtype) {
  auto r = resolver::ProxyServerHostResolver();
  if (!r || !r->Invalid()) r = resolver::SystemResolver();
  if (!r) co_return NewError("easytier: DNS resolver is unavailable");
  auto reply = co_await r->ExchangeContext(std::move(ctx), msg::Msg::Query(msg::Fqdn(host), qtype));
  if (!reply) co_return reply.error();
  // A reply such as NXDOMAIN becomes an error here, so callers only read answers from successful
  // replies.
  if (reply->rcode != msg::RcodeSuccess) {
    co_return Errorf("easytier: DNS query for %q returned %s", host, msg::RcodeToString(reply->rcode));
  }
  co_return std::move(*reply);
}

awaitable<Result<std::string>> DNSResolver::LookupTXT(Context ctx, DNSQuery q) const {
  auto reply = co_await exchangeDNS(std::move(ctx), q.host, msg::TypeTXT);
  if (!reply) co_return reply.error();
  for (const auto& rr : reply->answer) {
    if (rr.type != msg::TypeTXT) continue;
    // A malformed record is passed over and the next one tried. An empty text still counts as
    // found, because the test is on the optional and not on the string.
    if (auto text = TXTText(rr.rdata)) co_return std::move(*text);
  }
  co_return Errorf("easytier: DNS TXT query for %q returned no records", q.host);
}

awaitable<Result<std::vector<ServiceRecord>>> DNSResolver::LookupSRV(Context ctx, DNSQuery q) const {
  auto reply = co_await exchangeDNS(std::move(ctx), q.host, msg::TypeSRV);
  if (!reply) co_return reply.error();
  std::vector<ServiceRecord> records;
  for (const auto& rr : reply->answer) {
    // Priority, weight and port take 6 bytes and the shortest name, the root, takes 1, so fewer
    // than 7 bytes cannot be a record.
    if (rr.type != msg::TypeSRV || rr.rdata.size() < 7) continue;
    const auto& d = rr.rdata;
    auto target = NameText(std::span(d).subspan(6));
    if (!target) continue;
    // The fields are big-endian and stand in the order priority, weight, port, unlike the struct:
    // bytes 0 10 0 5 0x2B 0x66 give priority 10, weight 5 and port 11110. Records keep the order
    // of the answer and are not sorted by priority.
    records.push_back(ServiceRecord{std::move(*target), uint16_t(d[4] << 8 | d[5]), uint16_t(d[0] << 8 | d[1]),
                                    uint16_t(d[2] << 8 | d[3])});
  }
  // An answer whose records were all skipped as malformed ends here too, with the same error as an
  // empty one.
  if (records.empty()) co_return Errorf("easytier: DNS SRV query for %q returned no records", q.host);
  co_return records;
}

// Opens a UDP socket towards the remote through the dialer, reads its local address and closes it
// again.
awaitable<Result<NodeAddr>> ConnectorEnvironment::LocalAddrForRemote(Context ctx, std::optional<NodeAddr> remote,
                                                                     SocketContext) const {
  if (!remote) co_return NewError("easytier: missing remote address");
  const std::string network = IsIPv4(remote->ip) && remote->ip.Is4() ? "udp4" : remote->ip.Is6() ? "udp6" : "udp";
  auto conn = co_await Dialer->DialContext(std::move(ctx), network, remote->String());
  if (!conn) co_return conn.error();
  // Copied out before the close, so the address does not depend on the open connection.
  const NetAddr local = (*conn)->LocalAddr();
  (void)(*conn)->Close();
  NodeAddr out{local.AddrPortValue().Addr(), local.AddrPortValue().Port()};
  // The engine's own UDP sockets are bound to every address and left unconnected: the
  // address the node asks for is then the one the kernel would send from.
  if (dynamic_cast<dialer::Dialer*>(Dialer.get()) && (!out.ip.IsValid() || out.ip.IsUnspecified())) {
    if (IP source = RouteSource(*remote); source.IsValid()) out.ip = source;
  }
  co_return out;
}

// Both users of the dialer share the same object: the pointer is copied for the first and moved
// into the second, so the copy has to come first. The snapshot keeps its empty defaults.
NodeServices Services(constant::DialerPtr dialer) {
  NodeServices s;
  s.sockets = std::make_shared<SocketFactory>(dialer);
  s.dns = std::make_shared<DNSResolver>();
  s.environment = std::make_shared<ConnectorEnvironment>(std::move(dialer));
  return s;
}

}  // namespace engine::component::easytier

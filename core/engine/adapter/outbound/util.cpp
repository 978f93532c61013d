#include "core/engine/adapter/outbound/util.h"

#include <netdb.h>
#include <net/if.h>
#include <sys/socket.h>

#include <mutex>

#include "core/engine/common/socket/tcp.h"

namespace engine::adapter::outbound {

Result<transport::socks5::Addr> SerializesSocksAddr(const Metadata& m) {
  namespace s5 = transport::socks5;
  s5::Addr out;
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
  out.push_back(static_cast<uint8_t>(m.DstPort >> 8));
  out.push_back(static_cast<uint8_t>(m.DstPort));
  return out;
}

namespace {

std::mutex g_mu;
LookupFn g_lookup;
ProxyLookupFn g_proxyLookup;

awaitable<Result<std::vector<IP>>> SystemLookup(Context, std::string host) {
  auto r = co_await RunBlocking([host]() -> Result<std::vector<IP>> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Errorf("lookup %s: %s", host, std::string(gai_strerror(rc)));
    std::vector<IP> ips;
    for (auto* p = res; p; p = p->ai_next) {
      auto ap = AddrPort::FromSockaddr(p->ai_addr);
      if (ap.IsValid()) ips.push_back(ap.Addr().Unmap());
    }
    freeaddrinfo(res);
    return ips;
  });
  co_return r;
}

}  // namespace

void SetLookup(LookupFn fn) {
  std::lock_guard l(g_mu);
  g_lookup = std::move(fn);
}

awaitable<Result<std::vector<IP>>> LookupHost(Context ctx, std::string host) {
  if (auto ip = IP::Parse(host)) co_return std::vector<IP>{ip->Unmap()};
  LookupFn fn;
  {
    std::lock_guard l(g_mu);
    fn = g_lookup;
  }
  if (fn) co_return co_await fn(std::move(ctx), std::move(host));
  co_return co_await SystemLookup(std::move(ctx), std::move(host));
}

awaitable<Result<IP>> ResolveIPWithPrefer(Context ctx, std::string host, DNSPrefer prefer) {
  auto ips = co_await LookupHost(std::move(ctx), host);
  if (!ips) co_return ips.error();
  std::optional<IP> v4, v6;
  for (const auto& ip : *ips) {
    if (ip.Is4() && !v4) v4 = ip;
    if (!ip.Is4() && !v6) v6 = ip;
  }
  std::optional<IP> pick;
  switch (prefer) {
    case DNSPrefer::IPv4Only: pick = v4; break;
    case DNSPrefer::IPv6Only: pick = v6; break;
    case DNSPrefer::IPv6Prefer: pick = v6 ? v6 : v4; break;
    default: pick = v4 ? v4 : v6; break;
  }
  if (!pick) co_return Errorf("couldn't find ip: %s", host);
  co_return *pick;
}

awaitable<Result<AddrPort>> ResolveUDPAddr(Context ctx, std::string address, DNSPrefer prefer) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return hp.error();
  auto ip = co_await ResolveIPWithPrefer(std::move(ctx), hp->first, prefer);
  if (!ip) co_return ip.error();
  const std::string& p = hp->second;
  unsigned port = 0;
  if (p.empty() || p.size() > 5) co_return Errorf("invalid port %q", p);
  for (char ch : p) {
    if (ch < '0' || ch > '9') co_return Errorf("invalid port %q", p);
    port = port * 10 + static_cast<unsigned>(ch - '0');
  }
  if (port > 65535) co_return Errorf("invalid port %q", p);
  co_return AddrPort(*ip, static_cast<uint16_t>(port));
}

namespace {

// Applies interface binding and routing mark to a new socket.
SocketOptions SocketOptionsFor(const DialOptions& opts) {
  std::string iface;
  int mark = 0;
  for (const auto& o : opts) {
    if (o.kind == DialOption::Kind::Interface) iface = o.text;
    if (o.kind == DialOption::Kind::RoutingMark) mark = o.value;
  }
  SocketOptions so;
  if (!iface.empty() || mark != 0) {
    so.control = [iface, mark](int fd, int) -> Result<void> {
      if (!iface.empty() &&
          setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(), static_cast<socklen_t>(iface.size())) != 0)
        return SysError("bind to interface " + iface, std::error_code(errno, std::system_category()));
      if (mark != 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return SysError("set routing mark", std::error_code(errno, std::system_category()));
      return Ok();
    };
  }
  return so;
}

class SystemDialer final : public constant::Dialer {
 public:
  explicit SystemDialer(DialOptions opts) : opts_(std::move(opts)) {
    for (const auto& o : opts_) {
      if (o.kind == DialOption::Kind::OnlySingleStack) prefer_ = o.value == 4 ? DNSPrefer::IPv4Only : DNSPrefer::IPv6Only;
      if (o.kind == DialOption::Kind::PreferIPv4) prefer_ = DNSPrefer::IPv4Prefer;
      if (o.kind == DialOption::Kind::PreferIPv6) prefer_ = DNSPrefer::IPv6Prefer;
    }
  }
  awaitable<Result<engine::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto hp = SplitHostPort(address);
    if (!hp) co_return hp.error();
    auto ap = co_await ResolveUDPAddr(ctx, address, prefer_);
    if (!ap) co_return ap.error();
    auto c = co_await DialTCP(std::move(ctx), *ap, SocketOptionsFor(opts_));
    if (!c) co_return c.error();
    (void)(*c)->SetNoDelay(true);
    co_return engine::ConnPtr(*c);
  }
  awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort rAddrPort) override {
    // Bind the family of the remote hint so that IPv4-only hosts work too.
    AddrPort local;
    if (rAddrPort.IsValid() && rAddrPort.Addr().Unmap().Is4()) local = AddrPort(IP::MustParse("0.0.0.0"), 0);
    auto u = ListenUDP(local, SocketOptionsFor(opts_));
    if (!u) co_return u.error();
    co_return engine::PacketConnPtr(*u);
  }

 private:
  DialOptions opts_;
  DNSPrefer prefer_ = DNSPrefer::DualStack;
};

class ProxyDialer final : public constant::Dialer {
 public:
  explicit ProxyDialer(std::string name) : name_(std::move(name)) {}
  awaitable<Result<engine::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto a = Find();
    if (!a) co_return a.error();
    auto m = std::make_shared<Metadata>();
    if (auto r = m->SetRemoteAddress(address); !r) co_return r.error();
    auto c = co_await (*a)->DialContext(std::move(ctx), m);
    if (!c) co_return c.error();
    co_return engine::ConnPtr(*c);
  }
  awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                        AddrPort rAddrPort) override {
    auto a = Find();
    if (!a) co_return a.error();
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = rAddrPort.Addr();
    m->DstPort = rAddrPort.Port();
    auto c = co_await (*a)->ListenPacketContext(std::move(ctx), m);
    if (!c) co_return c.error();
    co_return engine::PacketConnPtr(*c);
  }

 private:
  Result<constant::ProxyAdapterPtr> Find() const {
    ProxyLookupFn fn;
    {
      std::lock_guard l(g_mu);
      fn = g_proxyLookup;
    }
    constant::ProxyAdapterPtr a = fn ? fn(name_) : nullptr;
    if (!a) return Errorf("proxyName[%s] not found", name_);
    return a;
  }
  std::string name_;
};

}  // namespace

constant::DialerPtr NewSystemDialer(DialOptions opts) { return std::make_shared<SystemDialer>(std::move(opts)); }

void SetProxyLookup(ProxyLookupFn fn) {
  std::lock_guard l(g_mu);
  g_proxyLookup = std::move(fn);
}

constant::DialerPtr NewProxyDialer(std::string name) { return std::make_shared<ProxyDialer>(std::move(name)); }

}  // namespace engine::adapter::outbound

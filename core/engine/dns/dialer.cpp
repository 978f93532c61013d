/*
 * Opens the sockets that DNS queries travel over, through an installed factory or directly. The
 * choice is made when a dialer is created, so a later change of factory does not affect dialers
 * already handed out. The direct dialer first turns host and port into one address, then opens a
 * TCP stream, a UDP socket narrowed to that server, or a plain UDP socket. The factory is
 * process-wide state behind a mutex.
 */
#include "core/engine/dns/dialer.h"

#include <mutex>

#include "core/engine/common/socket/tcp.h"

namespace engine::dns {
namespace {

namespace res = component::resolver;

std::mutex factory_mu;
DNSDialerFactory factory;

// A UDP socket that talks to one server only.
class BoundUDP final : public Conn {
 public:
  BoundUDP(UDPConnPtr pc, AddrPort remote) : pc_(std::move(pc)), remote_(remote) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      auto d = co_await pc_->ReadFrom(b);
      if (!d) co_return d.error();
      const auto& from = d->addr.AddrPortValue();
      if (from.Port() == remote_.Port() && from.Addr().Unmap() == remote_.Addr().Unmap()) co_return d->n;
    }
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_return co_await pc_->WriteTo(b, NetAddr("udp", remote_));
  }
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return NetAddr("udp", remote_); }
  Result<void> SetReadDeadline(SteadyTime t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return pc_->SetWriteDeadline(t); }

 private:
  UDPConnPtr pc_;
  AddrPort remote_;
};

class DirectDialer final : public DNSDialer {
 public:
  explicit DirectDialer(ResolverPtr r) : r_(std::move(r)) {}
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto remote = co_await Remote(ctx, network, address);
    if (!remote) co_return remote.error();
    if (network.find("tcp") != std::string::npos) {
      auto c = co_await DialTCP(ctx, *remote);
      if (!c) co_return c.error();
      co_return ConnPtr(*c);
    }
    // The local socket must be of the server's address family; port 0 lets the system choose a
    // free one.
    auto pc = ListenUDP(AddrPort(remote->Addr().Is4() ? IP::IPv4Unspecified() : IP::IPv6Unspecified(), 0));
    if (!pc) co_return pc.error();
    co_return ConnPtr(std::make_shared<BoundUDP>(*pc, *remote));
  }

  // The socket is returned unfiltered, unlike the datagram one from DialContext, so the caller
  // sees packets from any source. The address serves only to pick the family.
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address) override {
    auto remote = co_await Remote(ctx, network, address);
    if (!remote) co_return remote.error();
    auto pc = ListenUDP(AddrPort(remote->Addr().Is4() ? IP::IPv4Unspecified() : IP::IPv6Unspecified(), 0));
    if (!pc) co_return pc.error();
    co_return PacketConnPtr(*pc);
  }

 private:
  awaitable<Result<AddrPort>> Remote(Context ctx, const std::string& network, const std::string& address) {
    auto hp = SplitHostPort(address);
    if (!hp) co_return hp.error();
    auto [host, port_text] = *hp;
    int port = 0;
    for (char c : port_text) {
      // The range test runs before the multiplication, so a long digit string cannot overflow:
      // "700000" stops at its sixth digit, while "70000" leaves the loop and is refused below.
      if (c < '0' || c > '9' || port > 65535) co_return Errorf("dial %s %s: unknown port", network, address);
      port = port * 10 + (c - '0');
    }
    if (port > 65535) co_return Errorf("dial %s %s: invalid port", network, address);
    IP ip;
    if (auto lit = IP::Parse(host)) {
      ip = *lit;
    } else {
      auto resolved = co_await res::ResolveIPWithResolver(ctx, host, r_);
      if (!resolved) co_return resolved.error();
      ip = *resolved;
    }
    // Unmapping turns an IPv4-mapped address into plain IPv4, so the callers' Is4 test picks an
    // IPv4 socket for it.
    co_return AddrPort(ip.Unmap(), static_cast<uint16_t>(port));
  }

  ResolverPtr r_;
};

}  // namespace

void SetDNSDialerFactory(DNSDialerFactory f) {
  std::lock_guard lk(factory_mu);
  factory = std::move(f);
}

DNSDialerPtr NewDirectDNSDialer(ResolverPtr r) { return std::make_shared<DirectDialer>(std::move(r)); }

DNSDialerPtr NewDNSDialer(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxy_name) {
  DNSDialerFactory f;
  {
    std::lock_guard lk(factory_mu);
    // Copied so that the factory runs without the lock; one that itself came back to these
    // functions would otherwise deadlock.
    f = factory;
  }
  if (f) return f(std::move(r), std::move(adapter), std::move(proxy_name));
  return NewDirectDNSDialer(std::move(r));
}

}  // namespace engine::dns

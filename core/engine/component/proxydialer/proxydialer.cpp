/*
 * Turns a dial request into metadata, hands it to an outbound adapter and returns the resulting
 * connection, wrapped by a tracker if one applies. ProxyDialer does this work; the by-name dialer
 * looks up its adapter and then builds a ProxyDialer for that one call. The other two wrappers
 * only delay a call or reshape its address before passing it on. The trackers are shared by the
 * whole process and are read anew for each connection.
 */
#include "core/engine/component/proxydialer/proxydialer.h"

#include <mutex>

#include "core/engine/common/net/conn.h"

namespace engine::component::proxydialer {

namespace {

std::mutex trackers_mu;
Trackers trackers;

// Returns a copy, so a tracker runs after the mutex is released and may take its time or even call
// SetTrackers.
Trackers CurrentTrackers() {
  std::lock_guard lock(trackers_mu);
  return trackers;
}

class ProxyDialer final : public constant::Dialer {
 public:
  ProxyDialer(constant::ProxyAdapterPtr proxy, bool statistic) : proxy_(std::move(proxy)), statistic_(statistic) {}

  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::INNER;
    // An address without a port fails here, before the adapter is asked for anything.
    if (auto r = m->SetRemoteAddress(address); !r) co_return r.error();
    // Matches udp anywhere in the name, so udp4 takes this path too.
    if (network.find("udp") != std::string::npos) {
      auto pc = co_await listenPacket(ctx, m);
      if (!pc) co_return pc.error();
      // The stream below is bound to m->DstIP, so a host name must first be resolved into m.
      if (!m->Resolved()) {
        // On failure the packet connection is closed here, since the caller gets only the error
        // and could not close it.
        if (auto r = co_await (*pc)->ResolveUDP(ctx, m); !r) {
          (void)(*pc)->Close();
          co_return r.error();
        }
      }
      // Aimed at the one destination and used as a stream: writes go there, reads give the payloads.
      co_return common::net::NewBindPacketConn(*pc, NetAddr("udp", AddrPort(m->DstIP, m->DstPort)));
    }
    auto c = co_await proxy_->DialContext(ctx, m);
    if (!c) co_return c.error();
    if (statistic_) {
      // Without an installed tracker the connection is returned as it is, even when statistics are
      // on.
      if (auto t = CurrentTrackers(); t.tcp) co_return t.tcp(*c, m);
    }
    co_return ConnPtr(*c);
  }

  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string,
                                                AddrPort rAddrPort) override {
    // Tests for a prefix: udp and udp6 pass, tcp is refused before the adapter is reached.
    if (network.rfind("udp", 0) != 0)
      co_return Errorf("proxyDialer only support udp network, but got: %s", network);
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::INNER;
    m->DstIP = rAddrPort.Addr();
    m->DstPort = rAddrPort.Port();
    auto pc = co_await listenPacket(ctx, m);
    if (!pc) co_return pc.error();
    co_return PacketConnPtr(*pc);
  }

 private:
  // Shared by both public methods. It marks the metadata as UDP before the adapter sees it, and
  // wraps the connection at once, so later calls on it, including Close after a failed resolve, go
  // through the tracker.
  awaitable<Result<constant::PacketConnPtr>> listenPacket(Context ctx, constant::MetadataPtr m) {
    m->NetWork = constant::NetWork::UDP;
    auto pc = co_await proxy_->ListenPacketContext(ctx, m);
    if (!pc) co_return pc.error();
    if (statistic_) {
      if (auto t = CurrentTrackers(); t.udp) co_return t.udp(*pc, m);
    }
    co_return *pc;
  }

  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

class ByNameProxyDialer final : public constant::Dialer {
 public:
  ByNameProxyDialer(std::string name, std::shared_ptr<constant::Tunnel> tunnel)
      : name_(std::move(name)), tunnel_(std::move(tunnel)) {}

  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    // Looked up for every dial, so a changed proxy table takes effect at the next one. The local d
    // keeps the temporary dialer alive while its coroutine runs.
    auto d = Resolve();
    if (!d) co_return d.error();
    co_return co_await (*d)->DialContext(ctx, network, address);
  }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override {
    auto d = Resolve();
    if (!d) co_return d.error();
    co_return co_await (*d)->ListenPacket(ctx, network, address, rAddrPort);
  }

 private:
  Result<constant::DialerPtr> Resolve() const {
    // Only this namespace's Tunnel has a proxy table. A null tunnel fails the cast as well and is
    // reported as <nil>.
    auto t = std::dynamic_pointer_cast<Tunnel>(tunnel_);
    if (!t) {
      std::string type = tunnel_ ? "*" + fmtdetail::TypeName(typeid(*tunnel_)) : "<nil>";
      return Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: %s", type);
    }
    // Proxies returns the map by value, so the iterator needs this local copy to stay alive.
    auto proxies = t->Proxies();
    auto it = proxies.find(name_);
    if (it == proxies.end()) return Errorf("proxyName[%s] not found", name_);
    // Dials by name always ask for statistics.
    return constant::DialerPtr(std::make_shared<ProxyDialer>(it->second, true));
  }

  std::string name_;
  std::shared_ptr<constant::Tunnel> tunnel_;
};

class AddrDialerImpl final : public AddrDialer {
 public:
  explicit AddrDialerImpl(constant::DialerPtr d) : d_(std::move(d)) {}
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, Socksaddr destination) override {
    // Not a coroutine itself: it returns the inner dialer's awaitable, so that dialer must stay
    // alive until the caller has finished awaiting.
    return d_->DialContext(std::move(ctx), std::move(network), destination.String());
  }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, Socksaddr destination) override {
    return d_->ListenPacket(std::move(ctx), "udp", "", AddrPort(destination.Addr, destination.Port));
  }

 private:
  constant::DialerPtr d_;
};

}  // namespace

void SetTrackers(Trackers t) {
  // Affects later connections; a dial that has already copied the old set still uses it.
  std::lock_guard lock(trackers_mu);
  trackers = std::move(t);
}

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<ProxyDialer>(std::move(proxy), statistic);
}

constant::DialerPtr NewByName(std::string proxy_name, std::shared_ptr<constant::Tunnel> tunnel) {
  return std::make_shared<ByNameProxyDialer>(std::move(proxy_name), std::move(tunnel));
}

awaitable<Result<ConnPtr>> SlowDownDialer::DialContext(Context ctx, std::string network, std::string address) {
  // The copy holds the dialer for the whole wait, even if the public member is replaced meanwhile.
  auto d = Dialer;
  // The lambda refers to this coroutine's parameters, which stay valid because Do is awaited here.
  co_return co_await slowdown::Do(Slowdown, ctx, [&]() { return d->DialContext(ctx, network, address); });
}

awaitable<Result<PacketConnPtr>> SlowDownDialer::ListenPacket(Context ctx, std::string network, std::string address,
                                                              AddrPort rAddrPort) {
  auto d = Dialer;
  co_return co_await slowdown::Do(Slowdown, ctx,
                                  [&]() { return d->ListenPacket(ctx, network, address, rAddrPort); });
}

std::string Socksaddr::String() const {
  // The name wins when both are set: host.test with port 8443 gives host.test:8443, and Addr is
  // ignored.
  if (!Fqdn.empty()) return JoinHostPort(Fqdn, Port);
  return JoinHostPort(Addr.String(), Port);
}

std::shared_ptr<AddrDialer> NewAddrDialer(constant::DialerPtr dialer) {
  return std::make_shared<AddrDialerImpl>(std::move(dialer));
}

}  // namespace engine::component::proxydialer

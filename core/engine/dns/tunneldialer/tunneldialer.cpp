/*
 * Opens the connections that upstream DNS clients use, either as a direct socket or through an
 * outbound. Each dial builds a metadata record for the server, resolves its name where an address
 * is needed, and then picks the path. Outbound connections are logged through the router and
 * wrapped in a tracker for the statistics manager; direct ones are neither. The rules run on a
 * record that already holds the address, so resolving comes first on that path.
 */
#include "core/engine/dns/tunneldialer/tunneldialer.h"

#include "core/engine/common/net/conn.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/statistic/tracker.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::dns {

namespace res = component::resolver;
namespace dialer = component::dialer;
using constant::Metadata;
using constant::MetadataPtr;

namespace {

class tunnelRouter final : public Router {
 public:
  constant::ProxyAdapterPtr Proxy(const std::string& name) const override {
    // Fetched on every call, so a dialer made earlier looks its outbound up in the tables current
    // at the time of the dial.
    auto tables = tunnel::CurrentTables();
    auto it = tables->proxies->find(name);
    if (it == tables->proxies->end()) return nullptr;
    return it->second;
  }
  awaitable<Result<Route>> ResolveMetadata(MetadataPtr metadata) override {
    auto r = co_await tunnel::ResolveMetadata(std::move(metadata));
    if (!r) co_return r.error();
    co_return Route{r->proxy, r->rule};
  }
  void LogMetadata(const Metadata& m, const constant::RulePtr& rule, const constant::Connection& conn) override {
    tunnel::internal::LogMetadata(m, rule, conn);
  }
  void LogMetadataErr(const Metadata& m, const constant::RulePtr& rule, const constant::ProxyAdapterPtr& proxy,
                      const Error& err) override {
    tunnel::internal::LogMetadataErr(m, rule, std::dynamic_pointer_cast<constant::Proxy>(proxy), err);
  }
};

// Also matches forms such as tcp4 and tcp6; DialContext treats every other network as UDP.
bool IsTCP(const std::string& network) { return network.find("tcp") != std::string::npos; }

std::vector<dialer::Option> Options(const std::string& iface) {
  std::vector<dialer::Option> opts;
  if (!iface.empty()) opts.push_back(dialer::WithInterface(iface));
  return opts;
}

}  // namespace

RouterPtr TunnelRouter() {
  static const RouterPtr router = std::make_shared<tunnelRouter>();
  return router;
}

// Does nothing when DstIP is already valid, so DialContext and choose can both call it without a
// second lookup. Host stays as it was.
awaitable<Result<void>> TunnelDNSDialer::resolveDst(Context ctx, Metadata& m) {
  if (m.DstIP.IsValid()) co_return Ok();
  auto ip = co_await res::ResolveIPWithResolver(ctx, m.Host, r_);
  if (!ip) co_return ip.error();
  m.DstIP = *ip;
  co_return Ok();
}

// The order decides: a fixed adapter wins over the name, an empty name means direct, then come
// RULES, the proxy table and last an interface name. A result with no adapter tells the callers to
// dial directly.
awaitable<Result<TunnelDNSDialer::Choice>> TunnelDNSDialer::choose(Context ctx, MetadataPtr m) {
  Choice c{proxyAdapter_, nullptr, {}};
  if (c.adapter || proxyName_.empty()) co_return c;
  if (proxyName_ == "RULES") {
    auto r = co_await resolveDst(ctx, *m);
    if (!r) co_return r.error();
    auto route = co_await router_->ResolveMetadata(m);
    if (!route) co_return route.error();
    c.adapter = route->proxy;
    c.rule = route->rule;
    co_return c;
  }
  if (auto p = router_->Proxy(proxyName_)) {
    c.adapter = std::move(p);
    // Records the outbound asked for by name; a fixed adapter or a rule match does not set it
    // here.
    m->SpecialProxy = proxyName_;
    co_return c;
  }
  // Not an outbound: the name of a network interface.
  c.iface = proxyName_;
  co_return c;
}

// The caller must have checked that c.adapter is set. An outbound without UDP is refused before
// any attempt and so is not logged, while a failed attempt is.
awaitable<Result<std::shared_ptr<tunnel::statistic::udpTracker>>> TunnelDNSDialer::listenThrough(Context ctx,
                                                                                                const Choice& c,
                                                                                                MetadataPtr m) {
  if (!c.adapter->SupportUDP()) co_return Errorf("proxy adapter [%s] UDP is not supported", c.adapter->Name());
  auto pc = co_await c.adapter->ListenPacketContext(ctx, m);
  if (!pc) {
    router_->LogMetadataErr(*m, c.rule, c.adapter, pc.error());
    co_return pc.error();
  }
  router_->LogMetadata(*m, c.rule, **pc);
  co_return tunnel::statistic::NewUDPTracker(*pc, manager_, m, c.rule.get(), 0, 0, false);
}

awaitable<Result<ConnPtr>> TunnelDNSDialer::DialContext(Context ctx, std::string network, std::string address) {
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::INNER;
  m->NetWork = constant::NetWork::TCP;
  if (auto r = m->SetRemoteAddress(address); !r) co_return r.error();
  const bool tcp = IsTCP(network);
  if (!tcp) {
    m->NetWork = constant::NetWork::UDP;
    // UDP needs the address up front: the bound flow and the direct target are both built from the
    // record's address. For TCP the name may stay unresolved.
    auto r = co_await resolveDst(ctx, *m);
    if (!r) co_return r.error();
  }
  auto choice = co_await choose(ctx, m);
  if (!choice) co_return choice.error();

  if (!tcp) {
    if (choice->adapter) {
      auto tracker = co_await listenThrough(ctx, *choice, m);
      if (!tracker) co_return tracker.error();
      // Gives the packet flow a single peer, so the DNS client's plain writes go to the server's
      // address.
      co_return common::net::NewBindPacketConn(*tracker, NetAddr("udp", *m->UDPAddr()));
    }
    const std::string target = JoinHostPort(m->DstIP.Unmap().String(), std::to_string(m->DstPort));
    co_return co_await dialer::DialContext(ctx, network, target, Options(choice->iface));
  }

  if (choice->adapter) {
    if (choice->adapter->IsL3Protocol(*m)) {
      // An IP-layer outbound works with addresses, so the name is resolved here and then removed
      // from the record.
      auto r = co_await resolveDst(ctx, *m);
      if (!r) co_return r.error();
      m->Host.clear();
    }
    auto conn = co_await choice->adapter->DialContext(ctx, m);
    if (!conn) {
      router_->LogMetadataErr(*m, choice->rule, choice->adapter, conn.error());
      co_return conn.error();
    }
    router_->LogMetadata(*m, choice->rule, **conn);
    co_return ConnPtr(tunnel::statistic::NewTCPTracker(*conn, manager_, m, choice->rule.get(), 0, 0, false));
  }
  auto opts = Options(choice->iface);
  // The unchanged address may still hold a name, which is to be looked up with this dialer's
  // resolver.
  opts.push_back(dialer::WithResolver(r_));
  co_return co_await dialer::DialContext(ctx, network, address, std::move(opts));
}

awaitable<Result<PacketConnPtr>> TunnelDNSDialer::ListenPacket(Context ctx, std::string network, std::string address) {
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::INNER;
  m->NetWork = constant::NetWork::UDP;
  if (auto r = m->SetRemoteAddress(address); !r) co_return r.error();
  if (auto r = co_await resolveDst(ctx, *m); !r) co_return r.error();
  auto choice = co_await choose(ctx, m);
  if (!choice) co_return choice.error();
  if (choice->adapter) {
    auto tracker = co_await listenThrough(ctx, *choice, m);
    if (!tracker) co_return tracker.error();
    co_return PacketConnPtr(*tracker);
  }
  auto d = dialer::NewDialer(Options(choice->iface));
  co_return co_await d->ListenPacket(ctx, network, "", AddrPort(m->DstIP.Unmap(), m->DstPort));
}

DNSDialerPtr NewTunnelDNSDialer(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxy_name, RouterPtr router) {
  return std::make_shared<TunnelDNSDialer>(std::move(r), std::move(adapter), std::move(proxy_name), std::move(router),
                                           tunnel::statistic::GlobalManager());
}

void InstallTunnelDNSDialer() {
  SetDNSDialerFactory([](ResolverPtr r, ProxyAdapterPtr adapter, std::string proxy_name) {
    return NewTunnelDNSDialer(std::move(r), std::move(adapter), std::move(proxy_name));
  });
}

}  // namespace engine::dns

/*
 * Opens TCP and UDP sockets on a tunnel's user-space IP stack, and builds the resolver whose
 * queries travel back through the same outbound. Dials and listens keep one order: start the
 * tunnel, fetch the session's stack, then open on it, because the start can succeed and the
 * session still be gone a moment later. The name servers point back at the outbound that holds
 * their resolver, so a weak adapter stands between them and breaks the ownership cycle.
 */
#include "core/engine/adapter/outbound/stack_backed.h"

#include "core/engine/adapter/outbound/ipstack/netdialer.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/dns/resolver.h"

namespace engine::adapter::outbound {
namespace {

component::resolver::ResolverPtr Or(component::resolver::ResolverPtr r) {
  return r ? r : component::resolver::DefaultResolver();
}

}  // namespace

component::dialer::NetDialerPtr StackBackedAdapter::StackNetDialer(const std::shared_ptr<ipstack::Stack>& stack) {
  return std::make_shared<ipstack::ipStackNetDialer>(stack);
}

awaitable<Result<constant::ConnPtr>> StackBackedAdapter::DialContext(Context ctx, MetadataPtr metadata) {
  // Keeps the adapter alive while the coroutine is suspended, as the caller may drop its last
  // reference during an await.
  auto self = shared_from_this();
  if (auto r = co_await EnsureStarted(ctx); !r) co_return r.error();
  auto stack = CurrentStack();
  if (!stack) co_return ErrNetClosing;
  auto resolver = TunnelResolver();
  Result<ConnPtr> c = ErrNetClosing;
  if (!metadata->DstIP.IsValid() || resolver) {
    // The engine dialer resolves the name (through the tunnel when it has a resolver) by the
    // ip-version preference and opens each candidate on the stack.
    auto opts = ToDialerOptions(base_.GetDialOptions());
    opts.push_back(component::dialer::WithResolver(Or(resolver)));
    // Passes on the stack checked above instead of asking again, so the default net dialer stays
    // with the session that was found running.
    opts.push_back(component::dialer::WithNetDialer(StackNetDialer(stack)));
    c = co_await component::dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts));
  } else {
    const IP ip = metadata->DstIP.Is4In6() ? metadata->DstIP.Unmap() : metadata->DstIP;
    c = co_await stack->DialTCP(ctx, "tcp", AddrPort(), AddrPort(ip, metadata->DstPort));
  }
  if (!c) co_return c.error();
  // A result can be a success and still hold a null pointer, so both are checked before the
  // connection is wrapped.
  if (!*c) co_return NewError("conn is nil");
  co_return NewConn(*c, *this);
}

// Writes the answer into the shared metadata, where the caller then reads it. An empty Host skips
// the lookup and still returns Ok, whatever DstIP holds.
awaitable<Result<void>> StackBackedAdapter::ResolveUDP(Context ctx, MetadataPtr metadata) {
  auto resolver = TunnelResolver();
  if ((!metadata->DstIP.IsValid() || resolver) && !metadata->Host.empty()) {
    auto ip = co_await ResolveIPWithResolver(std::move(ctx), metadata->Host, base_.Prefer(), Or(resolver));
    if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
    metadata->DstIP = *ip;
  }
  co_return Ok();
}

awaitable<Result<constant::PacketConnPtr>> StackBackedAdapter::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (auto r = co_await EnsureStarted(ctx); !r) co_return r.error();
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  // Fetched after the lookup and not before it, since the session can end while the query is
  // awaited.
  auto stack = CurrentStack();
  if (!stack) co_return ErrNetClosing;
  auto pc = co_await stack->ListenUDP(ctx, "udp", AddrPort());
  if (!pc) co_return pc.error();
  if (!*pc) co_return NewError("packetConn is nil");
  co_return NewPacketConn(*pc, std::static_pointer_cast<ProxyAdapter>(self));
}

constant::ProxyInfo StackBackedAdapter::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = dialerProxy_;
  return info;
}

namespace {

// The tunnel resolver of an outbound without an IPv6 address.
class IPv4OnlyResolver final : public component::resolver::Resolver {
 public:
  explicit IPv4OnlyResolver(component::resolver::ResolverPtr inner) : inner_(std::move(inner)) {}
  void ClearCache() override { inner_->ClearCache(); }
  awaitable<Result<component::resolver::Msg>> ExchangeContext(Context ctx, component::resolver::Msg m) override {
    return inner_->ExchangeContext(std::move(ctx), std::move(m));
  }
  bool Invalid() const override { return inner_->Invalid(); }
  // A lookup open to both families is narrowed to IPv4, so a caller with no preference gets no
  // IPv6 address either.
  awaitable<Result<std::vector<IP>>> LookupIP(Context ctx, std::string host) override {
    return inner_->LookupIPv4(std::move(ctx), std::move(host));
  }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context ctx, std::string host) override {
    return inner_->LookupIPv4(std::move(ctx), std::move(host));
  }
  // Fails at once without asking the inner resolver, so no query is spent on an answer that would
  // be dropped.
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string) override {
    co_return component::resolver::ErrIPNotFound;
  }
  void ResetConnection() override { inner_->ResetConnection(); }
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override {
    return inner_->ResolveECH(std::move(ctx), std::move(host));
  }

 private:
  component::resolver::ResolverPtr inner_;
};


// Name, address and type are copied at construction and stay readable after the outbound is gone;
// the forwarding calls lock the weak pointer anew each time.
class WeakProxyAdapter final : public constant::ProxyAdapter {
 public:
  explicit WeakProxyAdapter(std::weak_ptr<constant::ProxyAdapter> inner) : inner_(std::move(inner)) {
    // If the outbound has already expired here, the name and address stay empty and the type keeps
    // its default.
    if (auto a = inner_.lock()) {
      name_ = a->Name();
      addr_ = a->Addr();
      type_ = a->Type();
    }
  }
  std::string Addr() const override { return addr_; }
  // Closing is the owner's business, never a name server's.
  Result<void> Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override {
    auto a = inner_.lock();
    if (!a) co_return ErrNetClosing;
    // The strong reference `a` lives in this coroutine's frame, so the outbound cannot be freed
    // before the dial it is running returns.
    co_return co_await a->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const Metadata& m) const override {
    auto a = inner_.lock();
    return a && a->IsL3Protocol(m);
  }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override {
    auto a = inner_.lock();
    if (!a) co_return ErrNetClosing;
    co_return co_await a->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override {
    auto a = inner_.lock();
    if (!a) return ErrNetClosing;
    return a->MarshalJSON();
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override {
    auto a = inner_.lock();
    return a ? a->ProxyInfo() : constant::ProxyInfo{};
  }
  bool SupportUDP() const override {
    auto a = inner_.lock();
    return a && a->SupportUDP();
  }
  bool SupportUOT() const override {
    auto a = inner_.lock();
    return a && a->SupportUOT();
  }
  AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }

 private:
  std::weak_ptr<constant::ProxyAdapter> inner_;
  std::string name_, addr_;
  AdapterType type_{};
};

}  // namespace

constant::ProxyAdapterPtr NewWeakProxyAdapter(std::weak_ptr<constant::ProxyAdapter> inner) {
  return std::make_shared<WeakProxyAdapter>(std::move(inner));
}

component::resolver::ResolverPtr NewTunnelResolver(std::weak_ptr<constant::ProxyAdapter> outbound,
                                                   std::vector<dns::NameServer> servers,
                                                   const std::vector<Prefix>& prefixes) {
  auto weak = NewWeakProxyAdapter(std::move(outbound));
  // The servers share one weak adapter, and it must be set before the list is moved into the
  // config below.
  for (auto& s : servers) s.ProxyAdapter = weak;
  dns::Config cfg;
  cfg.NameServer = std::move(servers);
  auto rs = std::make_shared<dns::Resolvers>(dns::NewResolver(cfg));
  for (const auto& p : prefixes)
    if (p.Addr().Is6()) return rs;
  return std::make_shared<IPv4OnlyResolver>(std::move(rs));
}

}  // namespace engine::adapter::outbound

/*
 * Holds what the outbounds have in common: settings and how they become dial options, default dial
 * methods, and the wrappers around finished connections. An outbound dials through its base's
 * dialer, runs its protocol on the result and passes the stream to NewConn or NewPacketConn, which
 * start the chain of adapter names. AutoCloseProxyAdapter sits around a whole adapter and puts a
 * reference to itself into the connections it hands out, so the adapter lasts as long as they do.
 */
#include "core/engine/adapter/outbound/base.h"

#include <nlohmann/json.hpp>

#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {

const Error ErrNoSupport = NewError("no support");

// The first match wins: a dialer set through the API, then a named proxy, then a direct dialer.
// opts reaches the direct one alone, so interface, mark and stack settings don't apply to the
// other two.
constant::DialerPtr BasicOption::NewDialer(const DialOptions& opts) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return component::proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return component::dialer::NewDialer(ToDialerOptions(opts));
}

// Four flags in a row go by position: udp, xudp, tfo, mptcp. The id is drawn anew per
// construction, so rebuilding an outbound from the same options changes it.
Base::Base(std::string name, std::string addr, AdapterType tp, std::string pdName, bool udp, bool xudp, bool tfo,
           bool mptcp, std::string iface, int rmark, DNSPrefer prefer)
    : name_(std::move(name)),
      addr_(std::move(addr)),
      tp_(tp),
      pdName_(std::move(pdName)),
      udp_(udp),
      xudp_(xudp),
      tfo_(tfo),
      mpTcp_(mptcp),
      iface_(std::move(iface)),
      rmark_(rmark),
      prefer_(prefer),
      id_(common::utils::NewUUIDV4()) {}

// Covers what the base knows; an outbound with more to report, such as its dialer proxy, overrides
// this and adds to the result.
constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mpTcp_;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  info.ProviderName = pdName_;
  return info;
}

std::string Base::MarshalJSON() const {
  nlohmann::json j;  // an ordered map: "id" sorts before "type"
  j["id"] = Id();
  j["type"] = std::string(constant::ToString(tp_));
  return j.dump();
}

// Adds an option just for settings that differ from the default, so an unconfigured base yields an
// empty list. IPv4Only becomes a single-stack option with the value 4, IPv4Prefer a preference
// without a value.
DialOptions Base::GetDialOptions() const {
  using K = DialOption::Kind;
  DialOptions opts;
  if (!iface_.empty()) opts.push_back({K::Interface, iface_});
  if (rmark_ != 0) opts.push_back({K::RoutingMark, {}, rmark_});
  switch (prefer_) {
    case DNSPrefer::IPv4Only: opts.push_back({K::OnlySingleStack, {}, 4}); break;
    case DNSPrefer::IPv6Only: opts.push_back({K::OnlySingleStack, {}, 6}); break;
    case DNSPrefer::IPv4Prefer: opts.push_back({K::PreferIPv4}); break;
    case DNSPrefer::IPv6Prefer: opts.push_back({K::PreferIPv6}); break;
    default: break;
  }
  if (tfo_) opts.push_back({K::TFO});
  if (mpTcp_) opts.push_back({K::MPTCP});
  return opts;
}

// Writes the address into the caller's metadata. An address already present is kept without a
// lookup, and a failed lookup leaves the metadata as it was.
awaitable<Result<void>> Base::ResolveUDP(Context ctx, MetadataPtr metadata) const {
  if (metadata->DstIP.IsValid()) co_return Ok();
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), metadata->Host, prefer_,
                                          component::resolver::DefaultResolver());
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  metadata->DstIP = *ip;
  co_return Ok();
}

// Refusing is the default, so an outbound overrides just the kinds of traffic it can carry.
awaitable<Result<constant::ConnPtr>> BaseAdapter::DialContext(Context, MetadataPtr) { co_return ErrNoSupport; }
awaitable<Result<constant::PacketConnPtr>> BaseAdapter::ListenPacketContext(Context, MetadataPtr) {
  co_return ErrNoSupport;
}

// Dials the outbound's server, lets handshake turn the raw connection into the proxied stream and
// wraps that. The adapter is used again after both awaits, so the caller has to keep it alive, as
// AnyTLS::DialContext does with self.
awaitable<Result<constant::ConnPtr>> BaseAdapter::DialStream(Context ctx, MetadataPtr metadata, StreamHandshake handshake) {
  auto c = co_await base_.dialer->DialContext(ctx, "tcp", base_.Addr());
  if (!c) co_return Errorf("%s connect error: %w", base_.Addr(), c.error());
  auto s = co_await handshake(ctx, *c, *metadata);
  // The handshake got a copy of the pointer, so the raw connection is still held here and is
  // closed on failure. Its error is passed on unchanged, while a dial error gains the server
  // address.
  if (!s) {
    (void)(*c)->Close();
    co_return s.error();
  }
  co_return NewConn(*s, *this);
}

namespace {

// Both chains grow together, so the same index names an adapter and its provider; the provider
// entry may be empty.
void Append(constant::Chain& chain, constant::Chain& pd, const constant::ProxyAdapter& a) {
  chain.push_back(a.Name());
  pd.push_back(a.ProxyInfo().ProviderName);
}

// All stream operations go to the wrapped stream; the relay may bypass this layer.
class ProxiedConn final : public common::buf::ForwardingConn<engine::Conn, constant::Conn>, public AddRef {
 public:
  ProxiedConn(ConnPtr c, std::string adapterAddr) : ForwardingConn(std::move(c)), adapterAddr_(std::move(adapterAddr)) {}

  void AppendToChains(const constant::ProxyAdapter& a) override { Append(chain_, pdChain_, a); }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override {
    // The peer's real address is preferred, as host name or IP text. If it can't be used, the host
    // of the configured address answers: a.example:443 gives a.example, and text that doesn't
    // split gives an empty string.
    NetAddr ra = c_->RemoteAddr();
    if (ra) {
      Metadata m;
      if (m.SetRemoteAddr(ra) && m.Valid()) return m.Host.empty() ? m.DstIP.String() : m.Host;
    }
    auto hp = SplitHostPort(adapterAddr_);
    return hp ? hp->first : std::string();
  }
  // The objects are never read; holding them keeps them alive until this connection is destroyed.
  void AddReference(std::shared_ptr<const void> object) override { refs_.push_back(std::move(object)); }

 private:
  std::string adapterAddr_;
  constant::Chain chain_, pdChain_;
  std::vector<std::shared_ptr<const void>> refs_;
};

class ProxiedPacketConn final : public common::buf::WrapperPacketConn<engine::PacketConn, constant::PacketConn>,
                                public AddRef {
 public:
  // The adapter is moved into adapter_ first and then read through the member. That works because
  // members are initialised in declaration order and adapter_ is declared first; moving it behind
  // the strings would read a null pointer.
  ProxiedPacketConn(engine::PacketConnPtr pc, std::shared_ptr<ProxyAdapter> adapter)
      : WrapperPacketConn(std::move(pc)),
        adapter_(std::move(adapter)),
        adapterName_(adapter_->Name()),
        connID_(common::utils::NewUUIDV4().String()),
        adapterAddr_(adapter_->Addr()) {}
  NetAddr LocalAddr() const override {
    // Name plus a random id gives two connections of one adapter different local addresses; the
    // real one stays attached as the raw address.
    return NetAddr::Host(adapterName_, connID_, 0).WithRaw(pc_->LocalAddr());
  }

  void AppendToChains(const constant::ProxyAdapter& a) override { Append(chain_, pdChain_, a); }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override {
    auto hp = SplitHostPort(adapterAddr_);
    return hp ? hp->first : std::string();
  }
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  // Hands the read to the wrapped connection if it can return packets in its own buffer, and
  // otherwise reads into buf_.
  awaitable<Result<Packet>> WaitReadFrom() override {
    if (auto* inner = dynamic_cast<constant::PacketConn*>(pc_.get())) co_return co_await inner->WaitReadFrom();
    if (auto* inner = dynamic_cast<PacketWaitReader*>(pc_.get())) co_return co_await inner->WaitReadFrom();
    // Allocated on the first read that needs it and then reused. 65535 bytes hold any UDP payload.
    if (buf_.empty()) buf_.resize(65535);
    auto r = co_await pc_->ReadFrom(buf_);
    if (!r) co_return r.error();
    // The data points into buf_, so it is valid until the next read here and must be used or
    // copied before that.
    co_return Packet{std::span<const uint8_t>(buf_.data(), r->n), {}, r->addr};
  }
  void AddReference(std::shared_ptr<const void> object) override { refs_.push_back(std::move(object)); }

 private:
  std::shared_ptr<ProxyAdapter> adapter_;
  std::string adapterName_, connID_, adapterAddr_;
  constant::Chain chain_, pdChain_;
  std::vector<uint8_t> buf_;
  std::vector<std::shared_ptr<const void>> refs_;
};

}  // namespace

constant::ConnPtr NewConn(ConnPtr stream, const constant::ProxyAdapter& adapter) {
  auto c = std::make_shared<ProxiedConn>(std::move(stream), adapter.Addr());
  c->AppendToChains(adapter);
  return c;
}

constant::PacketConnPtr NewPacketConn(PacketConnPtr pc, std::shared_ptr<ProxyAdapter> adapter) {
  // adapter is copied and not moved, because the next line still needs it.
  auto c = std::make_shared<ProxiedPacketConn>(std::move(pc), adapter);
  c->AppendToChains(*adapter);
  return c;
}

// The inner adapter is closed once. Later calls return the stored result, and a call made during
// the close waits for it.
Result<void> AutoCloseProxyAdapter::Close() {
  std::call_once(once_, [&] {
    log::Debugln("Closing outdated proxy [%s]", inner_->Name());
    closeErr_ = inner_->Close();
  });
  return closeErr_;
}

awaitable<Result<constant::ConnPtr>> AutoCloseProxyAdapter::DialContext(Context ctx, MetadataPtr metadata) {
  auto r = co_await inner_->DialContext(std::move(ctx), std::move(metadata));
  // The connection holds this wrapper, and through it the inner adapter, until it is destroyed. A
  // connection type without AddRef is returned as it is, with no such hold.
  if (r)
    if (auto* ref = dynamic_cast<AddRef*>(r->get())) ref->AddReference(shared_from_this());
  co_return r;
}

awaitable<Result<constant::PacketConnPtr>> AutoCloseProxyAdapter::ListenPacketContext(Context ctx,
                                                                                        MetadataPtr metadata) {
  auto r = co_await inner_->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (r)
    if (auto* ref = dynamic_cast<AddRef*>(r->get())) ref->AddReference(shared_from_this());
  co_return r;
}

// Shared ownership is required, since the dial methods call shared_from_this.
std::shared_ptr<AutoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr inner) {
  return std::make_shared<AutoCloseProxyAdapter>(std::move(inner));
}

}  // namespace engine::adapter::outbound

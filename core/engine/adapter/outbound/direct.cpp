#include "core/engine/adapter/outbound/direct.h"

#include <cstdlib>

#include "core/engine/adapter/outbound/util.h"

namespace engine::adapter::outbound {

const Error ErrRejectLoopback = NewError("reject loopback connection");

Result<void> LoopBackDetector::CheckConn(const Metadata& m) const {
  if (!m.SourceValid()) return Ok();
  std::lock_guard l(mu_);
  if (locals_.contains(m.SourceAddrPort().String())) return Errorf("%w to: %s", ErrRejectLoopback, m.RemoteAddress());
  return Ok();
}

std::shared_ptr<const void> LoopBackDetector::Track(const AddrPort& local) {
  std::string key = AddrPort(local.Addr().Unmap(), local.Port()).String();
  {
    std::lock_guard l(mu_);
    locals_.insert(key);
  }
  struct Token {
    LoopBackDetector* d = nullptr;
    std::string key;
    ~Token() {
      if (!d) return;
      std::lock_guard l(d->mu_);
      if (auto it = d->locals_.find(key); it != d->locals_.end()) d->locals_.erase(it);
    }
  };
  auto t = std::make_shared<Token>();  // built in place: a moved-from copy would forget the key
  t->d = this;
  t->key = std::move(key);
  return t;
}

namespace {
bool LoopGuardEnabled() {
  const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
  if (!v) return true;
  std::string s(v);
  return !(s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True");
}
}  // namespace

Direct::Direct(Base base, bool loopGuard) : BaseAdapter(std::move(base)) {
  if (loopGuard) loopBack_ = std::make_unique<LoopBackDetector>();
}

awaitable<Result<constant::ConnPtr>> Direct::DialContext(Context ctx, MetadataPtr metadata) {
  if (loopBack_)
    if (auto r = loopBack_->CheckConn(*metadata); !r) co_return r.error();
  // Names of direct connections resolve through the direct resolver; until it is wired in,
  // the system dialer's own lookup stands for it.
  auto d = NewSystemDialer(base_.GetDialOptions());
  auto s = co_await d->DialContext(std::move(ctx), "tcp", metadata->RemoteAddress());
  if (!s) co_return s.error();
  NetAddr local = (*s)->LocalAddr();
  auto c = NewConn(*s, *this);
  if (loopBack_ && local.IsIP())
    if (auto* ref = dynamic_cast<AddRef*>(c.get())) ref->AddReference(loopBack_->Track(local.AddrPortValue()));
  co_return c;
}

awaitable<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (loopBack_)
    if (auto r = loopBack_->CheckConn(*metadata); !r) co_return r.error();
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto d = NewSystemDialer(base_.GetDialOptions());
  auto pc = co_await d->ListenPacket(std::move(ctx), "udp", "", AddrPort(metadata->DstIP.Unmap(), metadata->DstPort));
  if (!pc) co_return pc.error();
  NetAddr local = (*pc)->LocalAddr();
  auto c = NewPacketConn(*pc, std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
  if (loopBack_ && local.IsIP())
    if (auto* ref = dynamic_cast<AddRef*>(c.get())) ref->AddReference(loopBack_->Track(local.AddrPortValue()));
  co_return c;
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(Base("DIRECT", "", AdapterType::Direct, "", true, false, false, false, "", 0,
                                       DNSPrefer::DualStack),
                                  LoopGuardEnabled());
}

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(Base("COMPATIBLE", "", AdapterType::Compatible, "", true, false, false, false, "",
                                       0, DNSPrefer::DualStack),
                                  LoopGuardEnabled());
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o) {
  const auto& b = o.basic;
  return std::make_shared<Direct>(Base(o.Name, "", AdapterType::Direct, b.ProviderName, true, false, b.TFO, b.MPTCP,
                                       b.Interface, b.RoutingMark, b.IPVersion),
                                  LoopGuardEnabled());
}

}  // namespace engine::adapter::outbound

#include "core/engine/adapter/outbound/ipstack/stack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/ipstack/tcp.h"
#include "core/engine/listener/tun/packet_ring.h"

namespace engine::adapter::outbound::ipstack {
namespace {

// Queued packets toward the tunnel; a full queue drops, as a full device queue would.
constexpr size_t kOutputRing = size_t{4} << 20;
// While a TCP timer runs the stack looks at least this often.
constexpr auto kFastTick = std::chrono::milliseconds(20);

}  // namespace

struct Stack::Timer {
  explicit Timer(boost::asio::io_context& io) : t(io) {}
  boost::asio::steady_timer t;
};

Stack::Stack(const StackConfig& c) : mtu_(c.mtu) {
  for (const auto& p : c.prefixes) addresses_.push_back(p.Addr());
  out_ = std::make_unique<listener::tun::PacketRing>(kOutputRing);
  netstack::CoreOptions o;
  o.mtu = c.mtu;
  o.addresses = addresses_;
  o.congestion = c.congestion.empty() ? "cubic" : c.congestion;
  if (c.keepalive) {
    o.keepalive_idle = c.keepalive_idle;
    o.keepalive_interval = c.keepalive_interval;
    o.keepalive_probes = c.keepalive_probes;
  }
  o.output = [this](std::span<const uint8_t> p) {
    auto room = out_->Reserve(p.size());
    if (room.empty()) return;
    std::memcpy(room.data(), p.data(), p.size());
    out_->Commit(p.size());
    output_.Notify();
  };
  o.timers_armed = [this] {
    if (timer_) timer_->t.cancel();
  };
  core_ = std::make_shared<netstack::Core>(std::move(o));
}

Stack::~Stack() { (void)Close(); }

Result<std::shared_ptr<Stack>> Stack::New(const StackConfig& c) {
  if (c.kind != StackKind::Light) return NewError("the full stack is not built for tunnels");
  if (c.mtu < kLightMinMTU || c.mtu > kLightMaxMTU) return Errorf("invalid MTU %d: must be between 68 and 65535", c.mtu);
  if (!netstack::NewCongestionControl(c.congestion, 1460))
    return Errorf("unknown congestion controller: %s", c.congestion);
  return std::shared_ptr<Stack>(new Stack(c));
}

Result<void> Stack::Start() {
  if (closed_) return ErrNetClosing;
  if (started_) return Ok();
  started_ = true;
  timer_ = std::make_unique<Timer>(Loop());
  Spawn(TimerLoop(shared_from_this()));
  return Ok();
}

Result<void> Stack::Close() {
  if (closed_) return Ok();
  closed_ = true;
  core_->Close();
  if (timer_) timer_->t.cancel();
  closed_event_.Fire();
  output_.Notify();
  return Ok();
}

awaitable<void> Stack::TimerLoop(std::shared_ptr<Stack> self) {
  while (!self->closed_) {
    const SteadyTime next = self->core_->NextTimer();
    if (next == kNoDeadline) self->timer_->t.expires_at(SteadyTime::max());
    else self->timer_->t.expires_at(std::min(next, SteadyClock::now() + kFastTick));
    (void)co_await self->timer_->t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (self->closed_) break;
    self->core_->Tick(SteadyClock::now());
    self->core_->Flush();
  }
}

Result<size_t> Stack::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  if (closed_) return ErrNetClosing;
  size_t n = 0;
  while (n < bufs.size() && n < sizes.size()) {
    auto p = out_->Front();
    if (p.empty()) break;
    if (bufs[n].size() >= offset + p.size()) {
      std::memcpy(bufs[n].data() + offset, p.data(), p.size());
      sizes[n] = p.size();
      ++n;
    }
    out_->Pop();
  }
  return n;
}

Result<size_t> Stack::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (closed_) return ErrNetClosing;
  for (auto b : bufs)
    if (b.size() > offset) core_->Input(b.subspan(offset));
  core_->Flush();
  return bufs.size();
}

awaitable<Result<void>> Stack::WaitOutput() {
  auto self = shared_from_this();
  while (!closed_ && out_->Empty()) {
    if (co_await common::net::deadline::WaitAny(&output_, &closed_event_) < 0) co_return ErrCanceled;
  }
  if (closed_) co_return ErrNetClosing;
  co_return Ok();
}

Result<IP> Stack::Source(std::string_view network, const AddrPort& local, const IP& remote) const {
  const bool v6 = remote.Is6();
  if ((network == "tcp4" && v6) || (network == "tcp6" && !v6))
    return Errorf("dial %s %s: address of the wrong family", network, remote.String());
  if (local.Addr().IsValid() && !local.Addr().IsUnspecified()) return local.Addr();
  for (const auto& a : addresses_)
    if (a.Is6() == v6) return a;
  return Errorf("dial %s %s: the stack has no IPv%d address", network, remote.String(), v6 ? 6 : 4);
}

awaitable<Result<ConnPtr>> Stack::DialTCP(Context ctx, std::string_view network, AddrPort local, AddrPort remote) {
  auto self = shared_from_this();
  if (closed_) co_return ErrNetClosing;
  if (!network.starts_with("tcp")) co_return Errorf("invalid network %q", network);
  const IP rip = remote.Addr().Is4In6() ? remote.Addr().Unmap() : remote.Addr();
  auto src = Source(network, local, rip);
  if (!src) co_return src.error();
  auto t = core_->Connect(*src, AddrPort(rip, remote.Port()));
  if (!t) co_return t.error();
  auto tcb = *t;
  common::net::deadline::Event ctx_done;
  auto reg = ctx.AfterFunc([&ctx_done] { ctx_done.Fire(); });
  for (;;) {
    if (tcb->state != netstack::TcpState::SynSent) break;
    if (ctx_done.Fired() || ctx.Done()) {
      // The open is given up: the peer learns nothing more from us.
      tcb->Abort(false);
      if (tcb->core) tcb->core->Remove(tcb.get());
      co_return ctx.Err();
    }
    if (co_await common::net::deadline::WaitAny(&tcb->writable, &tcb->done, &ctx_done) < 0) co_return ErrCanceled;
  }
  if (tcb->error) co_return tcb->error;
  if (!tcb->core || tcb->state == netstack::TcpState::Closed) co_return ErrNetClosing;
  co_return netstack::NewTcpConn(tcb);
}

Result<std::shared_ptr<Stack>> NewIPStack(std::string_view mode, std::string_view congestion,
                                          std::vector<Prefix> prefixes, uint32_t mtu) {
  auto c = ConfigFor(mode, congestion, std::move(prefixes), mtu);
  if (!c) return c.error();
  return Stack::New(*c);
}

}  // namespace engine::adapter::outbound::ipstack

/*
 * Joins a tunnel that carries IP packets to sockets, by way of a user-space TCP/IP core. Packets
 * from the tunnel enter through Write and go to the core, which handles TCP itself and hands UDP
 * back to InputUDP for the socket bound to the port. What the core emits is copied into a ring
 * that Read empties after WaitOutput has woken the tunnel's side. TimerLoop, spawned by the first
 * Start, drives the core's timers and sends acknowledgements that Write held back. Everything
 * shares plain state without locks, so it must all run on the one loop.
 */
#include "core/engine/adapter/outbound/ipstack/stack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/ipstack/tcp.h"
#include "core/engine/listener/tun/packet_ring.h"

namespace engine::adapter::outbound::ipstack {
namespace {

// Queued packets toward the tunnel; a full queue drops, as a full device queue would.
constexpr size_t kOutputRing = size_t{4} << 20;
// The full stack's receive ring per connection (the light stack keeps the core's 2 MiB).
constexpr uint32_t kFullReceiveRing = uint32_t{8} << 20;
// How long the acknowledgement of in-order data that came in a packet alone may wait for the
// packets right behind it (a tunnel that receives one datagram at a time hands them over one
// by one); eight segments are acknowledged at once all the same.
constexpr auto kAckDelay = std::chrono::microseconds(500);

}  // namespace

// One bound UDP port: the datagrams that came for it, until its reader takes them.
struct Stack::UdpSocket {
  // Counted in datagrams, not bytes; once this many wait, InputUDP drops the newcomer and keeps
  // the older ones.
  static constexpr size_t kQueue = 512;
  // Weak, as is the stack's port table entry for this socket: the connection object is the owner,
  // and neither side keeps the other alive.
  std::weak_ptr<Stack> stack;
  AddrPort local;           // the address may be unspecified: any of the stack's of its family
  AddrPort remote;          // connected: only datagrams from here
  bool connected = false;
  bool closed = false;
  struct Item {
    AddrPort from;
    common::buf::Buffer payload;
  };
  std::deque<Item> queue;
  common::net::deadline::Event readable;
  common::net::deadline::PipeDeadline rd;

  ~UdpSocket() { Unbind(); }
  // Frees the port only if the entry is still this socket's. From the destructor the entry's weak
  // pointer has already expired, so it can't be compared with this, and the expired test covers
  // that case. Resetting stack makes a second call do nothing, so a socket destroyed after Close
  // leaves alone a new socket on the same port.
  void Unbind() {
    if (auto s = stack.lock()) {
      auto it = s->udp_.find(local.Port());
      if (it != s->udp_.end() && (it->second.expired() || it->second.lock().get() == this)) s->udp_.erase(it);
    }
    stack.reset();
  }
  // The flag is set before the notification, so a reader woken in Next finds the socket closed and
  // returns. Datagrams still queued are not delivered after that.
  void Close() {
    if (closed) return;
    closed = true;
    Unbind();
    readable.Notify();
  }
  // The next datagram into b (truncated to it).
  awaitable<Result<Datagram>> Next(std::span<uint8_t> b) {
    // A wake-up is only a hint, so each round checks everything again. The order matters: a closed
    // socket fails at once, but queued datagrams are still handed out after the stack has closed
    // or the read deadline has passed.
    for (;;) {
      if (closed) co_return ErrNetClosing;
      if (!queue.empty()) {
        Item it = std::move(queue.front());
        queue.pop_front();
        const size_t n = std::min(b.size(), it.payload.Len());
        std::memcpy(b.data(), it.payload.Bytes().data(), n);
        co_return Datagram{n, NetAddr("udp", it.from)};
      }
      // The strong reference is held across the wait below, because the wait uses an event that
      // lives inside the stack.
      auto s = stack.lock();
      if (!s || s->closed_) co_return ErrNetClosing;
      auto w = rd.Wait();
      if (w->Fired()) co_return common::net::deadline::NewOpError("read", "udp", ErrDeadlineExceeded);
      if (co_await common::net::deadline::WaitAny(&readable, &s->closed_event_, w.get()) < 0) co_return ErrCanceled;
    }
  }
  // Sends one datagram without suspending. The full length is reported even if the output ring had
  // no room and the packet was dropped, as UDP gives no delivery promise.
  Result<size_t> Send(std::span<const uint8_t> b, AddrPort to) {
    if (closed) return ErrNetClosing;
    auto s = stack.lock();
    if (!s || s->closed_) return ErrNetClosing;
    const IP rip = to.Addr().Is4In6() ? to.Addr().Unmap() : to.Addr();
    IP src = local.Addr();
    // A socket bound to no particular address picks its source for each datagram, by the
    // destination's family, so one socket can send to both IPv4 and IPv6.
    if (!src.IsValid() || src.IsUnspecified()) {
      auto r = s->Source("udp", AddrPort(), rip);
      if (!r) return r.error();
      src = *r;
    }
    if (src.Is6() != rip.Is6()) return Errorf("write udp %s: address of the wrong family", to.String());
    // The limit is what a 16-bit length leaves after the UDP and IP headers: with a 20-byte IPv4
    // header, 65535 - 8 - 20 = 65507 bytes.
    if (b.size() > 65535 - 8 - listener::tun::ipstack::IPHeaderLen(rip.Is6()))
      return NewError("datagram too large");
    s->core_->SendUDP(AddrPort(src, local.Port()), AddrPort(rip, to.Port()), b);
    return b.size();
  }
};

namespace {

class UdpConn final : public Conn {
 public:
  explicit UdpConn(std::shared_ptr<Stack::UdpSocket> s) : s_(std::move(s)) {}
  ~UdpConn() override { s_->Close(); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The copy keeps the socket alive while the read is suspended, even if this connection is
    // destroyed meanwhile; the destructor's Close then wakes the read with an error.
    auto s = s_;
    auto d = co_await s->Next(b);
    if (!d) co_return d.error();
    co_return d->n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    wd_.Wait();
    co_return s_->Send(b, s_->remote);
  }
  Result<void> Close() override {
    s_->Close();
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr("udp", s_->local); }
  NetAddr RemoteAddr() const override { return NetAddr("udp", s_->remote); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    s_->rd.Set(t);
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    wd_.Set(t);
    return Ok();
  }

 private:
  std::shared_ptr<Stack::UdpSocket> s_;
  common::net::deadline::PipeDeadline wd_;
};

class UdpPacketConn final : public PacketConn {
 public:
  explicit UdpPacketConn(std::shared_ptr<Stack::UdpSocket> s) : s_(std::move(s)) {}
  ~UdpPacketConn() override { s_->Close(); }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto s = s_;
    co_return co_await s->Next(b);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (!addr.IsIP()) co_return Errorf("write udp: address %s is not an IP address", addr.String());
    co_return s_->Send(b, AddrPort(addr.IPValue(), addr.Port()));
  }
  Result<void> Close() override {
    s_->Close();
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr("udp", s_->local); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    s_->rd.Set(t);
    return Ok();
  }
  // Send does not suspend, so there is no wait that a deadline could end.
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::shared_ptr<Stack::UdpSocket> s_;
};

}  // namespace

// The header only declares this type, so the constructor and destructor of Stack must stay below
// this definition, where the unique_ptr can delete it.
struct Stack::Timer {
  explicit Timer(boost::asio::io_context& io) : t(io) {}
  boost::asio::steady_timer t;
};

// Wires the core to this object. The callbacks hold a plain this: the stack owns the core, and a
// shared pointer in a callback would form a cycle that never frees either.
Stack::Stack(const StackConfig& c) : kind_(c.kind), mtu_(c.mtu) {
  for (const auto& p : c.prefixes) addresses_.push_back(p.Addr());
  out_ = std::make_unique<listener::tun::PacketRing>(kOutputRing);
  if (kind_ == StackKind::Full) events_ = std::make_shared<DeviceEvents>(1);
  netstack::CoreOptions o;
  o.mtu = c.mtu;
  o.addresses = addresses_;
  // A device that coalesces what it receives (a TUN with offload, a tunnel's receive
  // batches) may hand over a TCP segment beyond the MTU: it is taken as it is.
  o.large_segments = true;
  // An empty name also arrives for the full stack, whose configuration leaves the controller out,
  // so both kinds fall back to cubic.
  o.congestion = c.congestion.empty() ? "cubic" : c.congestion;
  if (kind_ == StackKind::Full) o.tcp_receive_buffer = kFullReceiveRing;
  if (c.keepalive) {
    o.keepalive_idle = c.keepalive_idle;
    o.keepalive_interval = c.keepalive_interval;
    o.keepalive_probes = c.keepalive_probes;
  }
  // Called by the core for each packet it emits. The bytes are copied into the ring, and an empty
  // span from Reserve means there is no room: the packet is dropped and TCP has to send it again.
  o.output = [this](std::span<const uint8_t> p) {
    auto room = out_->Reserve(p.size());
    if (room.empty()) return;
    std::memcpy(room.data(), p.data(), p.size());
    out_->Commit(p.size());
    output_.Notify();
  };
  o.udp_input = [this](const listener::tun::packet::View& v, std::span<const uint8_t> b) { InputUDP(v, b); };
  // Cancelling the wait makes TimerLoop compute its wake-up time anew. Before Start there is no
  // timer, and nothing is lost, since the loop asks the core for its next timer on its first
  // round.
  o.timers_armed = [this] {
    if (timer_) timer_->t.cancel();
  };
  core_ = std::make_shared<netstack::Core>(std::move(o));
}

// A running TimerLoop holds a reference to the stack, so dropping the last outside pointer does
// not end a started stack. Its owner has to call Close.
Stack::~Stack() { (void)Close(); }

// Checks what the constructor has no way to report. The MTU range holds for both kinds, and a
// controller is built here only to learn whether its name is known.
Result<std::shared_ptr<Stack>> Stack::New(const StackConfig& c) {
  if (c.mtu < kLightMinMTU || c.mtu > kLightMaxMTU) return Errorf("invalid MTU %d: must be between 68 and 65535", c.mtu);
  if (!netstack::NewCongestionControl(c.congestion, 1460))
    return Errorf("unknown congestion controller: %s", c.congestion);
  return std::shared_ptr<Stack>(new Stack(c));
}

// May be called again: the timer loop is spawned once, while the device-up event is offered on
// each call. The timer must exist before the loop is spawned, as the loop uses it unchecked.
Result<void> Stack::Start() {
  if (closed_) return ErrNetClosing;
  if (!started_) {
    started_ = true;
    timer_ = std::make_unique<Timer>(Loop());
    Spawn(TimerLoop(shared_from_this()));
  }
  if (events_) (void)events_->TrySend(DeviceEvent::Up);
  return Ok();
}

// closed_ is set first, so whatever the following steps wake sees a closed stack. Cancelling the
// timer lets TimerLoop finish and release its reference. UDP sockets are not closed one by one;
// they notice through closed_ and closed_event_. Packets left in the ring are not carried any
// more, since Read refuses from here on.
Result<void> Stack::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (events_) events_->Close();
  core_->Close();
  if (timer_) timer_->t.cancel();
  closed_event_.Fire();
  output_.Notify();
  return Ok();
}

// Static with a shared pointer as parameter, so the coroutine's own frame keeps the stack alive
// across each sleep.
awaitable<void> Stack::TimerLoop(std::shared_ptr<Stack> self) {
  while (!self->closed_) {
    // Asleep until the earliest timer, pacer wait or held acknowledgement; one armed sooner
    // wakes the loop.
    SteadyTime next = self->core_->NextTimer();
    self->core_->SleepUntil(next);
    // The earlier of the two times wins. With a core timer 200 ms away and an acknowledgement due
    // in 0.5 ms, the loop wakes after 0.5 ms, flushes, and then sleeps for the rest.
    if (self->ack_at_ != kNoDeadline && (next == kNoDeadline || self->ack_at_ < next)) next = self->ack_at_;
    // With nothing armed the loop sleeps until cancelled. The time is stored so that Write can
    // tell whether a new acknowledgement falls due before the loop would wake.
    self->asleep_until_ = next == kNoDeadline ? SteadyTime::max() : next;
    self->timer_->t.expires_at(self->asleep_until_);
    (void)co_await self->timer_->t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The minimum time marks the loop as awake: no deadline is earlier, so Write does not cancel a
    // timer that nobody waits on.
    self->core_->SleepUntil(SteadyTime::min());
    self->asleep_until_ = SteadyTime::min();
    if (self->closed_) break;
    const SteadyTime now = SteadyClock::now();
    self->core_->Tick(now);
    // Woken early (a timer armed sooner, an acknowledgement held): what is held waits on.
    if (self->ack_at_ == kNoDeadline || now >= self->ack_at_) self->FlushAcks();
  }
}

void Stack::FlushAcks() {
  ack_at_ = kNoDeadline;
  core_->Flush();
}

// Empties the ring into the buffers, up to the shorter of bufs and sizes. A packet needs offset
// bytes on top of its own length: 1420 bytes at offset 16 need a buffer of 1436. One that doesn't
// fit is popped without advancing n, so the next packet takes the same buffer. The sizes don't
// include the offset.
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

// Buffers with nothing beyond the offset are skipped but still counted in the result.
Result<size_t> Stack::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (closed_) return ErrNetClosing;
  for (auto b : bufs)
    if (b.size() > offset) core_->Input(b.subspan(offset));
  // A batch ends a burst: what it held back is acknowledged now. A packet alone may have
  // others right behind it: its acknowledgement waits a moment for them.
  if (bufs.size() > 1 || !timer_) {
    // Without a timer the stack has not been started, and no loop would send a held
    // acknowledgement later, so it goes now.
    FlushAcks();
  } else if (ack_at_ == kNoDeadline) {
    // Set only when none is pending, so a steady run of lone packets can't push the deadline back:
    // the first one fixes it at 500 microseconds.
    ack_at_ = SteadyClock::now() + kAckDelay;
    if (ack_at_ < asleep_until_) timer_->t.cancel();
  }
  return bufs.size();
}

awaitable<Result<void>> Stack::WaitOutput() {
  auto self = shared_from_this();
  // Checked again after each wake-up, since the ring may have been emptied in between. Closing
  // wins over waiting packets and gives the error.
  while (!closed_ && out_->Empty()) {
    if (co_await common::net::deadline::WaitAny(&output_, &closed_event_) < 0) co_return ErrCanceled;
  }
  if (closed_) co_return ErrNetClosing;
  co_return Ok();
}

Result<IP> Stack::Source(std::string_view network, const AddrPort& local, const IP& remote) const {
  const bool v6 = remote.Is6();
  if ((network.ends_with('4') && v6) || (network.ends_with('6') && !v6))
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
  // The callback refers to ctx_done, a local of this coroutine. reg is declared after it and so is
  // destroyed before it.
  auto reg = ctx.AfterFunc([&ctx_done] { ctx_done.Fire(); });
  // Leaving SynSent ends the wait whether the peer accepted or refused; the checks after the loop
  // tell the two apart. Cancellation is looked at only while the handshake is still open, so a
  // connection that is already established is returned.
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

void Stack::InputUDP(const listener::tun::packet::View& v, std::span<const uint8_t> b) {
  // Sockets are found by port alone, which is why BindUDP allows one socket per port across all
  // addresses and both families. The connected and bound-address filters come after the lookup.
  auto it = udp_.find(v.dst_port);
  if (it == udp_.end()) return;
  auto sock = it->second.lock();
  if (!sock || sock->closed) return;
  const AddrPort from(v.src, v.src_port);
  if (sock->connected && from != sock->remote) return;
  if (sock->local.Addr().IsValid() && !sock->local.Addr().IsUnspecified() && sock->local.Addr() != v.dst) return;
  if (sock->queue.size() >= UdpSocket::kQueue) return;  // a full socket buffer drops
  // The payload is copied because it waits in the queue after the tunnel's buffer has gone back to
  // its owner. Its length comes from the packet's own total: 33 bytes with the payload at 28 give
  // 5, and anything after that is left out.
  auto payload = common::buf::Buffer::FromPool(v.total - v.payload);
  payload.Write(b.subspan(v.payload, v.total - v.payload));
  sock->queue.push_back({from, std::move(payload)});
  sock->readable.Notify();
}

// A remote is given for connected sockets, and the source address is then fixed here. Without one
// the address may stay unspecified, but a specified one must belong to the stack.
Result<std::shared_ptr<Stack::UdpSocket>> Stack::BindUDP(std::string_view network, AddrPort local, const IP* remote) {
  if (closed_) return ErrNetClosing;
  if (!network.starts_with("udp")) return Errorf("invalid network %q", network);
  IP addr = local.Addr();
  if (remote) {
    auto src = Source(network, local, *remote);
    if (!src) return src.error();
    addr = *src;
  } else if (addr.IsValid() && !addr.IsUnspecified() && !core_->IsLocal(addr)) {
    return SysError("bind", std::make_error_code(std::errc::address_not_available));
  }
  uint16_t port = local.Port();
  if (port != 0) {
    // An expired entry belongs to a socket that is gone, so its port counts as free and the entry
    // is overwritten below.
    if (auto it = udp_.find(port); it != udp_.end() && !it->second.expired())
      return SysError("bind", std::make_error_code(std::errc::address_in_use));
  } else {
    constexpr uint16_t kFirst = 32768, kLast = 60999;
    // Zero means no port has been handed out yet. The first search starts at a point taken from
    // the object's address: a remainder of 0 gives 32768, and 28231 gives 60999.
    if (next_udp_port_ == 0) next_udp_port_ = uint16_t(kFirst + (uintptr_t(this) >> 4) % (kLast - kFirst + 1));
    // Tries each of the 28232 ports at most once, wrapping from the last to the first.
    // next_udp_port_ moves on even past ports in use, so a port just released is not the first to
    // be reused.
    for (uint32_t i = 0; i <= uint32_t(kLast - kFirst); ++i) {
      const uint16_t p = next_udp_port_;
      next_udp_port_ = p == kLast ? kFirst : uint16_t(p + 1);
      auto it = udp_.find(p);
      if (it == udp_.end() || it->second.expired()) {
        port = p;
        break;
      }
    }
    if (port == 0) return SysError("bind", std::make_error_code(std::errc::address_not_available));
  }
  auto sock = std::make_shared<UdpSocket>();
  sock->stack = weak_from_this();
  sock->local = AddrPort(addr.IsValid() ? addr : IP(), port);
  // Only a weak pointer is kept; the caller must hold the returned socket or the binding ends at
  // once.
  udp_[port] = sock;
  return sock;
}

awaitable<Result<ConnPtr>> Stack::DialUDP(Context, std::string_view network, AddrPort local, AddrPort remote) {
  // Nothing is sent to the peer here. The coroutine doesn't suspend between binding and setting
  // the remote, so no datagram from another sender can be queued before the filter applies.
  const IP rip = remote.Addr().Is4In6() ? remote.Addr().Unmap() : remote.Addr();
  auto sock = BindUDP(network, local, &rip);
  if (!sock) co_return sock.error();
  (*sock)->connected = true;
  (*sock)->remote = AddrPort(rip, remote.Port());
  co_return ConnPtr(std::make_shared<UdpConn>(*sock));
}

awaitable<Result<PacketConnPtr>> Stack::ListenUDP(Context, std::string_view network, AddrPort local) {
  auto sock = BindUDP(network, local, nullptr);
  if (!sock) co_return sock.error();
  co_return PacketConnPtr(std::make_shared<UdpPacketConn>(*sock));
}

// The stack is returned before Start: until that is called no timer loop runs, and the core's
// timers are not served.
Result<std::shared_ptr<Stack>> NewIPStack(std::string_view mode, std::string_view congestion,
                                          std::vector<Prefix> prefixes, uint32_t mtu) {
  auto c = ConfigFor(mode, congestion, std::move(prefixes), mtu);
  if (!c) return c.error();
  return Stack::New(*c);
}

}  // namespace engine::adapter::outbound::ipstack

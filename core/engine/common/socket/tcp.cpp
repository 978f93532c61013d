/*
 * Provides coroutine TCP and UDP sockets on the engine's Asio loop, plus the functions that dial,
 * listen or adopt a descriptor to make them. A connection object is a thin handle on a shared
 * Impl, and a suspended operation holds its own reference, so the handle may be destroyed while it
 * waits. The coroutine reads, writes and waits share one loop: check closed, check the deadline,
 * start the direction's timer, await Asio, stop the timer, and go round again if the operation was
 * aborted. Close and the deadline setters therefore only change state and wake the operation,
 * which finds the reason itself. That state has no locks, so it must be touched on the loop only.
 */
#include "core/engine/common/socket/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Makes co_await return the error code as a value instead of throwing, which lets the loops below
// treat an abort as a reason to check again.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The deadline of one direction of a socket. While an operation is pending and the deadline
// is set, a timer fires the direction's cancellation signal; the operation then reports a
// time-out if the deadline has really passed, or starts again if it was moved. Deadlines
// cancel with `total`, after which Asio lets the socket be used again; `terminal` is for
// Close only, after which it may only be closed or destroyed.
struct Direction {
  explicit Direction(asio::io_context& io) : io(io) {}
  SteadyTime deadline{};
  asio::io_context& io;
  // Made when a deadline is first armed: most connections never set one, and each timer
  // costs a service lookup under a lock to make and a cancel to destroy. Held apart, so a
  // socket without deadlines does not carry a timer's room (an idle connection is two).
  std::unique_ptr<asio::steady_timer> timer;
  // A signal has a single slot, and binding another operation replaces the handler of the first,
  // so a direction can carry only one cancellable operation at a time.
  asio::cancellation_signal sig;
  // True between Start and Finish. WriteNow also reads it, to keep out of the way of a suspended
  // Write.
  bool pending = false;
  bool armed = false;

  bool Expired() const { return deadline != kNoDeadline && SteadyClock::now() >= deadline; }

  // Call it right before the Asio operation, with no suspension in between. If the deadline passes
  // after the caller's check, the timer handler still runs from the loop later, when the operation
  // is there to be cancelled.
  void Start(const std::shared_ptr<void>& owner) {
    pending = true;
    ArmTimer(owner);
  }
  void ArmTimer(const std::shared_ptr<void>& owner) {
    if (deadline == kNoDeadline) return;
    armed = true;
    if (!timer) timer = std::make_unique<asio::steady_timer>(io);
    timer->expires_at(deadline);
    // The owner is the Impl that contains this Direction. A strong reference here would keep a
    // dropped connection alive until its deadline.
    std::weak_ptr<void> weak = owner;
    timer->async_wait([this, weak](error_code ec) {
      // Must come before any use of `this`: destroying the Impl cancels the wait, and the handler
      // then runs with an error after the Direction is gone.
      if (ec) return;
      auto keep = weak.lock();
      // Cancelling a timer cannot recall a handler that is already queued, so the state is tested
      // again. If the deadline moved from 5 s to 10 s just as the first timer fired, Expired() is
      // false and the operation goes on.
      if (keep && pending && Expired()) sig.emit(asio::cancellation_type::total);
    });
  }
  void Finish() {
    pending = false;
    if (armed) {
      armed = false;
      timer->cancel();
    }
  }
  // With nothing pending the value is only stored, and the next Start arms the timer from it. With
  // an operation pending the old timer is dropped first, then the operation is either woken at
  // once or given a new timer without being disturbed.
  void Set(SteadyTime t, const std::shared_ptr<void>& owner) {
    deadline = t;
    if (!pending) return;
    if (armed) {
      armed = false;
      timer->cancel();
    }
    if (Expired())
      sig.emit(asio::cancellation_type::total);
    else
      ArmTimer(owner);
  }
};

// Copies the raw socket address, family included, so one template serves both TCP and UDP
// endpoints. The resize tells Asio how many of the bytes are in use.
template <class Endpoint>
Endpoint ToEndpoint(const AddrPort& ap) {
  Endpoint ep;
  sockaddr_storage ss;
  unsigned len = ap.ToSockaddr(&ss);
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

template <class Endpoint>
AddrPort FromEndpoint(const Endpoint& ep) {
  return AddrPort::FromSockaddr(ep.data());
}

// Gives "read tcp local->remote: cause", or "read udp local: cause" when no remote is known. UDP
// passes an empty remote on purpose, and a TCP socket has none before its addresses are recorded.
Error OpError(std::string_view op, std::string_view net, const NetAddr& local, const NetAddr& remote, Error e) {
  if (remote) return Errorf("%s %s %s->%s: %w", op, net, local.String(), remote.String(), e);
  return Errorf("%s %s %s: %w", op, net, local.String(), e);
}

// Keeps the number and changes only the category, so it suits codes that are errno values. Asio's
// own codes, such as eof, have to be handled before this is called.
Error CodeError(error_code ec) { return SysError("", std::error_code(ec.value(), std::generic_category())); }

// asio's stream socket, told what asio cannot know of a descriptor it adopts. An adopted
// descriptor may have been duplicated, so asio removes it from the loop's epoll set itself at
// close, and it may be blocking, so asio switches it before the first operation: two system
// calls per connection that a descriptor opened here, non-blocking and never duplicated,
// does not need (the kernel drops it from the set when it is closed).
class AdoptingTCPSocket : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::basic_stream_socket;

  // The descriptor is this socket's alone: no other descriptor refers to its file.
  void MarkSole() {
#if !defined(BOOST_ASIO_HAS_IOCP) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
    // Asio sets this bit whenever a descriptor is assigned or accepted, so the call has to come
    // after that step or it is undone.
    impl_.get_implementation().state_ &= static_cast<asio::detail::socket_ops::state_type>(
        ~asio::detail::socket_ops::possible_dup);
#endif
  }
  // The descriptor was opened non-blocking.
  void MarkNonBlocking() {
#if !defined(BOOST_ASIO_HAS_IOCP) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
    // Only records the mode and makes no system call. On a descriptor that is really blocking, an
    // operation could then stall the whole loop.
    impl_.get_implementation().state_ |= asio::detail::socket_ops::internal_non_blocking;
#endif
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCP connection

struct TCPConn::Impl {
  explicit Impl(asio::io_context& io) : sock(io), rd(io), wr(io) {}
  AdoptingTCPSocket sock;
  Direction rd, wr;
  // Set before the descriptor is closed, so that a coroutine woken by the abort can tell a close
  // from a deadline.
  bool closed = false;
  // Kept as copies so that error texts and the address getters still work after the descriptor is
  // closed.
  NetAddr local, remote;

  // A failed query leaves that address as it was. If the peer has already gone, for example,
  // remote stays empty and errors use the short form.
  void CacheAddrs() {
    error_code ec;
    auto l = sock.local_endpoint(ec);
    if (!ec) local = NetAddr("tcp", FromEndpoint(l));
    auto r = sock.remote_endpoint(ec);
    if (!ec) remote = NetAddr("tcp", FromEndpoint(r));
  }
  Error Fail(std::string_view op, Error e) const { return OpError(op, "tcp", local, remote, std::move(e)); }
};

TCPConn::TCPConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Runs even while an operation is suspended, since that operation holds the Impl and not this
// object. Closing wakes it, and it then reports ErrNetClosing.
TCPConn::~TCPConn() {
  if (!impl_->closed) {
    impl_->closed = true;
    error_code ec;
    impl_->sock.close(ec);
  }
}

awaitable<Result<size_t>> TCPConn::Read(std::span<uint8_t> b) {
  ZUP_ASSERT_ON_LOOP();
  // The copy lives in the coroutine frame and keeps the socket valid if this object is destroyed
  // during the wait.
  auto impl = impl_;
  // Answered before the checks, so an empty read gives 0 even on a closed or timed-out connection.
  if (b.empty()) co_return size_t{0};
  for (;;) {
    if (impl->closed) co_return impl->Fail("read", ErrNetClosing);
    if (impl->rd.Expired()) co_return impl->Fail("read", ErrDeadlineExceeded);
    impl->rd.Start(impl);
    auto [ec, n] = co_await impl->sock.async_read_some(asio::buffer(b.data(), b.size()),
                                                       asio::bind_cancellation_slot(impl->rd.sig.slot(), kAwait));
    impl->rd.Finish();
    if (!ec) co_return n;
    if (ec == asio::error::operation_aborted) continue;  // closed, timed out or the deadline moved: the checks above tell
    // Returned bare, without operation or addresses, and ahead of CodeError, which would turn
    // Asio's eof into an unrelated errno.
    if (ec == asio::error::eof) co_return ErrEOF;
    co_return impl->Fail("read", CodeError(ec));
  }
}

// Sends until all of b is taken: for 10 bytes of which the first call takes 6, the second round
// offers the last 4. On failure only the error is returned, so the caller does not learn how much
// had gone out. An empty b gives 0 without any check.
awaitable<Result<size_t>> TCPConn::Write(std::span<const uint8_t> b) {
  ZUP_ASSERT_ON_LOOP();
  auto impl = impl_;
  size_t done = 0;
  while (done < b.size()) {
    if (impl->closed) co_return impl->Fail("write", ErrNetClosing);
    if (impl->wr.Expired()) co_return impl->Fail("write", ErrDeadlineExceeded);
    impl->wr.Start(impl);
    auto [ec, n] = co_await impl->sock.async_write_some(asio::buffer(b.data() + done, b.size() - done),
                                                        asio::bind_cancellation_slot(impl->wr.sig.slot(), kAwait));
    impl->wr.Finish();
    // Added before ec is looked at, so bytes reported together with an error would not be sent
    // twice by the next round.
    done += n;
    if (!ec) continue;
    if (ec == asio::error::operation_aborted) continue;
    co_return impl->Fail("write", CodeError(ec));
  }
  co_return done;
}

Result<size_t> TCPConn::WriteNow(std::span<const uint8_t> b) {
  ZUP_ASSERT_ON_LOOP();
  Impl& i = *impl_;
  // A pending Write still has bytes of its own to send, and sending here would put b in the middle
  // of them.
  if (b.empty() || i.closed || i.wr.pending || i.wr.Expired()) return size_t{0};
  for (;;) {
    // MSG_DONTWAIT keeps this call from blocking whatever mode the descriptor is in, and
    // MSG_NOSIGNAL turns a broken pipe into EPIPE instead of a SIGPIPE for the process.
    const ssize_t n = ::send(i.sock.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return i.Fail("write", SysError("", std::error_code(errno, std::generic_category())));
  }
}

Result<void> TCPConn::Close() {
  ZUP_ASSERT_ON_LOOP();
  if (impl_->closed) return impl_->Fail("close", ErrNetClosing);
  // Stays set even if the close below reports an error, so a second Close gets ErrNetClosing and
  // never reaches the descriptor.
  impl_->closed = true;
  error_code ec;
  impl_->sock.close(ec);
  impl_->rd.sig.emit(asio::cancellation_type::terminal);
  impl_->wr.sig.emit(asio::cancellation_type::terminal);
  if (ec) return impl_->Fail("close", CodeError(ec));
  return Ok();
}

NetAddr TCPConn::LocalAddr() const { return impl_->local; }
NetAddr TCPConn::RemoteAddr() const { return impl_->remote; }

Result<void> TCPConn::SetReadDeadline(SteadyTime t) {
  ZUP_ASSERT_ON_LOOP();
  if (impl_->closed) return impl_->Fail("set", ErrNetClosing);
  // A time already past wakes a pending Read at once with ErrDeadlineExceeded; kNoDeadline lets it
  // wait on without a timer.
  impl_->rd.Set(t, impl_);
  return Ok();
}
Result<void> TCPConn::SetWriteDeadline(SteadyTime t) {
  ZUP_ASSERT_ON_LOOP();
  if (impl_->closed) return impl_->Fail("set", ErrNetClosing);
  impl_->wr.Set(t, impl_);
  return Ok();
}

// Ends only the sending half: `closed` stays false, so reading goes on and Close is still needed.
Result<void> TCPConn::CloseWrite() {
  ZUP_ASSERT_ON_LOOP();
  if (impl_->closed) return impl_->Fail("close", ErrNetClosing);
  error_code ec;
  impl_->sock.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) return impl_->Fail("close", CodeError(ec));
  return Ok();
}
Result<void> TCPConn::CloseRead() {
  ZUP_ASSERT_ON_LOOP();
  if (impl_->closed) return impl_->Fail("close", ErrNetClosing);
  error_code ec;
  impl_->sock.shutdown(asio::socket_base::shutdown_receive, ec);
  if (ec) return impl_->Fail("close", CodeError(ec));
  return Ok();
}

// Borrowed: the socket still owns the descriptor and closes it.
int TCPConn::NativeHandle() const { return impl_->sock.native_handle(); }

Result<void> TCPConn::SetNoDelay(bool on) {
  error_code ec;
  impl_->sock.set_option(asio::ip::tcp::no_delay(on), ec);
  if (ec) return impl_->Fail("set", CodeError(ec));
  return Ok();
}

Result<void> TCPConn::SetNativeNonBlocking(bool on) {
  error_code ec;
  impl_->sock.native_non_blocking(on, ec);
  if (ec) return impl_->Fail("set", CodeError(ec));
  return Ok();
}

// Uses the same Direction as Read or Write, so it must not overlap with one on the same side. The
// Impl is taken by value because a reference could dangle once the coroutine is suspended.
static awaitable<Result<void>> WaitOn(std::shared_ptr<TCPConn::Impl> impl, bool read) {
  ZUP_ASSERT_ON_LOOP();
  Direction& d = read ? impl->rd : impl->wr;
  for (;;) {
    if (impl->closed) co_return impl->Fail(read ? "read" : "write", ErrNetClosing);
    if (d.Expired()) co_return impl->Fail(read ? "read" : "write", ErrDeadlineExceeded);
    d.Start(impl);
    auto [ec] = co_await impl->sock.async_wait(read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                               asio::bind_cancellation_slot(d.sig.slot(), kAwait));
    d.Finish();
    if (!ec) co_return Ok();
    if (ec == asio::error::operation_aborted) continue;
    co_return impl->Fail(read ? "read" : "write", CodeError(ec));
  }
}

void TCPConn::AsyncWait(bool read, std::shared_ptr<ReadyWaiter> waiter, int tag) {
  ZUP_ASSERT_ON_LOOP();
  auto impl = impl_;
  if (impl->closed) {
    Error e = impl->Fail(read ? "read" : "write", ErrNetClosing);
    // Posted rather than called directly, so the waiter is not re-entered from inside its own
    // AsyncWait call.
    asio::post(impl->sock.get_executor(), [waiter = std::move(waiter), tag, e] { waiter->Ready(tag, e); });
    return;
  }
  // Leaves the Direction alone: `pending` stays false, so WriteNow still works while a waiter is
  // parked. The handler holds the Impl, which keeps it valid if the connection object goes away.
  impl->sock.async_wait(read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                        [impl, read, waiter = std::move(waiter), tag](error_code ec) {
                          // Tested before ec because Close aborts the wait, and also because a
                          // wait that had already succeeded may be delivered after Close.
                          if (impl->closed) return waiter->Ready(tag, impl->Fail(read ? "read" : "write", ErrNetClosing));
                          if (ec) return waiter->Ready(tag, impl->Fail(read ? "read" : "write", CodeError(ec)));
                          waiter->Ready(tag, Ok());
                        });
}

awaitable<Result<void>> TCPConn::WaitReadable() { return WaitOn(impl_, true); }
awaitable<Result<void>> TCPConn::WaitWritable() { return WaitOn(impl_, false); }

// Checks the address and context, opens the socket, lets the control hook and the optional bind
// prepare it, then connects under the context. On any early return the Impl is released, and Asio
// closes the descriptor with it.
awaitable<Result<TCPConnPtr>> DialTCP(Context ctx, AddrPort remote, SocketOptions opts) {
  auto fail = [&](Error e) { return Wrap(std::move(e), "dial tcp %s", remote.String()); };
  if (!remote.IsValid()) co_return fail(NewError("invalid address"));
  if (auto e = ctx.Err()) co_return fail(e);
  auto impl = std::make_shared<TCPConn::Impl>(Loop());
  error_code ec;
  bool v4 = remote.Addr().Is4();
  impl->sock.open(v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (ec) co_return fail(SysError("socket", ec));
  if (opts.control) {
    auto r = opts.control(impl->sock.native_handle(), v4 ? AF_INET : AF_INET6);
    if (!r) co_return fail(r.error());
  }
  if (opts.local) {
    impl->sock.bind(ToEndpoint<asio::ip::tcp::endpoint>(*opts.local), ec);
    if (ec) co_return fail(SysError("bind", ec));
  }
  auto sig = std::make_shared<asio::cancellation_signal>();
  // The callback holds the signal weakly, since a Dispatch queued before reg.Stop() may run after
  // the dial has ended. It then finds nothing to emit on.
  std::weak_ptr<asio::cancellation_signal> weak = sig;
  auto reg = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto s = weak.lock()) s->emit(asio::cancellation_type::terminal);
    });
  });
  auto [cec] = co_await impl->sock.async_connect(ToEndpoint<asio::ip::tcp::endpoint>(remote),
                                                 asio::bind_cancellation_slot(sig->slot(), kAwait));
  reg.Stop();
  if (cec) {
    // The context's error comes first, so a cancelled dial reports the cancellation and not the
    // aborted connect it caused.
    if (auto e = ctx.Err()) co_return fail(e);
    co_return fail(SysError("connect", std::error_code(cec.value(), std::generic_category())));
  }
  // Turns off Nagle's delay for small writes; a failure here does not fail the dial.
  impl->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  impl->CacheAddrs();
  co_return std::make_shared<TCPConn>(impl);
}

// Takes the family from the descriptor itself, and anything but AF_INET is treated as IPv6. On
// success the connection owns fd; on failure it remains the caller's to close. It is not marked as
// sole, because the caller may hold a duplicate.
Result<TCPConnPtr> TCPConnFromFd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return SysError("getsockname", std::error_code(errno, std::generic_category()));
  auto impl = std::make_shared<TCPConn::Impl>(Loop());
  error_code ec;
  impl->sock.assign(ss.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
  if (ec) return SysError("assign", ec);
  impl->CacheAddrs();
  return std::make_shared<TCPConn>(impl);
}

// The family comes from the caller. Both addresses stay empty until SetConnected, so wait for
// writability first, then record them.
Result<TCPConnPtr> TCPConnFromConnectingFd(int fd, bool v6) {
  auto impl = std::make_shared<TCPConn::Impl>(Loop());
  error_code ec;
  impl->sock.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) return SysError("assign", ec);
  impl->sock.MarkSole();
  impl->sock.MarkNonBlocking();
  return std::make_shared<TCPConn>(impl);
}

// Only records addresses and does not ask whether the connect succeeded. A failed connect also
// makes a socket writable, so the caller has to settle that beforehand.
void TCPConn::SetConnected(const AddrPort& remote) {
  error_code ec;
  auto l = impl_->sock.local_endpoint(ec);
  if (!ec) impl_->local = NetAddr("tcp", FromEndpoint(l));
  impl_->remote = NetAddr("tcp", remote);
}

// ---------------------------------------------------------------------------------------------
// TCP listener

struct TCPListener::Impl {
  explicit Impl(asio::io_context& io) : acceptor(io) {}
  asio::ip::tcp::acceptor acceptor;
  bool closed = false;
  NetAddr addr;
};

TCPListener::TCPListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing aborts a pending Accept, which holds the Impl and returns ErrNetClosing.
TCPListener::~TCPListener() {
  impl_->closed = true;
  error_code ec;
  impl_->acceptor.close(ec);
}

awaitable<Result<TCPConnPtr>> TCPListener::Accept() {
  ZUP_ASSERT_ON_LOOP();
  // Held across the wait: the listener may be destroyed while an accept is pending.
  std::shared_ptr<Impl> l = impl_;
  auto fail = [&l](Error e) { return Errorf("accept tcp %s: %w", l->addr.String(), e); };
  if (l->closed) co_return fail(ErrNetClosing);
  auto impl = std::make_shared<TCPConn::Impl>(Loop());
  auto [ec] = co_await l->acceptor.async_accept(impl->sock, kAwait);
  // An accept may have succeeded just before Close ran. The new socket is then dropped, and closed
  // with its Impl, instead of being handed out by a closed listener.
  if (ec == asio::error::operation_aborted || l->closed) co_return fail(ErrNetClosing);
  // The listener stays open after such an error, for instance when the process is out of
  // descriptors, so the caller may accept again.
  if (ec) co_return fail(SysError("", std::error_code(ec.value(), std::generic_category())));
  // A descriptor fresh from accept belongs to this socket alone.
  impl->sock.MarkSole();
  error_code ignored;
  impl->sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  impl->CacheAddrs();
  co_return std::make_shared<TCPConn>(impl);
}

Result<void> TCPListener::Close() {
  ZUP_ASSERT_ON_LOOP();
  if (impl_->closed) return Errorf("close tcp %s: %w", impl_->addr.String(), ErrNetClosing);
  impl_->closed = true;
  error_code ec;
  impl_->acceptor.close(ec);
  return Ok();
}

NetAddr TCPListener::Addr() const { return impl_->addr; }
int TCPListener::NativeHandle() const { return impl_->acceptor.native_handle(); }

Result<std::unique_ptr<TCPListener>> ListenTCP(AddrPort local, SocketOptions opts) {
  // An unset address becomes the IPv6 wildcard and keeps its port; with v6_only off below, it
  // takes IPv4 clients too.
  if (!local.IsValid()) local = AddrPort(IP::IPv6Unspecified(), local.Port());
  auto fail = [&](Error e) { return Wrap(std::move(e), "listen tcp %s", local.String()); };
  auto impl = std::make_shared<TCPListener::Impl>(Loop());
  error_code ec;
  bool v4 = local.Addr().Is4();
  auto& a = impl->acceptor;
  // Multipath TCP is only an attempt: if the socket cannot be made or adopted, the acceptor is
  // still closed and the plain open below takes over, replacing ec.
  if (opts.mptcp) {
    int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd >= 0) {
      a.assign(v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
      // A failed assign does not take ownership, so the descriptor would leak without this.
      if (ec) ::close(fd);
    }
  }
  if (!a.is_open()) a.open(v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (ec) return fail(SysError("socket", ec));
  // Has to precede bind, after which the system no longer lets this option change.
  if (!v4) a.set_option(asio::ip::v6_only(false), ec);
  if (opts.reuse_address) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (opts.control) {
    auto r = opts.control(a.native_handle(), v4 ? AF_INET : AF_INET6);
    if (!r) return fail(r.error());
  }
  a.bind(ToEndpoint<asio::ip::tcp::endpoint>(local), ec);
  if (ec) return fail(SysError("bind", std::error_code(ec.value(), std::generic_category())));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(SysError("listen", ec));
  // Read back from the system: with port 0 requested, this holds the port that was really chosen.
  impl->addr = NetAddr("tcp", FromEndpoint(a.local_endpoint(ec)));
  return std::make_unique<TCPListener>(std::move(impl));
}

// ---------------------------------------------------------------------------------------------
// UDP

struct UDPConn::Impl {
  explicit Impl(asio::io_context& io) : sock(io), rd(io), wr(io) {}
  asio::ip::udp::socket sock;
  Direction rd, wr;
  bool closed = false;
  // The family the socket was opened with, which decides how WriteTo converts addresses.
  bool v6 = false;
  NetAddr local;
  Error Fail(std::string_view op, Error e) const { return OpError(op, "udp", local, NetAddr(), std::move(e)); }
};

UDPConn::UDPConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
UDPConn::~UDPConn() {
  if (!impl_->closed) {
    impl_->closed = true;
    error_code ec;
    impl_->sock.close(ec);
  }
}

awaitable<Result<Datagram>> UDPConn::ReadFrom(std::span<uint8_t> b) {
  ZUP_ASSERT_ON_LOOP();
  auto impl = impl_;
  // Declared outside the loop, in the coroutine frame, because Asio fills it in while the
  // coroutine is suspended.
  asio::ip::udp::endpoint from;
  for (;;) {
    if (impl->closed) co_return impl->Fail("read", ErrNetClosing);
    if (impl->rd.Expired()) co_return impl->Fail("read", ErrDeadlineExceeded);
    impl->rd.Start(impl);
    auto [ec, n] = co_await impl->sock.async_receive_from(asio::buffer(b.data(), b.size()), from,
                                                          asio::bind_cancellation_slot(impl->rd.sig.slot(), kAwait));
    impl->rd.Finish();
    // A datagram too large for b still counts as received, cut to what was stored.
    if (!ec || ec == asio::error::message_size) co_return Datagram{n, NetAddr("udp", FromEndpoint(from))};
    if (ec == asio::error::operation_aborted) continue;
    co_return impl->Fail("read", CodeError(ec));
  }
}

awaitable<Result<size_t>> UDPConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  ZUP_ASSERT_ON_LOOP();
  auto impl = impl_;
  if (!addr.IsIP()) co_return impl->Fail("write", Errorf("address %s: not an IP address", addr.String()));
  IP ip = addr.IPValue();
  // The socket accepts only its own family. On an IPv6 socket a.b.c.d becomes ::ffff:a.b.c.d; on
  // an IPv4 socket the mapped form is turned back, and a genuine IPv6 address is refused.
  if (impl->v6 && ip.Is4()) ip = IP::From16(ip.As16());
  if (!impl->v6) ip = ip.Unmap();
  if (!impl->v6 && !ip.Is4()) co_return impl->Fail("write", NewError("address family not supported"));
  auto ep = ToEndpoint<asio::ip::udp::endpoint>(AddrPort(ip, addr.Port()));
  for (;;) {
    if (impl->closed) co_return impl->Fail("write", ErrNetClosing);
    if (impl->wr.Expired()) co_return impl->Fail("write", ErrDeadlineExceeded);
    impl->wr.Start(impl);
    auto [ec, n] = co_await impl->sock.async_send_to(asio::buffer(b.data(), b.size()), ep,
                                                     asio::bind_cancellation_slot(impl->wr.sig.slot(), kAwait));
    impl->wr.Finish();
    // One send carries the whole datagram, so there is no remainder to loop over as in TCP's
    // Write.
    if (!ec) co_return n;
    if (ec == asio::error::operation_aborted) continue;
    co_return impl->Fail("write", CodeError(ec));
  }
}

Result<void> UDPConn::Close() {
  ZUP_ASSERT_ON_LOOP();
  if (impl_->closed) return impl_->Fail("close", ErrNetClosing);
  impl_->closed = true;
  error_code ec;
  impl_->sock.close(ec);
  impl_->rd.sig.emit(asio::cancellation_type::terminal);
  impl_->wr.sig.emit(asio::cancellation_type::terminal);
  return Ok();
}

NetAddr UDPConn::LocalAddr() const { return impl_->local; }
Result<void> UDPConn::SetReadDeadline(SteadyTime t) {
  ZUP_ASSERT_ON_LOOP();
  // Unlike the TCP setters, this also returns Ok after Close. ReadFrom checks `closed` before the
  // deadline, so it still reports ErrNetClosing.
  impl_->rd.Set(t, impl_);
  return Ok();
}
Result<void> UDPConn::SetWriteDeadline(SteadyTime t) {
  ZUP_ASSERT_ON_LOOP();
  impl_->wr.Set(t, impl_);
  return Ok();
}
int UDPConn::NativeHandle() const { return impl_->sock.native_handle(); }

awaitable<Result<void>> UDPConn::WaitReadable() { return Wait(true); }
awaitable<Result<void>> UDPConn::WaitWritable() { return Wait(false); }

// The UDP counterpart of WaitOn. It shares its Direction with ReadFrom or WriteTo, so the two must
// not overlap on one side.
awaitable<Result<void>> UDPConn::Wait(bool read) {
  ZUP_ASSERT_ON_LOOP();
  auto impl = impl_;
  Direction& d = read ? impl->rd : impl->wr;
  const std::string_view op = read ? "read" : "write";
  for (;;) {
    if (impl->closed) co_return impl->Fail(op, ErrNetClosing);
    if (d.Expired()) co_return impl->Fail(op, ErrDeadlineExceeded);
    d.Start(impl);
    auto [ec] = co_await impl->sock.async_wait(read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                               asio::bind_cancellation_slot(d.sig.slot(), kAwait));
    d.Finish();
    if (!ec) co_return Ok();
    if (ec == asio::error::operation_aborted) continue;
    co_return impl->Fail(op, CodeError(ec));
  }
}

Result<UDPConnPtr> ListenUDP(AddrPort local, SocketOptions opts) {
  // Remembered because only a caller that named no address may be moved to IPv4; an explicit IPv6
  // address fails instead.
  bool wildcard = !local.IsValid();
  if (wildcard) local = AddrPort(IP::IPv6Unspecified(), local.Port());
  auto fail = [&](Error e) { return Wrap(std::move(e), "listen udp %s", local.String()); };
  auto impl = std::make_shared<UDPConn::Impl>(Loop());
  error_code ec;
  bool v4 = local.Addr().Is4();
  impl->sock.open(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec && wildcard) {  // no IPv6 on this host
    local = AddrPort(IP::IPv4Unspecified(), local.Port());
    // Updated along with the address, since the control hook, the `v6` flag and the v6_only step
    // all depend on it.
    v4 = true;
    impl->sock.open(asio::ip::udp::v4(), ec);
  }
  if (ec) return fail(SysError("socket", ec));
  impl->v6 = !v4;
  if (!v4) impl->sock.set_option(asio::ip::v6_only(false), ec);
  if (opts.control) {
    auto r = opts.control(impl->sock.native_handle(), v4 ? AF_INET : AF_INET6);
    if (!r) return fail(r.error());
  }
  impl->sock.bind(ToEndpoint<asio::ip::udp::endpoint>(local), ec);
  if (ec) return fail(SysError("bind", std::error_code(ec.value(), std::generic_category())));
  impl->local = NetAddr("udp", FromEndpoint(impl->sock.local_endpoint(ec)));
  return std::make_shared<UDPConn>(impl);
}

// Repeats Read until b is full: for 10 bytes, reads of 4 and 6 give Ok. The end of the stream
// after 4 gives ErrUnexpectedEOF, while an end before the first byte stays ErrEOF, so callers can
// tell a cut message from a finished stream. An empty b succeeds without reading. The connection
// and the buffer must outlive the coroutine.
awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    if (!r) {
      if (Is(r.error(), ErrEOF) && got > 0) co_return ErrUnexpectedEOF;
      co_return r.error();
    }
    got += *r;
  }
  co_return Ok();
}

}  // namespace engine

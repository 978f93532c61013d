#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "core/engine/component/dialer/socket.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace engine::component::dialer::internal {

namespace asio = boost::asio;

namespace {

std::error_code Code(int e) { return std::error_code(e, std::generic_category()); }

// Owns a descriptor until it is handed to a connection.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

// While a wait for writability runs, the context's end closes the connection, which ends
// the wait. A plain function: the caller's frame holds the registration.
Registration CloseOnDone(const Context& ctx, const TCPConnPtr& conn) {
  std::weak_ptr<TCPConn> weak = conn;
  return ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto c = weak.lock()) (void)c->Close();
    });
  });
}

// Whether the handshake a non-blocking connect started still runs, asked by connecting
// again: the kernel's shortest answer (the TCP state, not the whole record TCP_INFO makes).
// Done, it succeeds; running, it says so; failed, it gives the first connect's error.
Result<bool> StillConnecting(int fd, const sockaddr* sa, socklen_t len) {
  if (connect(fd, sa, len) == 0 || errno == EISCONN) return false;
  if (errno == EALREADY || errno == EINPROGRESS || errno == EINTR) return true;
  return SysError("connect", Code(errno));
}

// The outcome of a wait for writability under ctx.
Result<void> WaitOutcome(const Context& ctx, Result<void> w) {
  if (auto e = ctx.Err()) return e;
  return w;
}

}  // namespace

bool ProbeFastOpen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  bool ok = setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) == 0;
  close(fd);
  return ok;
}

namespace {

// A socket whose connect has been started, and whether its handshake still runs.
struct StartedConnect {
  TCPConnPtr conn;
  bool pending = false;
};

// Opens the socket, prepares it and starts its connect: a plain function, so that the
// dial's coroutine frame holds none of this (it stays small enough for the loop's frame
// recycler).
Result<StartedConnect> StartConnect(const StdDialer& d, const AddrPort& remote, bool sends_at_once, bool no_delay,
                                    bool keep_alive) {
  bool v4 = remote.Addr().Is4();
  int family = v4 ? AF_INET : AF_INET6;
  Fd s;
  if (d.mptcp) {
    s.fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_MPTCP);
    // A kernel without multipath TCP dials plain TCP.
    if (s.fd < 0 && errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT)
      return SysError("socket", Code(errno));
  }
  if (s.fd < 0) s.fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return SysError("socket", Code(errno));
  // No delay unless the caller never writes ahead of an answer (its failure ignored), the
  // keep-alive settings and, for a caller that writes at once, the handshake's last
  // acknowledgement held for its bytes (on a connecting socket the deferred-accept setting
  // keeps that packet back), in one batch.
  BatchedOption opts[2 + keepalive::kMaxOptions];
  size_t nopts = 0;
  if (no_delay) opts[nopts++] = {IPPROTO_TCP, TCP_NODELAY, 1, true};
  if (sends_at_once) opts[nopts++] = {IPPROTO_TCP, TCP_DEFER_ACCEPT, 1, true};
  keepalive::SocketOption ka[keepalive::kMaxOptions];
  const size_t nka = keep_alive ? keepalive::Options(d.keep_alive, ka) : 0;
  for (size_t i = 0; i < nka; i++) opts[nopts++] = {ka[i].level, ka[i].name, ka[i].value, false};
  if (auto r = SetSocketOptions(s.fd, std::span<const BatchedOption>(opts, nopts)); !r) return r.error();
  int one = 1;
  if (!d.controls.empty()) {
    const std::string sock_net = v4 ? "tcp4" : "tcp6";
    const std::string addr = remote.String();
    for (const auto& c : d.controls) {
      if (auto r = c(sock_net, addr, s.fd); !r) return r.error();
    }
  }
  if (d.local) {
    sockaddr_storage ss;
    unsigned len = d.local->ToSockaddr(&ss);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return SysError("bind", Code(errno));
  }
  if (d.fast_open && setsockopt(s.fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) != 0)
    return SysError("setsockopt", Code(errno));
  // Adopted before the connect: one registration with the loop serves the wait for the
  // handshake and the connection's whole life.
  auto adopted = TCPConnFromConnectingFd(s.fd, !v4);
  if (!adopted) return adopted.error();
  s.Release();
  StartedConnect started{*adopted, false};
  const int fd = started.conn->NativeHandle();
  sockaddr_storage ss;
  unsigned len = remote.ToSockaddr(&ss);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return SysError("connect", Code(errno));
    // A peer on this host (or a near one) has often finished the handshake inside the call:
    // then there is nothing to wait for.
    auto pending = StillConnecting(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (!pending) return pending.error();
    started.pending = *pending;
  }
  return started;
}

}  // namespace

awaitable<Result<ConnPtr>> ConnectStream(Context ctx, StdDialer d, std::string network, AddrPort remote,
                                         std::span<const uint8_t> early) {
  // The address text only for the controls and the error texts.
  auto fail = [&](Error e) { return Errorf("dial %s %s: %w", network, remote.String(), e); };
  if (auto e = ctx.Err()) co_return fail(e);
  const bool* at_once = ctx.Value(kSendsAtOnceKey);
  bool keep_alive = true;
  if (const bool* ends = ctx.Value(kEndsWithContextKey); ends && *ends) {
    const auto deadline = ctx.Deadline();
    keep_alive = !deadline || *deadline - SteadyClock::now() >= keepalive::FirstProbeAfter(d.keep_alive);
  }
  const bool* paced = ctx.Value(kWritesAfterAnswersKey);
  auto started = StartConnect(d, remote, at_once && *at_once, !(paced && *paced), keep_alive);
  if (!started) co_return fail(started.error());
  TCPConnPtr conn = std::move(started->conn);
  const int fd = conn->NativeHandle();
  if (started->pending) {
    auto reg = CloseOnDone(ctx, conn);
    auto w = co_await conn->WaitWritable();
    reg.Stop();
    w = WaitOutcome(ctx, std::move(w));
    if (!w) co_return fail(w.error());
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) co_return fail(SysError("connect", Code(err)));
  }
  // With fast open the first send carries the SYN; until the handshake ends the kernel may
  // ask us to wait.
  size_t sent = 0;
  while (sent < early.size()) {
    ssize_t n = send(fd, early.data() + sent, early.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR)) {
      auto reg = CloseOnDone(ctx, conn);
      auto w = co_await conn->WaitWritable();
      reg.Stop();
      w = WaitOutcome(ctx, std::move(w));
      if (!w) co_return fail(w.error());
      continue;
    }
    co_return fail(SysError("write", Code(errno)));
  }
  conn->SetConnected(remote);
  co_return ConnPtr(conn);
}

}  // namespace engine::component::dialer::internal

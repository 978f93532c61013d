/*
 * Dials the one QUIC connection of a client session, opens proxied TCP streams on it and hands the
 * server's packets to the subclass. A request takes the connection from getQuicConn, then a count
 * from Acquire; the count goes back at once on an early failure, or through DelayedRelease after
 * the stream has closed. Errors are passed to deferQuicConn, which force-closes on network errors.
 * Background tasks hold the session weakly while they wait, so they don't prolong its life.
 */
#include "core/engine/transport/tuic/types/session.h"

#include "core/engine/log/log.h"

namespace engine::transport::tuic::types {

awaitable<Result<ConnectionPtr>> Session::getQuicConn(Context ctx) {
  // Keeps the session alive across the suspensions below. The lock makes concurrent callers wait
  // for one dial and then find its result in quicConn_.
  auto self = shared_from_this();
  auto guard = co_await connMutex_.Lock();
  if (quicConn_) {
    // A connection the peer closed (or that failed for a reason that is no network error)
    // would fail every later request: the next one dials anew.
    if (!quicConn_->CloseReason()) co_return quicConn_;
    quicConn_ = nullptr;
  }
  auto conn = co_await dialFn_(ctx);
  if (!conn) co_return conn.error();
  OnNewConn(*conn);
  quicConn_ = *conn;
  openStreams_ = 0;
  co_return *conn;
}

Result<void> Session::Acquire() {
  // With maxOpenStreams_ at 10, the ninth holder gets in; the tenth raises the count to 10, is
  // undone and fails.
  if (++openStreams_ >= maxOpenStreams_) {
    openStreams_--;
    return ErrTooManyOpenStreams;
  }
  return Ok();
}

std::function<void()> Session::DelayedRelease(ConnectionPtr conn) {
  std::weak_ptr<Session> weak = shared_from_this();
  return [weak, conn = std::move(conn)]() {
    auto self = weak.lock();
    if (!self) return;
    // State is passed as parameters, which live in the coroutine frame; captures would die with
    // the temporary lambda while the task still sleeps.
    Spawn([](std::weak_ptr<Session> weak, ConnectionPtr conn, Duration d) -> awaitable<void> {
      co_await SleepFor(d);
      auto self = weak.lock();
      if (!self) co_return;
      if (--self->openStreams_ == 0 && self->closed_) self->forceClose(conn, ErrClientClosed);
    }(weak, conn, self->releaseDelay_));
  };
}

void Session::deferQuicConn(const ConnectionPtr& conn, const Error& err) {
  if (err && IsNetworkError(err)) forceClose(conn, err);
}

void Session::forceClose(ConnectionPtr conn, const Error& err) {
  // Holding conn by value keeps the connection referenced for CloseWithError after quicConn_ is
  // cleared.
  if (!conn) conn = quicConn_;
  if (conn && conn == quicConn_) quicConn_ = nullptr;
  if (conn) (void)conn->CloseWithError(kForcedClose, err ? err.Message() : std::string());
  CloseInputs();
}

void Session::Close() {
  closed_ = true;
  // With streams still counted, the delayed release that brings the count to 0 sees closed_ and
  // closes instead.
  if (openStreams_ == 0) forceClose(nullptr, ErrClientClosed);
}

awaitable<Result<std::pair<ConnectionPtr, std::shared_ptr<quicStreamConn>>>> Session::openConnectStream(
    Context ctx, const constant::Metadata& metadata, ConnectEncoder encode) {
  auto self = shared_from_this();
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  if (auto a = Acquire(); !a) co_return a.error();
  auto addr = NewAddress(metadata);
  if (!addr) {
    Unacquire();
    deferQuicConn(*conn, addr.error());
    co_return addr.error();
  }
  std::vector<uint8_t> req;
  req.reserve(2 + addr->WireSize());
  encode(req, *addr);
  auto s = (*conn)->OpenStream();
  if (!s) {
    Unacquire();
    deferQuicConn(*conn, s.error());
    co_return s.error();
  }
  // From here sc owns the count: its Close, also after a failed write, runs DelayedRelease, so
  // calling Unacquire too would release twice.
  auto sc = std::make_shared<quicStreamConn>(*s, (*conn)->LocalAddr(), (*conn)->RemoteAddr(), DelayedRelease(*conn));
  auto w = co_await sc->Write(req);
  if (!w) {
    (void)sc->Close();
    deferQuicConn(*conn, w.error());
    co_return w.error();
  }
  deferQuicConn(*conn, Error());
  co_return std::make_pair(*conn, sc);
}

awaitable<void> Session::receiveDatagrams(std::weak_ptr<Session> weak, ConnectionPtr conn) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(Context());
    auto self = weak.lock();
    if (!self) co_return;
    if (!d) {
      self->deferQuicConn(conn, d.error());
      co_return;
    }
    self->onPacketBytes(conn, std::move(*d), UdpRelayMode::Native);
  }
}

awaitable<void> Session::acceptUniStreams(std::weak_ptr<Session> weak, ConnectionPtr conn, size_t limit) {
  for (;;) {
    auto s = co_await conn->AcceptUniStream(Context());
    if (!s) {
      if (auto self = weak.lock()) self->deferQuicConn(conn, s.error());
      co_return;
    }
    // A task per stream lets the loop go on accepting while a slow stream is still being read.
    Spawn([](std::weak_ptr<Session> weak, ConnectionPtr conn, StreamPtr s, size_t limit) -> awaitable<void> {
      auto bytes = co_await ReadUniStream(*s, limit);
      s->CancelRead(0);
      auto self = weak.lock();
      if (!self) co_return;
      if (!bytes) {
        self->deferQuicConn(conn, bytes.error());
        co_return;
      }
      self->onPacketBytes(conn, std::move(*bytes), UdpRelayMode::Quic);
    }(weak, conn, *s, limit));
  }
}

void Session::closeClient() {
  log::Debugln("Close %s Client at %p", Name(), static_cast<const void*>(this));
  // Unlike Close, this doesn't wait for the open count to reach 0.
  forceClose(nullptr, ErrClientClosed);
}

}  // namespace engine::transport::tuic::types

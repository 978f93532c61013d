/*
 * Runs multiplex sessions over a single connection and keeps one shared client session for a
 * dialer. A dial takes its client from getOrCreateClient, which returns the live one, waits for a
 * creation under way or starts one through createClient. The first stream opened starts Maintain,
 * which rebuilds a dead session through the same path. The dialer's coroutines share its fields
 * without a lock, so the order in which fields are set around suspensions matters, and closed_,
 * once set, stays set.
 */
#include "core/engine/transport/sudoku/mux.h"

#include <algorithm>
#include <cctype>

#include "core/engine/transport/sudoku/config.h"
#include "core/engine/transport/sudoku/kip.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel.h"

namespace engine::transport::sudoku {

// Fired once; waiters that come later return at once.
struct MultiplexDialer::signal {
  bool fired = false;
  WaitQueue waiters;

  void Fire() {
    fired = true;
    waiters.NotifyAll();
  }
  // Takes the signal by shared pointer so it survives the suspension after the dialer has cleared
  // its own reference. The flag is checked again after each wake; a wait that ends early returns
  // its error and leaves the signal as it was.
  static awaitable<Result<void>> Wait(std::shared_ptr<signal> s, Context ctx) {
    while (!s->fired) {
      auto r = co_await s->waiters.Wait(ctx);
      if (!r) co_return r;
    }
    co_return Ok();
  }
};

awaitable<Result<MultiplexClientPtr>> StartMultiplexClient(Context ctx, ConnPtr conn, multiplex::SessionOptions options) {
  if (!conn) co_return NewError("nil conn");
  // The start message must precede any session frame, because the far side reads it before it
  // starts its own session. On failure conn is not closed here; createClient does that.
  auto w = co_await WriteKIPMessage(conn.get(), KIPTypeStartMux, {});
  if (!w) co_return Errorf("write mux start failed: %w", w.error());
  auto ready = co_await httpmask::WaitTunnelReady(ctx, conn);
  if (!ready) co_return Errorf("warm mux tunnel failed: %w", ready.error());
  auto sess = multiplex::NewClientSession(conn, std::move(options));
  if (!sess) co_return Errorf("start multiplex session failed: %w", sess.error());
  co_return std::make_shared<MultiplexClient>(std::move(*sess));
}

awaitable<Result<ConnPtr>> MultiplexClient::Dial(Context ctx, std::string target) {
  if (IsClosed()) co_return NewError("multiplex session is closed");
  // all_of is true for an empty range, so "" and "   " are both refused here. The cast matters
  // because isspace is undefined for negative char values.
  const bool blank = std::all_of(target.begin(), target.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  if (blank) co_return NewError("target address cannot be empty");
  auto addr = EncodeAddress(target);
  if (!addr) co_return Errorf("encode target address failed: %w", addr.error());
  if (ctx.Done()) co_return ctx.Err();
  // The local copy keeps the session alive while OpenStream is suspended, even if this client is
  // released meanwhile.
  auto sess = sess_;
  co_return co_await sess->OpenStream(std::move(*addr));
}

Result<void> MultiplexClient::Close() {
  if (sess_) (void)sess_->Close();
  return Ok();
}

Result<MultiplexServerPtr> AcceptMultiplexServer(ConnPtr conn, multiplex::SessionOptions options) {
  if (!conn) return NewError("nil conn");
  auto sess = multiplex::NewServerSession(std::move(conn), std::move(options));
  if (!sess) return sess.error();
  return std::make_shared<MultiplexServer>(std::move(*sess));
}

awaitable<Result<MultiplexTCP>> MultiplexServer::AcceptTCP(Context ctx) {
  if (!sess_) co_return NewError("nil session");
  auto sess = sess_;
  auto a = co_await sess->AcceptStream(std::move(ctx));
  if (!a) co_return a.error();
  size_t used = 0;
  auto target = DecodeAddress(a->Payload, &used);
  // A bad address and a dead session both come back as errors, so an accept loop has to ask
  // IsClosed before it decides to stop.
  if (!target) {
    (void)a->Stream->Close();
    co_return target.error();
  }
  co_return MultiplexTCP{a->Stream, std::move(*target)};
}

Result<void> MultiplexServer::Close() {
  if (sess_) (void)sess_->Close();
  return Ok();
}

// ---- the dialer ----

Result<MultiplexDialerPtr> NewMultiplexDialer(MultiplexBaseDialer base, MultiplexDialerOptions options) {
  if (!base) return NewError("nil multiplex base dialer");
  return std::make_shared<MultiplexDialer>(std::move(base), std::move(options));
}

MultiplexDialer::MultiplexDialer(MultiplexBaseDialer base, MultiplexDialerOptions options)
    : dialBase_(std::move(base)), options_(std::move(options)) {
  if (!options_.Sleep) options_.Sleep = [](Context ctx, Duration d) { return engine::Sleep(std::move(ctx), d); };
}

// Lets one caller create while the others wait and then look again. If the creation fails, its
// caller gets the error, and a waiter that finds no client starts a creation of its own.
awaitable<Result<MultiplexClientPtr>> MultiplexDialer::getOrCreateClient(Context ctx) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return ErrNetClosing;
    if (client_ && !client_->IsClosed()) co_return client_;
    if (creating_) {
      // One creation serves every dial; a dial whose context ends stops waiting for it
      // without disturbing it.
      auto done = createDone_;
      auto waited = co_await signal::Wait(done, ctx);
      if (!waited) co_return waited.error();
      continue;
    }
    creating_ = true;
    auto done = std::make_shared<signal>();
    createDone_ = done;
    // The creation runs under its caller's context, so it stops when that context ends;
    // createStop_ lets Shutdown stop it as well.
    auto child = WithCancel(ctx);
    Context cctx = child.first;
    CancelFunc cancel = child.second;
    createStop_ = cancel;
    auto made = co_await createClient(cctx);
    cancel();
    createStop_ = nullptr;
    // Shutdown may have run during the creation. It could not see this client, so a client
    // finished after closing is closed here instead of being stored.
    if (made && !closed_) {
      client_ = *made;
    } else if (made) {
      (void)(*made)->Close();
    }
    // Cleared before Fire: a woken waiter that still saw creating_ set would wait on a signal
    // already fired and loop without suspending.
    creating_ = false;
    createDone_ = nullptr;
    done->Fire();
    if (closed_) co_return ErrNetClosing;
    co_return made;
  }
}

awaitable<Result<MultiplexClientPtr>> MultiplexDialer::createClient(Context ctx) {
  auto base = co_await dialBase_(ctx);
  if (!base) co_return base.error();
  ConnPtr conn = *base;
  // The connection closes as soon as the creation is called off, so a start that waits on
  // it ends.
  auto closer = [conn] { Dispatch([conn] { (void)conn->Close(); }); };
  Registration armed = ctx.AfterFunc(closer);
  auto options = options_.Session;
  auto client = co_await StartMultiplexClient(ctx, conn, std::move(options));
  if (!client) {
    armed.Stop();
    (void)conn->Close();
    co_return client.error();
  }
  // Stop succeeds only if the closer has not been set off. Otherwise the connection is already
  // being closed, so the new client is given up and the context's error returned.
  if (armed.Stop()) co_return client;
  (void)(*client)->Close();
  Error err = ctx.Err();
  if (!err) err = ErrNetClosing;
  co_return err;
}

awaitable<Result<ConnPtr>> MultiplexDialer::Dial(Context ctx, std::string target) {
  auto self = shared_from_this();
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = co_await getOrCreateClient(ctx);
    if (!c) co_return c.error();
    MultiplexClientPtr client = *c;
    auto s = co_await client->Dial(ctx, target);
    if (s) {
      startMaintaining();
      co_return s;
    }
    // A live session refused this stream only; a dead one is dropped and replaced.
    if (!client->IsClosed()) co_return s.error();
    // The target was passed to the client as a copy, so the second attempt can still use it.
    discardClient(client);
    last = s.error();
  }
  co_return Errorf("multiplex open stream failed: %w", last);
}

void MultiplexDialer::startMaintaining() {
  // maintainDone_ is never reset, so a dialer starts this task at most once. The task gets a fresh
  // context because it must outlive the dial that started it.
  if (closed_ || maintainDone_) return;
  auto child = WithCancel(Context());
  maintainStop_ = child.second;
  auto done = std::make_shared<signal>();
  maintainDone_ = done;
  auto task = [](MultiplexDialerPtr self, Context ctx, std::shared_ptr<signal> done) -> awaitable<void> {
    co_await self->Maintain(ctx);
    done->Fire();
  };
  Spawn(child.first, task(shared_from_this(), child.first, std::move(done)));
}

void MultiplexDialer::discardClient(const MultiplexClientPtr& c) {
  // Another coroutine may have stored a newer client already; the comparison keeps that one in
  // place.
  if (client_ == c) client_ = nullptr;
}

awaitable<bool> MultiplexDialer::waitMultiplexRetry(Context ctx, Duration d) {
  auto r = co_await options_.Sleep(ctx, d);
  co_return r.has_value() && !ctx.Done();
}

awaitable<void> MultiplexDialer::Maintain(Context ctx) {
  auto self = shared_from_this();
  for (;;) {
    Duration backoff = kMultiplexRetryFirst;
    MultiplexClientPtr client;
    for (;;) {
      auto c = co_await getOrCreateClient(ctx);
      if (c) {
        client = *c;
        break;
      }
      if (ctx.Done() || closed_) co_return;
      const bool waited = co_await waitMultiplexRetry(ctx, backoff);
      if (!waited) co_return;
      // With refusals in a row the waits are 250 ms, 500 ms, 1 s, 2 s, 4 s, then 5 s, since 8 s is
      // cut to the maximum. A successful creation starts the series afresh.
      backoff = std::min(backoff * 2, kMultiplexRetryMax);
    }
    // Until the session closes or the maintenance is stopped.
    auto either = WithCancel(ctx);
    Context both = either.first;
    CancelFunc wake = either.second;
    Registration onClose = client->Done().AfterFunc(wake);
    co_await both.Wait();
    onClose.Stop();
    wake();
    discardClient(client);
    if (ctx.Done() || closed_) co_return;
    const bool waited = co_await waitMultiplexRetry(ctx, kMultiplexRetryFirst);
    if (!waited) co_return;
  }
}

Result<void> MultiplexDialer::Shutdown() {
  if (closed_) return Ok();
  // Set before the stops are called, so coroutines they wake find the dialer closed and start
  // nothing new.
  closed_ = true;
  CancelFunc createStop = std::move(createStop_);
  createStop_ = nullptr;
  MultiplexClientPtr client = std::move(client_);
  client_ = nullptr;
  if (maintainStop_) maintainStop_();
  if (createStop) createStop();
  if (client) return client->Close();
  return Ok();
}

awaitable<Result<void>> MultiplexDialer::Close() {
  auto self = shared_from_this();
  auto r = Shutdown();
  auto done = maintainDone_;
  // The signal fires only after Maintain has returned, so the maintenance itself, including a
  // Sleep option it awaits, must not await Close.
  if (done) (void)co_await signal::Wait(done, Context());
  co_return r;
}

}  // namespace engine::transport::sudoku

// The server end: the record mirror between the accepted connection and the real TLS server,
// with the hidden connection handed on once the client's first hidden record arrives.

#include <cstring>

#include "core/engine/transport/tlsmirror/internal.h"

namespace engine::transport::tlsmirror {

// Takes charge of both connections: if the key or the hidden connection fails, both are closed
// before returning. Otherwise the mirror is running on return, and hiddenOut, if given, receives a
// strong reference to the hidden connection.
Result<mirrorConnPtr> serveConn(Context ctx, ConnPtr clientConn, ConnPtr serverConn,
                                std::function<void(HiddenConnPtr)> ready, const Config& cfg, HiddenConnPtr* hiddenOut) {
  auto key = DecodePrimaryKey(cfg.PrimaryKey);
  if (!key) {
    (void)clientConn->Close();
    (void)serverConn->Close();
    return key.error();
  }
  PrimaryKey pk;
  std::memcpy(pk.data(), key->data(), 32);
  struct flags {
    bool notified = false, enrolled = false;
  };
  auto fl = std::make_shared<flags>();
  // Built without hooks because the hidden connection needs the mirror and the hooks need the
  // hidden connection. They are set before start(), so no record passes unseen.
  auto m = mirrorConn::New(ctx, clientConn, serverConn, nullptr, nullptr, nullptr, nullptr, cfg);
  auto hidden = HiddenConn::newHiddenConn(ctx, m, pk, true, cfg);
  if (!hidden) {
    (void)clientConn->Close();
    (void)serverConn->Close();
    return hidden.error();
  }
  // The mirror stores these hooks, so a strong pointer to the mirror in one of them would keep it
  // alive for good.
  std::weak_ptr<HiddenConn> w = *hidden;
  std::weak_ptr<mirrorConn> wm = m;
  m->onC2SMessage = [w, fl, ready](record* r) -> awaitable<Result<bool>> {
    auto c = w.lock();
    if (!c) co_return false;
    auto res = co_await c->handleInboundRecord(r);
    if (res && *res && !fl->notified) {
      // Set before the call so that ready runs at most once.
      fl->notified = true;
      if (ready) ready(c);
    }
    co_return res;
  };
  const bool enrolment = cfg.ConnectionEnrolment.has_value();
  // Each path returns false, so server records are forwarded whether or not enrolment succeeds. If
  // the client's random is not ready yet, the next handshake record tries again.
  m->onS2CMessage = [w, wm, fl, pk, enrolment](record* r) -> awaitable<Result<bool>> {
    if (!enrolment || r->recordType != kHandshake || fl->enrolled) co_return false;
    auto c = w.lock();
    auto mm = wm.lock();
    if (!c || !mm) co_return false;
    auto rnd = mm->handshakeRandom();
    if (!rnd) co_return false;
    auto rm = enrollmentProcessorFor(pk)->add(c, rnd->first, rnd->second);
    if (!rm) co_return false;
    c->setEnrollmentRemove(std::move(*rm));
    fl->enrolled = true;
    co_return false;
  };
  m->onClose = [w] {
    if (auto c = w.lock()) c->removeEnrollment();
  };
  m->onS2CMessageTx = [w](record* r) -> awaitable<Result<bool>> {
    auto c = w.lock();
    if (!c) co_return false;
    co_return co_await c->handleOutboundRecordTx(r);
  };
  if (hiddenOut) *hiddenOut = *hidden;
  m->start();
  return m;
}

awaitable<Result<ConnPtr>> ServeConnReady(Context ctx, ConnPtr client, ConnPtr server, Config cfg) {
  auto got = std::make_shared<HiddenConnPtr>();
  auto readyEv = std::make_shared<dl::Event>();
  // Holds the hidden connection while waiting, since the hooks refer to it weakly and got is
  // filled only when the first hidden record arrives.
  HiddenConnPtr keep;
  // The mirror keeps the ready action: it holds the slot weakly, or the connection would own
  // itself through its mirror.
  std::weak_ptr<HiddenConnPtr> slot = got;
  std::weak_ptr<dl::Event> ev = readyEv;
  auto m = serveConn(
      ctx, client, server,
      [slot, ev](HiddenConnPtr c) {
        auto g = slot.lock();
        auto e = ev.lock();
        if (!g || !e || *g) return;
        *g = std::move(c);
        e->Fire();
      },
      cfg, &keep);
  if (!m) co_return m.error();
  dl::Event ctxDone;
  auto reg = ctx.AfterFunc([&ctxDone] { ctxDone.Fire(); });
  for (;;) {
    // Readiness is tested before cancellation, so a stream that became ready in the same wake-up
    // is still returned.
    if (readyEv->Fired()) co_return ConnPtr(*got);
    if (ctxDone.Fired()) {
      (*m)->Close();
      co_return ctx.Err() ? ctx.Err() : ErrCanceled;
    }
    if ((*m)->Ended()) co_return (*m)->ctx.Err() ? (*m)->ctx.Err() : ErrCanceled;
    if (co_await dl::WaitAny(readyEv.get(), &ctxDone, &(*m)->ended_) < 0) {
      (*m)->Close();
      co_return ErrCanceled;
    }
  }
}

}  // namespace engine::transport::tlsmirror

// The record mirror: forwards one TLS connection record by record in both directions, shows
// each record to the hidden connection's hooks, writes the records it inserts, captures the
// handshake randoms and the suite, and falls back to a plain copy whenever the stream stops
// looking like TLS it can carry.

#include <cstring>

#include "core/engine/transport/tlsmirror/internal.h"

namespace engine::transport::tlsmirror {

namespace pool = common::pool;

namespace {
// Once the mirror has ended: the close action, then both legs.
awaitable<void> watchMirror(std::shared_ptr<mirrorConn> m) {
  // A negative wait result also leaves the loop, so the close action and the closing of both legs
  // still run.
  while (!m->ended_.Fired()) {
    int w = co_await dl::WaitAny(&m->ended_);
    if (w < 0) break;
  }
  if (m->onClose) m->onClose();
  (void)m->clientConn->Close();
  (void)m->serverConn->Close();
}
}  // namespace

// The hooks may be null and may be replaced until start() is called, which is how serveConn
// installs hooks that need the mirror itself.
std::shared_ptr<mirrorConn> mirrorConn::New(Context parent, ConnPtr clientConn, ConnPtr serverConn, messageHook onC2S,
                                            messageHook onS2C, messageHook onC2STx, messageHook onS2CTx,
                                            const Config& cfg) {
  std::shared_ptr<mirrorConn> m(new mirrorConn());
  auto [ctx, cancel] = WithCancel(parent);
  m->ctx = ctx;
  m->cancel = cancel;
  m->clientConn = std::move(clientConn);
  m->serverConn = std::move(serverConn);
  m->onC2SMessage = std::move(onC2S);
  m->onS2CMessage = std::move(onS2C);
  m->onC2SMessageTx = std::move(onC2STx);
  m->onS2CMessageTx = std::move(onS2CTx);
  m->explicitSuites.insert(cfg.ExplicitNonceCipherSuites.begin(), cfg.ExplicitNonceCipherSuites.end());
  // The parent's end ends the mirror; the registration dies with the mirror.
  mirrorConn* raw = m.get();
  // The callback holds a raw pointer because a shared one would let the registration keep the
  // mirror alive; the destructor stops it before the pointer goes stale.
  m->parentReg_ = m->ctx.AfterFunc([raw] { raw->end(); });
  return m;
}

mirrorConn::~mirrorConn() { parentReg_.Stop(); }

void mirrorConn::end() {
  if (closed_) return;
  // Set before cancel(), because cancelling ctx triggers the registered callback, which calls
  // end() again and must return at the check above.
  closed_ = true;
  ended_.Fire();
  if (cancel) cancel();
}

// Each coroutine holds a shared pointer, so the mirror lives until they finish. The watcher is
// spawned without ctx because it has to do its closing after end() has cancelled that context.
void mirrorConn::start() {
  auto self = shared_from_this();
  Spawn(ctx, worker(self, true));
  Spawn(ctx, worker(self, false));
  Spawn(watchMirror(self));
}


Result<std::pair<Random32, Random32>> mirrorConn::handshakeRandom() const {
  if (!clientRandomReady || !serverRandomReady) return NewError("tlsmirror: handshake random is not ready");
  return std::make_pair(clientRandom, serverRandom);
}

// Waits until the server's first record has shown the suite, then gives 8 for a suite in
// explicitSuites and 0 for others. It also gives 0 if the mirror ends first.
awaitable<size_t> mirrorConn::explicitNonceOverhead() {
  auto self = shared_from_this();
  while (!explicitReady.Fired() && !ended_.Fired()) {
    if (co_await dl::WaitAny(&explicitReady, &ended_) < 0) co_return size_t(0);
  }
  co_return explicitReady.Fired() && tls12Explicit ? size_t(8) : size_t(0);
}

awaitable<Result<void>> mirrorConn::insert(eventQueue<writeTask>& q, record r) {
  writeTask t;
  t.rec = std::move(r);
  // A result of zero or more is taken to mean that ended_ interrupted the push, so the record was
  // not queued.
  if (co_await q.Push(std::move(t), &ended_) >= 0) co_return ctx.Err() ? ctx.Err() : ErrCanceled;
  co_return Ok();
}

awaitable<Result<void>> mirrorConn::writeRawFlush(const ConnPtr& w, std::span<const uint8_t> b) {
  if (b.empty()) co_return Ok();
  auto n = co_await w->Write(b);
  if (!n) co_return n.error();
  co_return Ok();
}

// Reads through the recordSource, so bytes it has already buffered go out before new ones. End of
// stream counts as success.
awaitable<Result<void>> mirrorConn::copyFlush(const ConnPtr& w, recordSource& r) {
  auto buf = pool::GetForOverwrite(int64_t(kRawCopyBuffer));
  buf.resize(kRawCopyBuffer);
  for (;;) {
    auto n = co_await r.Read(buf.span());
    if (!n) {
      if (Is(n.error(), ErrEOF)) co_return Ok();
      co_return n.error();
    }
    auto wr = co_await w->Write(buf.span().first(*n));
    if (!wr) co_return wr.error();
  }
}

// Used only before recordWriter is spawned, while the worker is still the one writing to this leg.
// The held bytes must go first because they precede whatever r will return.
awaitable<void> mirrorConn::fallbackDirectCopy(const ConnPtr& w, recordSourcePtr r, std::span<const uint8_t> held) {
  if (auto e = co_await writeRawFlush(w, held); !e) {
    end();
    co_return;
  }
  (void)co_await copyFlush(w, *r);
  end();
}

// Once recordWriter runs, the fallback has to pass through its queue to land behind records
// already waiting there. The writer sends the record, then raw, then copies the source.
awaitable<void> mirrorConn::fallbackQueuedCopy(bool c2s, recordSourcePtr r, const record* rec, Bytes raw) {
  writeTask t;
  if (rec) t.rec = rec->Copy();
  t.raw = std::move(raw);
  t.fallback = std::move(r);
  (void)co_await (c2s ? c2sInsert : s2cInsert).Push(std::move(t), &ended_);
}

// Partial data is forwarded as it arrives, so the peer is not kept waiting. If 100 bytes of a
// 517-byte record come first, they go out at once; should the next read bring the total to 600,
// held gets bytes 100 to 516 and rest starts with the remaining 83.
awaitable<Result<mirrorConn::captured>> mirrorConn::captureFirstHandshakeRecord(const ConnPtr& src,
                                                                                const ConnPtr& dst) {
  auto buf = pool::GetForOverwrite(int64_t(kMirrorBuffer));
  buf.resize(kMirrorBuffer);
  size_t have = 0, sent = 0;
  for (;;) {
    if (ended_.Fired()) co_return ctx.Err() ? ctx.Err() : ErrCanceled;
    auto n = co_await src->Read(buf.span().subspan(have));
    if (!n) {
      end();
      co_return n.error();
    }
    have += *n;
    auto p = peekFirstHandshakeRecord(buf.span().first(have));
    if (p.need > 0) {
      if (auto w = co_await writeRawFlush(dst, buf.span().subspan(sent, have - sent)); !w) {
        end();
        co_return w.error();
      }
      sent = have;
      continue;
    }
    // The whole plain copy is done here and runs until the stream ends, so the worker has nothing
    // left to do with the error but return.
    if (p.err) {
      (void)co_await writeRawFlush(dst, buf.span().subspan(sent, have - sent));
      recordSource rest(src, {});
      (void)co_await copyFlush(dst, rest);
      end();
      co_return p.err;
    }
    captured c;
    // first is a separate copy for parsing and for the hook. What goes on the wire is held, so
    // changes made to first are not sent.
    c.first = record::Make(buf[0], {buf[1], buf[2]}, p.end - kRecordHeader);
    std::memcpy(c.first.Fragment().data(), buf.data() + kRecordHeader, p.end - kRecordHeader);
    c.held.assign(buf.data() + sent, buf.data() + p.end);
    c.rest = std::make_shared<recordSource>(src, buf.span().subspan(p.end, have - p.end));
    co_return c;
  }
}

// Only records the mirror inserted get a nonce, each direction from its own counter. The counter
// is raised before use, last byte first, so 00 FF becomes 01 00.
void mirrorConn::fillExplicitNonce(record& r, bool c2s) {
  auto f = r.Fragment();
  if (!r.inserted || f.size() < 8 || (r.recordType != kApplicationData && r.recordType != kAlert)) return;
  if (!explicitReady.Fired() || !tls12Explicit) return;
  auto& n = c2s ? c2sExplicitNonce : s2cExplicitNonce;
  for (int i = 7; i >= 0; i--) {
    if (++n[size_t(i)] != 0) break;
  }
  std::memcpy(f.data(), n.data(), 8);
}

awaitable<void> mirrorConn::recordWriter(std::shared_ptr<mirrorConn> keep, bool c2s) {
  (void)keep;
  auto& q = c2s ? c2sInsert : s2cInsert;
  const ConnPtr& dst = c2s ? serverConn : clientConn;
  // Records already queued behind one another leave in one write (at most kWriteBatch); raw
  // bytes and a fallback copy go after the records before them have been written.
  auto batch = pool::GetForOverwrite(int64_t(kWriteBatch * (kRecordHeader + kMaxRecordFragment)));
  batch.resize(batch.capacity());
  for (;;) {
    auto t = co_await q.Pop(&ended_);
    if (!t) co_return;
    size_t used = 0;
    bool stop = false, last = false;
    for (size_t i = 1;; i++) {
      if (t->rec) {
        record& r = *t->rec;
        fillExplicitNonce(r, c2s);
        auto& hook = c2s ? onC2SMessageTx : onS2CMessageTx;
        bool drop = false;
        if (hook) {
          auto h = co_await hook(&r);
          if (!h) {
            // Records batched before the failing one are still written below, and then the mirror
            // ends.
            stop = true;
            break;
          }
          drop = *h;
        }
        if (!drop) {
          if (r.Fragment().size() > kMaxRecordFragment) {
            stop = true;
            break;
          }
          auto wire = r.Wire();
          std::memcpy(batch.data() + used, wire.data(), wire.size());
          used += wire.size();
          // An alert closes the batch: it is written with the records before it, and then the
          // whole mirror ends.
          if (r.recordType == kAlert) last = true;
        }
      }
      if (last || !t->raw.empty() || t->fallback || i >= kWriteBatch) break;
      // TryPop does not wait, so a lone record leaves at once instead of being held back for
      // company.
      auto n = q.TryPop();
      if (!n) break;
      t = std::move(n);
    }
    if (used > 0) {
      if (auto w = co_await dst->Write(batch.span().first(used)); !w) last = true;
    }
    if (stop || last) {
      end();
      co_return;
    }
    if (!t->raw.empty()) {
      if (auto w = co_await writeRawFlush(dst, t->raw); !w) {
        end();
        co_return;
      }
    }
    if (t->fallback) {
      (void)co_await copyFlush(dst, *t->fallback);
      end();
      co_return;
    }
  }
}

awaitable<void> mirrorConn::worker(std::shared_ptr<mirrorConn> keep, bool c2s) {
  const ConnPtr src = c2s ? clientConn : serverConn;
  const ConnPtr dst = c2s ? serverConn : clientConn;
  auto cap = co_await captureFirstHandshakeRecord(src, dst);
  // Each failing path of the capture has already ended the mirror or found it ended.
  if (!cap) co_return;
  auto frag = cap->first.Fragment();
  if (c2s) {
    auto cr = parseClientHello(frag);
    if (!cr) {
      co_await fallbackDirectCopy(dst, cap->rest, cap->held);
      co_return;
    }
    clientRandom = *cr;
    clientRandomReady = true;
  } else {
    auto sh = parseServerHello(frag);
    if (!sh) {
      co_await fallbackDirectCopy(dst, cap->rest, cap->held);
      co_return;
    }
    serverRandom = sh->random;
    serverRandomReady = true;
    // Stored before explicitReady fires, since waiters read it as soon as they wake.
    tls12Explicit = explicitSuites.count(sh->suite) > 0;
    explicitReady.Fire();
    if (onS2CMessage) {
      // Only a failure matters here: the drop answer is ignored and the first record is forwarded
      // either way.
      auto h = co_await onS2CMessage(&cap->first);
      if (!h) {
        co_await fallbackDirectCopy(dst, cap->rest, cap->held);
        co_return;
      }
    }
  }
  // The rest of the first record must be out before the writer starts, or an inserted record could
  // land in the middle of it.
  if (auto w = co_await writeRawFlush(dst, cap->held); !w) {
    end();
    co_return;
  }
  Spawn(ctx, recordWriter(keep, c2s));
  auto& q = c2s ? c2sInsert : s2cInsert;
  auto& hook = c2s ? onC2SMessage : onS2CMessage;
  auto& ready = c2s ? c2sReady : s2cReady;
  recordSourcePtr rest = cap->rest;
  for (;;) {
    // The flag lasts from a ChangeCipherSpec to the next forwarded record. Records the hook takes
    // out leave it set.
    bool afterCCS = false;
    for (;;) {
      if (ended_.Fired()) co_return;
      auto rr = co_await readRecord(*rest);
      if (!rr.rec) {
        // This also handles a normal end of stream: the source remembers its error, so the
        // writer's copy stops at once and ends the mirror. After an oversized record no error is
        // stored, and the copy carries on.
        co_await fallbackQueuedCopy(c2s, rest, nullptr, std::move(rr.raw));
        co_return;
      }
      record& r = *rr.rec;
      if (afterCCS && r.recordType == kHandshake) {
        // A TLS 1.2 explicit nonce of sequence number 0 opens the Finished.
        auto f = r.Fragment();
        bool zero = f.size() >= 8;
        for (size_t i = 0; zero && i < 8; i++) zero = f[i] == 0;
        if (!zero) {
          co_await fallbackQueuedCopy(c2s, rest, &r, {});
          co_return;
        }
      }
      // Without the server's suite it is unknown whether explicit nonces follow, so the stream is
      // only copied from here on.
      if (c2s && r.recordType == kChangeCipherSpec && !explicitReady.Fired()) {
        co_await fallbackQueuedCopy(c2s, rest, &r, {});
        co_return;
      }
      if (hook) {
        auto h = co_await hook(&r);
        if (!h) {
          co_await fallbackQueuedCopy(c2s, rest, &r, {});
          co_return;
        }
        if (*h) continue;
      }
      // Saved now because r is moved into the queue on the next line.
      const uint8_t type = r.recordType;
      if (auto in = co_await insert(q, std::move(r)); !in) {
        end();
        co_return;
      }
      if (type == kChangeCipherSpec && tls12Explicit) {
        afterCCS = true;
        continue;
      }
      if (type == kApplicationData || (type == kHandshake && afterCCS)) ready.Fire();
      break;
    }
  }
}

}  // namespace engine::transport::tlsmirror

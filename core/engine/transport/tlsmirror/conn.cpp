// The hidden connection: a stream whose bytes travel in hidden records of one carrier
// connection, sealed with keys bound to that carrier's handshake randoms.

#include <cstring>

#include "core/engine/transport/tlsmirror/internal.h"

namespace engine::transport::tlsmirror {

namespace pool = common::pool;

// Carries a byte stream in application-data records added to a mirrored TLS connection. Write cuts
// its input into sealed records and queues them on the mirror; on the way back,
// handleInboundRecord opens what it can and pushes the plaintext to readCh, which Read drains.
// Both directions share ensureCrypto, which needs the carrier's handshake randoms and so runs at
// first use, not in newHiddenConn. Waiting calls end on their deadline, on the mirror's end or on
// done, which Close or a cancelled context fires.
Result<std::shared_ptr<HiddenConn>> HiddenConn::newHiddenConn(Context parent, mirrorConnPtr mirror,
                                                              const PrimaryKey& primaryKey, bool isServer,
                                                              const Config& cfg) {
  std::shared_ptr<HiddenConn> c(new HiddenConn());
  auto [ctx, cancel] = WithCancel(parent);
  c->ctx = ctx;
  c->cancel = cancel;
  auto d = TimeSpecDuration(cfg.DeferInstanceDerivedWrite);
  if (!d) {
    cancel();
    return d.error();
  }
  c->firstWriteDelay = *d;
  c->mirror = std::move(mirror);
  c->primaryKey = primaryKey;
  c->isServer = isServer;
  c->config = cfg;
  HiddenConn* raw = c.get();
  c->parentReg_ = c->ctx.AfterFunc([raw] { raw->done.Fire(); });
  return c;
}

// A hidden connection dropped without Close still ends its carrier.
HiddenConn::~HiddenConn() {
  // Stopped first: the callback holds a bare pointer to this object, and the cancel below would
  // otherwise reach it during destruction.
  parentReg_.Stop();
  if (recallTrafficGenerator) recallTrafficGenerator();
  removeEnrollment();
  if (cancel) cancel();
  // Null when newHiddenConn failed on the delay setting, since the mirror is stored after that
  // check; the caller then closes its own mirror.
  if (mirror) mirror->Close();
}

NetAddr HiddenConn::LocalAddr() const {
  return isServer ? mirror->clientConn->LocalAddr() : mirror->serverConn->LocalAddr();
}
NetAddr HiddenConn::RemoteAddr() const {
  return isServer ? mirror->clientConn->RemoteAddr() : mirror->serverConn->RemoteAddr();
}

// Safe to repeat: once both ciphers exist it does nothing. They are assigned after each derivation
// has succeeded, so a failed call leaves neither set and a later one can try again. The two ends
// swap the direction labels, so one end's send key is the other's receive key.
Result<void> HiddenConn::ensureCrypto(std::array<uint8_t, 2> version) {
  if (enc && dec) return Ok();
  auto rnd = mirror->handshakeRandom();
  if (!rnd) return rnd.error();
  const auto& [cr, sr] = *rnd;
  auto send = deriveEncryptionKey(primaryKey, isServer ? kS2C : kC2S, cr, sr);
  if (!send) return send.error();
  auto recv = deriveEncryptionKey(primaryKey, isServer ? kC2S : kS2C, cr, sr);
  if (!recv) return recv.error();
  auto sa = xorNonceAEAD::New(send->key, send->mask);
  if (!sa) return sa.error();
  auto ra = xorNonceAEAD::New(recv->key, recv->mask);
  if (!ra) return ra.error();
  enc = std::make_unique<encryptor>(std::move(*sa));
  dec = std::make_unique<decryptor>(std::move(*ra));
  // A version of {0, 0} means none is known yet and becomes {3, 3}; {3, 1} would be kept.
  protocolVersion = (version[0] == 0 && version[1] == 0) ? std::array<uint8_t, 2>{3, 3} : version;
  return Ok();
}

// Returns true for a record that opened as hidden, and false for one that belongs to the carrier.
awaitable<Result<bool>> HiddenConn::handleInboundRecord(record* r) {
  auto self = shared_from_this();
  auto f = r->Fragment();
  // Comes before the type check because the sender, once started, marks records of other types
  // too; skipping them here would put the two sequences out of step.
  if (watermarkRx) applyWatermark(*watermarkRx, r->recordType, f);
  if (r->recordType != kApplicationData) co_return false;
  if (!ensureCrypto(r->version)) co_return false;
  const size_t e = co_await mirror->explicitNonceOverhead();
  // The first test also keeps f.size() - e in the second from wrapping below zero.
  if (f.size() < e + 8 || f.size() - e < xorNonceAEAD::Overhead()) co_return false;
  auto ct = f.subspan(e);
  const size_t n = ct.size() - xorNonceAEAD::Overhead();
  auto pt = pool::GetForOverwrite(int64_t(std::max<size_t>(n, 1)));
  pt.resize(n);
  // Failing to open is the ordinary result for the carrier's own application data.
  if (!dec->Open(ct, pt.data())) co_return false;
  if (config.SequenceWatermarkingEnabled && !watermarkRx) {
    auto rnd = mirror->handshakeRandom();
    if (rnd) {
      auto k = deriveSequenceWatermarkingKey(primaryKey, isServer ? kC2S : kS2C, rnd->first, rnd->second);
      if (k) watermarkRx = std::make_unique<sequenceWatermark>(*k);
    }
  }
  size_t len = n;
  if (config.TransportLayerPadding.Enabled) {
    // The trailer gives the data length; anything between data and trailer is ignored.
    if (n < 4) co_return true;
    // Big-endian length. With n = 10, a trailer of 0 0 0 6 gives six data bytes; a trailer of 7
    // exceeds n - 4 = 6, so the record is dropped but still reported as hidden.
    const uint32_t l = uint32_t(pt[n - 4]) << 24 | uint32_t(pt[n - 3]) << 16 | uint32_t(pt[n - 2]) << 8 | pt[n - 1];
    if (l > n - 4) co_return true;
    len = l;
  }
  pt.resize(len);
  if (co_await readCh.Push(std::move(pt), &done) >= 0) co_return ctx.Err() ? ctx.Err() : ErrCanceled;
  co_return true;
}

awaitable<Result<bool>> HiddenConn::handleOutboundRecordTx(record* r) {
  if (!config.SequenceWatermarkingEnabled) co_return false;
  if (watermarkTx) applyWatermark(*watermarkTx, r->recordType, r->Fragment());
  // The first inserted record goes out unmarked and switches marking on for those after it. The
  // receiver does the same after opening its first hidden record, so both start at the same place.
  if (r->inserted && !watermarkTx) {
    auto rnd = mirror->handshakeRandom();
    if (!rnd) co_return true;
    auto k = deriveSequenceWatermarkingKey(primaryKey, isServer ? kS2C : kC2S, rnd->first, rnd->second);
    if (!k) co_return true;
    watermarkTx = std::make_unique<sequenceWatermark>(*k);
  }
  co_return false;
}

// Close fires done before it cancels the context, so a waiter may find no context error yet;
// ErrCanceled covers that moment.
Error HiddenConn::waitError(int which, bool) const {
  switch (which) {
    case 0: return ErrDeadlineExceeded;
    case 1: return mirror->ctx.Err() ? mirror->ctx.Err() : ErrCanceled;
    default: return ctx.Err() ? ctx.Err() : ErrCanceled;
  }
}

awaitable<Result<void>> HiddenConn::waitWriteReady() {
  dl::Event& ready = isServer ? mirror->s2cReady : mirror->c2sReady;
  for (;;) {
    // Fetched anew on each pass, so a deadline changed during the wait is seen after waking; it
    // may be null.
    auto sig = writeDeadline.Wait();
    if (sig && sig->Fired()) co_return waitError(0, true);
    if (mirror->ended_.Fired()) co_return waitError(1, true);
    if (done.Fired()) co_return waitError(2, true);
    if (ready.Fired()) co_return Ok();
    if (co_await dl::WaitAny(sig.get(), &mirror->ended_, &done, &ready) < 0) co_return ErrCanceled;
  }
}

awaitable<Result<void>> HiddenConn::insert(record r) {
  if (onInsert) onInsert(r);
  writeTask t;
  t.rec = std::move(r);
  auto& q = isServer ? mirror->s2cInsert : mirror->c2sInsert;
  auto sig = writeDeadline.Wait();
  int w = co_await q.Push(std::move(t), sig.get(), &mirror->ended_, &done);
  // A negative result means the record was queued; otherwise it names the event that ended the
  // wait, with 3 mapped to waitError's case for this connection.
  if (w < 0) co_return Ok();
  co_return waitError(w == 3 ? 2 : w, true);
}

awaitable<Result<size_t>> HiddenConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  // Held for the whole call, so the records of two concurrent writes do not mix.
  auto guard = co_await writeMu_.Lock();
  if (auto r = co_await waitWriteReady(); !r) co_return r.error();
  if (firstWrite) {
    // Cleared before the delay, so a write that times out while waiting does not make the next one
    // wait again.
    firstWrite = false;
    if (firstWriteDelay > Duration::zero()) {
      dl::PipeDeadline timer;
      timer.Set(SteadyClock::now() + firstWriteDelay);
      for (;;) {
        auto t = timer.Wait();
        auto sig = writeDeadline.Wait();
        if (t->Fired()) break;
        if (sig && sig->Fired()) co_return waitError(0, true);
        if (mirror->ended_.Fired()) co_return waitError(1, true);
        if (done.Fired()) co_return waitError(2, true);
        if (co_await dl::WaitAny(t.get(), sig.get(), &mirror->ended_, &done) < 0) co_return ErrCanceled;
      }
    }
  }
  if (auto r = ensureCrypto(protocolVersion); !r) co_return r.error();
  const size_t e = co_await mirror->explicitNonceOverhead();
  const bool pad = config.TransportLayerPadding.Enabled;
  // Signed arithmetic lets an oversized overhead show as a value of zero or less instead of
  // wrapping. With e = 8 and padding on, 12 bytes are taken besides the AEAD overhead.
  const int64_t limit = int64_t(kMaxRecordFragment) - int64_t(xorNonceAEAD::Overhead()) - int64_t(e) - (pad ? 4 : 0);
  if (limit <= 0) co_return NewError("tlsmirror: invalid tls record overhead");
  size_t off = 0;
  while (off < b.size()) {
    const size_t n = std::min(b.size() - off, size_t(limit));
    const size_t pn = n + (pad ? 4 : 0);
    record r = record::Make(kApplicationData, protocolVersion, e + pn + xorNonceAEAD::Overhead());
    uint8_t* f = r.Fragment().data();
    // The receiver skips these e bytes, and sealing starts after them.
    std::memset(f, 0, e);
    std::memcpy(f + e, b.data() + off, n);
    if (pad) {
      // For n = 300 the trailer is 0, 0, 1, 44.
      f[e + n] = uint8_t(n >> 24);
      f[e + n + 1] = uint8_t(n >> 16);
      f[e + n + 2] = uint8_t(n >> 8);
      f[e + n + 3] = uint8_t(n);
    }
    // Seals in place: the plaintext and the output start at the same byte, and the record was
    // sized for the added overhead.
    enc->Seal(std::span<const uint8_t>(f + e, pn), f + e);
    r.inserted = true;
    if (auto in = co_await insert(std::move(r)); !in) co_return in.error();
    off += n;
  }
  co_return b.size();
}

awaitable<Result<size_t>> HiddenConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  auto guard = co_await readMu_.Lock();
  // One read takes what has arrived, across chunks, without waiting once it has something.
  size_t got = 0;
  for (;;) {
    // Suppose b holds 10 bytes, 6 are buffered and a chunk of 3 is queued: the read returns 9. An
    // empty chunk, from a padded record without data, is passed over and not returned as a read of
    // 0.
    if (readOff < readBuffer.size()) {
      const size_t k = std::min(b.size() - got, readBuffer.size() - readOff);
      std::memcpy(b.data() + got, readBuffer.data() + readOff, k);
      readOff += k;
      got += k;
      if (got == b.size()) co_return got;
      continue;
    }
    readBuffer = pool::Bytes();
    readOff = 0;
    if (got > 0) {
      auto next = readCh.TryPop();
      if (!next) co_return got;
      readBuffer = std::move(*next);
      continue;
    }
    auto sig = readDeadline.Wait();
    int why = 0;
    auto c = co_await readCh.Pop(sig.get(), &mirror->ended_, &done, &why);
    if (c) {
      readBuffer = std::move(*c);
      continue;
    }
    co_return waitError(why == 3 ? 2 : why, false);
  }
}

void HiddenConn::setEnrollmentRemove(std::function<void()> f) {
  // If removal has already run, f is called at once, so an entry registered after Close does not
  // stay behind.
  if (enrollmentRemoved) {
    if (f) f();
    return;
  }
  enrollmentRemove = std::move(f);
}

void HiddenConn::removeEnrollment() {
  if (enrollmentRemoved) return;
  // The flag is set and the callback moved out before the call, so a nested or repeated call finds
  // nothing to do.
  enrollmentRemoved = true;
  auto f = std::move(enrollmentRemove);
  enrollmentRemove = nullptr;
  if (f) f();
}

Result<void> HiddenConn::Close() {
  if (recallTrafficGenerator) recallTrafficGenerator();
  removeEnrollment();
  // Guards the one-time part; the mirror's Close below runs on each call.
  if (!closed_) {
    closed_ = true;
    done.Fire();
    if (cancel) cancel();
  }
  mirror->Close();
  return Ok();
}

}  // namespace engine::transport::tlsmirror

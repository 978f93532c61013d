/*
 * Adds read deadlines by moving a read into a background task once a deadline is set. The wrapper
 * and that task share State, so a read that outlasts its caller, or the wrapper, still has a place
 * for its result. The token admits one background read at a time: Read starts it, waits for it or
 * the deadline, and hands out what it cached. The other operations are forwarded.
 */
#include "core/engine/common/net/deadline/conn.h"

#include <cstring>

#include "core/engine/common/socket/tcp.h"

namespace engine::common::net::deadline {

using buf::Buffer;

// The token slot stands for the spec's one-item channel: empty (nothing pending), running
// (a background read owns it) or cached (a result waits for the next read).
struct Conn::State {
  buf::ExtendedConnPtr conn;
  SteadyTime deadline = kNoDeadline;
  PipeDeadline pipeDeadline;
  bool disablePipe = false;
  // True while a direct read waits in the wrapped connection; SetReadDeadline acts on it.
  bool inRead = false;
  enum class Token { kEmpty, kRunning, kCached } token = Token::kEmpty;
  Buffer cached;  // the bytes of a cached result (pooled)
  Error cachedErr;
  Event changed;  // notified when a background read delivers
};

namespace {

// Goes down only through layers whose reader may be bypassed, and stops after 64 of them should a
// chain loop.
bool ReaderIsRuntimeSocket(ConnPtr c) {
  for (int depth = 0; c && depth < 64; depth++) {
    if (dynamic_cast<TCPConn*>(c.get())) return true;
    if (!c->ReaderReplaceable()) return false;
    c = c->Upstream();
  }
  return false;
}

// Reads into its own buffer, since the caller's span may be gone when a late result arrives. The
// result is stored before the token changes, so a woken reader finds it complete.
awaitable<void> BackgroundRead(std::shared_ptr<Conn::State> s, size_t size) {
  Buffer b = buf::NewSize(size);
  auto r = co_await s->conn->Read(b.FreeBytes());
  if (r) {
    b.Extend(*r);
    s->cached = std::move(b);
  } else {
    s->cachedErr = r.error();
  }
  s->token = Conn::State::Token::kCached;
  s->changed.Notify();
}

}  // namespace

Conn::Conn(ConnPtr c) : s_(std::make_shared<State>()) {
  s_->disablePipe = ReaderIsRuntimeSocket(c);
  s_->conn = buf::ToExtended(std::move(c));
}

Conn::~Conn() {
  if (s_->token == State::Token::kRunning) (void)s_->conn->Close();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> p) {
  using Token = State::Token;
  auto s = s_;
  for (;;) {
    if (s->token == Token::kCached) {
      // A successful read of zero bytes leaves no data and no error, and must be returned as 0.
      if (!s->cached.IsEmpty() || !s->cachedErr) {
        size_t n = std::min(p.size(), s->cached.Len());
        if (n) std::memcpy(p.data(), s->cached.Bytes().data(), n);
        s->cached.Advance(n);
        // Until the cache is empty the token stays cached: of 10 bytes, a 6-byte read leaves 4 for
        // the next.
        if (s->cached.IsEmpty()) {
          s->cached.Release();
          s->token = Token::kEmpty;
        }
        co_return n;
      }
      Error e = std::exchange(s->cachedErr, Error());
      s->token = Token::kEmpty;
      co_return e;
    }
    if (s->token == Token::kRunning) {
      auto sig = s->pipeDeadline.Wait();
      int w = co_await WaitAny(&s->changed, sig.get());
      // Checked before the deadline, so a result that arrives together with it is delivered.
      if (s->token == Token::kCached) continue;
      if (sig->Fired()) co_return ErrDeadlineExceeded;
      if (w < 0) co_return ErrCanceled;
      continue;
    }
    if (s->disablePipe) co_return co_await s->conn->Read(p);
    if (s->deadline == kNoDeadline) {
      s->inRead = true;
      auto r = co_await s->conn->Read(p);
      s->inRead = false;
      co_return r;
    }
    if (s->pipeDeadline.Wait()->Fired()) co_return ErrDeadlineExceeded;
    if (p.empty()) co_return size_t{0};
    s->token = Token::kRunning;
    Spawn(BackgroundRead(s, p.size()));
  }
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) { return s_->conn->Write(b); }
awaitable<Result<void>> Conn::WriteBuffer(Buffer b) { return s_->conn->WriteBuffer(std::move(b)); }
Result<void> Conn::Close() { return s_->conn->Close(); }
NetAddr Conn::LocalAddr() const { return s_->conn->LocalAddr(); }
NetAddr Conn::RemoteAddr() const { return s_->conn->RemoteAddr(); }
Result<void> Conn::SetDeadline(SteadyTime t) { return s_->conn->SetDeadline(t); }
Result<void> Conn::SetWriteDeadline(SteadyTime t) { return s_->conn->SetWriteDeadline(t); }
Result<void> Conn::CloseWrite() { return s_->conn->CloseWrite(); }
Result<void> Conn::CloseRead() { return s_->conn->CloseRead(); }

Result<void> Conn::SetReadDeadline(SteadyTime t) {
  auto& s = *s_;
  if (s.disablePipe) return s.conn->SetReadDeadline(t);
  // A read already blocked in the wrapped connection cannot be moved to the background, so only
  // that connection can interrupt it.
  if (s.inRead) {
    s.disablePipe = true;
    return s.conn->SetReadDeadline(t);
  }
  s.deadline = t;
  s.pipeDeadline.Set(t);
  return Ok();
}

::engine::ConnPtr Conn::Upstream() const { return s_->conn; }

bool Conn::ReaderReplaceable() const {
  const auto& s = *s_;
  // A copy that bypassed the wrapper now would miss the bytes of the running or cached read.
  if (s.token != State::Token::kEmpty) return false;
  return s.disablePipe || s.deadline == kNoDeadline;
}

bool Conn::Disabled() const { return s_->disablePipe; }

std::shared_ptr<Conn> NewConn(ConnPtr c) { return std::make_shared<Conn>(std::move(c)); }

bool IsConn(const ::engine::Conn* c) { return c && dynamic_cast<const Conn*>(c) != nullptr; }

}  // namespace engine::common::net::deadline

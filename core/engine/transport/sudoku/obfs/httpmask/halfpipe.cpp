/*
 * Implements an in-memory connection pair that has no byte buffer of its own, close and write
 * helpers that work on other connections too, and a clock built on a deadline timer. A writer
 * publishes a view of its own memory in a Line and sleeps. The peer's Read copies from that view,
 * leaves the count it took and wakes the writer, which then offers what is left. Both ends hold
 * the same Shared object, whose close events are checked before data moves.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/halfpipe.h"

#include <cstring>

#include "core/engine/common/runtime/sync.h"

namespace engine::transport::sudoku::httpmask {

using common::net::deadline::PipeDeadline;
using common::net::deadline::WaitAny;

NetAddr halfPipeAddr() { return NetAddr::Host("pipe", "pipe", 0); }

namespace {

// One direction: the writer posts an offer of its remaining bytes and waits; the reader
// copies out of it at once and leaves the count it took.
struct Line {
  std::span<const uint8_t> offer;
  bool offering = false;
  bool answered = false;
  size_t taken = 0;
  Event offered;
  Event answer;
};

struct Shared {
  Line lines[2];      // lines[i]: what end i writes
  Event readDone[2];  // end i closed its read side
  Event writeDone[2];  // end i closed its write side
};

class halfPipeConn final : public Conn {
 public:
  halfPipeConn(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}

  // Checks run in a fixed order: own close, the peer's end of stream, the deadline, then data. An
  // offer still pending when its writer closes is therefore not delivered.
  awaitable<Result<size_t>> Read(std::span<uint8_t> p) override {
    auto s = s_;
    Line& in = s->lines[1 - side_];
    for (;;) {
      // Fetched anew on each pass, so a deadline set during the wait counts on the next one.
      // Holding rd keeps the signal alive while WaitAny has its raw pointer.
      auto rd = readDeadline_.Wait();
      if (s->readDone[side_].Fired()) co_return ErrClosedPipe;
      if (s->writeDone[1 - side_].Fired()) co_return ErrEOF;
      if (rd->Fired()) co_return ErrDeadlineExceeded;
      if (in.offering) co_return Take(in, p);
      int w = co_await WaitAny(&in.offered, &s->readDone[side_], &s->writeDone[1 - side_], rd.get());
      if (w < 0) co_return ErrCanceled;
    }
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto s = s_;
    if (s->writeDone[side_].Fired() || s->readDone[1 - side_].Fired()) co_return ErrClosedPipe;
    if (writeDeadline_.Wait()->Fired()) co_return ErrDeadlineExceeded;
    // Each direction has a single offer slot, so the lock is held for the whole write; concurrent
    // writers can then neither overwrite nor interleave their offers.
    auto guard = co_await wrMu_.Lock();
    Line& out = s->lines[side_];
    size_t total = 0;
    // An empty write is offered once too: it returns when the peer's read took it.
    do {
      if (s->writeDone[side_].Fired() || s->readDone[1 - side_].Fired()) co_return ErrClosedPipe;
      out.offer = b;
      out.offering = true;
      out.answered = false;
      out.offered.Notify();
      while (!out.answered) {
        auto wd = writeDeadline_.Wait();
        if (!wd->Fired() && !s->writeDone[side_].Fired() && !s->readDone[1 - side_].Fired()) {
          int w = co_await WaitAny(&out.answer, &s->writeDone[side_], &s->readDone[1 - side_], wd.get());
          // Looked at before the other wake-ups: bytes the peer has taken count as written even if
          // a close or the deadline came at the same moment.
          if (out.answered) break;
          if (w == 0) continue;
          if (w < 0) {
            out.offering = false;
            co_return ErrCanceled;
          }
        }
        // Withdrawn before returning, because the caller may free b afterwards and a later Read
        // must not copy from it.
        out.offering = false;
        if (s->writeDone[side_].Fired() || s->readDone[1 - side_].Fired()) co_return ErrClosedPipe;
        co_return ErrDeadlineExceeded;
      }
      // Writing 10 bytes against 4-byte reads takes three rounds: taken is 4, 4 and 2, and total
      // ends at 10.
      b = b.subspan(out.taken);
      total += out.taken;
    } while (!b.empty());
    co_return total;
  }

  Result<void> CloseWrite() override {
    s_->writeDone[side_].Fire();
    return Ok();
  }
  Result<void> CloseRead() override {
    s_->readDone[side_].Fire();
    return Ok();
  }
  Result<void> Close() override {
    (void)CloseRead();
    return CloseWrite();
  }
  NetAddr LocalAddr() const override { return halfPipeAddr(); }
  NetAddr RemoteAddr() const override { return halfPipeAddr(); }
  Result<void> SetDeadline(SteadyTime t) override {
    readDeadline_.Set(t);
    writeDeadline_.Set(t);
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime t) override {
    readDeadline_.Set(t);
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    writeDeadline_.Set(t);
    return Ok();
  }

 private:
  static size_t Take(Line& in, std::span<uint8_t> p) {
    size_t n = std::min(p.size(), in.offer.size());
    if (n) std::memcpy(p.data(), in.offer.data(), n);
    // Cleared at once, so a second Read that runs before the writer wakes can't take the same
    // bytes again.
    in.offering = false;
    in.taken = n;
    in.answered = true;
    in.answer.Notify();
    return n;
  }

  std::shared_ptr<Shared> s_;
  int side_;
  AsyncMutex wrMu_;
  PipeDeadline readDeadline_;
  PipeDeadline writeDeadline_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> newHalfPipe() {
  auto s = std::make_shared<Shared>();
  return {std::make_shared<halfPipeConn>(s, 0), std::make_shared<halfPipeConn>(s, 1)};
}

// Reports an unsupported half-close as success, so tryCloseWrite on this wrapper doesn't fall back
// to closing the whole connection.
Result<void> earlyHandshakeConn::CloseWrite() {
  auto r = c_->CloseWrite();
  if (!r && Is(r.error(), ErrUnsupported)) return Ok();
  return r;
}
Result<void> earlyHandshakeConn::CloseRead() {
  auto r = c_->CloseRead();
  if (!r && Is(r.error(), ErrUnsupported)) return Ok();
  return r;
}

awaitable<Result<void>> writeFull(Conn* w, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto n = co_await w->Write(b);
    if (!n) co_return n.error();
    // Without this a connection that keeps accepting nothing would hold the loop for ever.
    if (*n == 0) co_return ErrShortWrite;
    b = b.subspan(std::min(*n, b.size()));
  }
  co_return Ok();
}

Result<void> tryCloseWrite(Conn* c) {
  if (!c) return Ok();
  auto r = c->CloseWrite();
  if (!r && Is(r.error(), ErrUnsupported)) return c->Close();
  return r;
}

Result<void> tryCloseRead(Conn* c) {
  if (!c) return Ok();
  auto r = c->CloseRead();
  if (!r && Is(r.error(), ErrUnsupported)) return Ok();
  return r;
}

const Clock& SystemClock() {
  static const Clock c{[] { return SteadyClock::now(); },
                       [](SteadyTime t, Signal cancel) -> awaitable<void> {
                         PipeDeadline d;
                         d.Set(t);
                         auto s = d.Wait();
                         // The wait's result is dropped, so a caller that must tell expiry from
                         // cancellation has to check for itself.
                         co_await WaitAny(s.get(), cancel.get());
                       }};
  return c;
}

}  // namespace engine::transport::sudoku::httpmask

#include "core/engine/common/net/deadline/pipe.h"

#include <cstring>

#include "core/engine/common/runtime/sync.h"

namespace engine::common::net::deadline {

using buf::Buffer;

NetAddr PipeAddr() { return NetAddr::Host("pipe", "pipe", 0); }

namespace {

// One direction of the pair: the writer posts an offer of its remaining bytes and waits;
// a reader copies out of it at once and leaves the count taken.
struct Line {
  std::span<const uint8_t> offer;
  bool offering = false;
  bool answered = false;
  size_t taken = 0;
  Event offered;  // notified when an offer is posted
  Event answer;   // notified when an offer was taken
};

struct Shared {
  Line lines[2];  // lines[i]: what end i writes
  Event done[2];  // done[i]: end i closed
};

Error Wrapped(std::string_view op, const Error& e) {
  if (Is(e, ErrEOF) || Is(e, ErrClosedPipe)) return e;
  return NewOpError(std::string(op), "pipe", e);
}

class pipe final : public buf::ExtendedConn, public buf::ReadWaiter {
 public:
  pipe(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> p) override {
    auto s = s_;
    auto rd = readDeadline.Wait();
    if (auto e = Check(rd)) co_return Wrapped("read", e);
    Line& in = s->lines[1 - side_];
    for (;;) {
      if (in.offering) co_return Take(in, p);
      rd = readDeadline.Wait();
      int w = co_await WaitAny(&in.offered, localDone(), remoteDone(), rd.get());
      if (w == 0) continue;
      if (auto e = Check(rd)) co_return Wrapped("read", e);
      if (w < 0) co_return ErrCanceled;
    }
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto s = s_;
    if (localDone()->Fired() || remoteDone()->Fired()) co_return ErrClosedPipe;
    if (writeDeadline.Wait()->Fired()) co_return Wrapped("write", ErrDeadlineExceeded);
    // Writes of one end never interleave. A write that ends part way reports only its error,
    // as every Conn does; the peer keeps the bytes it took.
    auto guard = co_await wrMu.Lock();
    Line& out = s->lines[side_];
    size_t total = 0;
    do {
      out.offer = b;
      out.offering = true;
      out.answered = false;
      out.offered.Notify();
      while (!out.answered) {
        auto wd = writeDeadline.Wait();
        int w = co_await WaitAny(&out.answer, localDone(), remoteDone(), wd.get());
        if (out.answered) break;
        if (w == 0) continue;
        out.offering = false;
        if (localDone()->Fired() || remoteDone()->Fired()) co_return ErrClosedPipe;
        if (wd->Fired()) co_return Wrapped("write", ErrDeadlineExceeded);
        co_return ErrCanceled;
      }
      b = b.subspan(out.taken);
      total += out.taken;
    } while (!b.empty());
    co_return total;
  }

  Result<void> Close() override {
    localDone()->Fire();
    return Ok();
  }
  NetAddr LocalAddr() const override { return PipeAddr(); }
  NetAddr RemoteAddr() const override { return PipeAddr(); }
  Result<void> SetDeadline(SteadyTime t) override {
    if (closed()) return ErrClosedPipe;
    readDeadline.Set(t);
    writeDeadline.Set(t);
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime t) override {
    if (closed()) return ErrClosedPipe;
    readDeadline.Set(t);
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    if (closed()) return ErrClosedPipe;
    writeDeadline.Set(t);
    return Ok();
  }

  bool InitializeReadWaiter(buf::ReadWaitOptions o) override {
    readWaitOptions = o;
    return false;
  }

  awaitable<Result<Buffer>> WaitReadBuffer() override {
    auto s = s_;
    auto rd = readDeadline.Wait();
    if (auto e = Check(rd)) co_return Wrapped("read", e);
    Line& in = s->lines[1 - side_];
    for (;;) {
      if (in.offering) {
        Buffer b = buf::NewReadWaitBuffer(readWaitOptions);
        if (b.FreeLen() == 0) {
          // Headrooms that fill the whole buffer leave no room for a byte: the writer is
          // told that nothing was taken and offers its bytes again to the next read.
          Answer(in, 0);
          co_return ErrShortBuffer;
        }
        size_t n = b.Write(in.offer);
        if (readWaitOptions.rear_headroom > 0) b.OverCap(size_t(readWaitOptions.rear_headroom));
        Answer(in, n);
        co_return b;
      }
      rd = readDeadline.Wait();
      int w = co_await WaitAny(&in.offered, localDone(), remoteDone(), rd.get());
      if (w == 0) continue;
      if (auto e = Check(rd)) co_return Wrapped("read", e);
      if (w < 0) co_return ErrCanceled;
    }
  }

 private:
  Event* localDone() const { return &s_->done[side_]; }
  Event* remoteDone() const { return &s_->done[1 - side_]; }
  bool closed() const { return localDone()->Fired() || remoteDone()->Fired(); }

  // The read side's checks, in their order.
  Error Check(const Signal& rd) const {
    if (localDone()->Fired()) return ErrClosedPipe;
    if (remoteDone()->Fired()) return ErrEOF;
    if (rd->Fired()) return ErrDeadlineExceeded;
    return Error();
  }

  static size_t Take(Line& in, std::span<uint8_t> p) {
    size_t n = std::min(p.size(), in.offer.size());
    if (n) std::memcpy(p.data(), in.offer.data(), n);
    Answer(in, n);
    return n;
  }
  static void Answer(Line& in, size_t n) {
    in.offering = false;
    in.taken = n;
    in.answered = true;
    in.answer.Notify();
  }
  std::shared_ptr<Shared> s_;
  int side_;
  AsyncMutex wrMu;
  PipeDeadline readDeadline;
  PipeDeadline writeDeadline;
  buf::ReadWaitOptions readWaitOptions;
};

}  // namespace

std::pair<buf::ExtendedConnPtr, buf::ExtendedConnPtr> Pipe() {
  auto s = std::make_shared<Shared>();
  return {std::make_shared<pipe>(s, 0), std::make_shared<pipe>(s, 1)};
}

bool IsPipe(const ::engine::Conn* c) { return c && dynamic_cast<const pipe*>(c) != nullptr; }

}  // namespace engine::common::net::deadline

#include "core/engine/transport/anytls/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>
#include <cstring>
#include <exception>
#include <sstream>

#include "core/engine/log/log.h"

namespace engine::transport::anytls {

namespace dl = common::net::deadline;
namespace asio = boost::asio;

namespace detail {

// Where one end's task waits while its end has no deadline: a timer kept with the pipe that
// never expires and that the other end cancels at its next change, so a wait makes no timer
// and no step of its own. With a deadline the task waits on the pipe's events and the
// deadline's signal instead (WaitAny).
struct Waiter {
  asio::steady_timer timer{Loop(), SteadyTime::max()};
  bool waiting = false, woken = false;
  // Whether the end's deadline is set; only a wait without one parks here.
  bool deadlineSet = false;

  // The wait itself, awaited in place by the waiting end (then Resumed): an operation the
  // waiting coroutine starts itself, with no coroutine frame of its own.
  auto Park() {
    waiting = true;
    woken = false;
    return timer.async_wait(asio::as_tuple(asio::deferred));
  }
  // After the wait: whether Wake ended it (else it was cancelled).
  bool Resumed() {
    waiting = false;
    return woken;
  }
  void Wake() {
    if (!waiting || woken) return;
    woken = true;
    timer.cancel();
  }
};

struct PipeState {
  AsyncMutex wrMu;
  // The writer's offer: the bytes left, and what a reader took of them.
  std::span<const uint8_t> offer;
  bool offering = false, taken = false;
  size_t takenCount = 0;
  dl::Event offered, took;
  dl::Event done;
  // The buffer of the reader that waits (one at a time lends it) and how much of it holds
  // data.
  bool parked = false;
  std::span<uint8_t> room;
  size_t filled = 0;
  dl::Event readerParked;
  PipeWriter::Puller puller;
  bool pullWake = false;
  Error rerr, werr;
  // What reads give once closed, when the reading end closed with a reason for its reader.
  Error readErr;
  dl::PipeDeadline readDeadline, writeDeadline;
  // The reader waits for an offer, committed bytes or the close; the writer for its offer
  // taken, a reader that lends its buffer, or the close.
  Waiter reader, writer;

  Error readCloseError() const {
    if (readErr) return readErr;
    if (!rerr && werr) return werr;
    return ErrClosedPipe;
  }
  Error writeCloseError() const {
    if (!werr && rerr) return rerr;
    return ErrClosedPipe;
  }
  std::span<uint8_t> freeRoom() const {
    if (!parked || done.Fired()) return {};
    return room.subspan(filled);
  }
  void commit(size_t n) {
    if (n == 0) return;
    filled += n;
    notifyReader();
  }
  void notifyReader() {
    offered.Notify();
    reader.Wake();
  }
  void notifyWriter(dl::Event& e) {
    e.Notify();
    writer.Wake();
  }
  void close() {
    if (done.Fired()) return;
    done.Fire();
    reader.Wake();
    writer.Wake();
  }
};

namespace {

// A waiting reader's loan of its buffer, ended however the wait ends (the reader's frame
// may also be destroyed while it waits).
struct Loan {
  PipeState* p = nullptr;
  ~Loan() { End(); }
  size_t End() {
    if (!p) return 0;
    size_t got = std::exchange(p->filled, 0);
    p->parked = false;
    p->room = {};
    p = nullptr;
    return got;
  }
};

}  // namespace

}  // namespace detail

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe() {
  auto p = std::make_shared<detail::PipeState>();
  return {std::make_shared<PipeReader>(p), std::make_shared<PipeWriter>(p)};
}

namespace {

// The read itself, holding the pipe, so the awaitable a stream hands out does not refer to
// the reader object.
awaitable<Result<size_t>> ReadPipe(std::shared_ptr<detail::PipeState> p, std::span<uint8_t> b) {
  for (;;) {
    if (p->done.Fired()) co_return p->readCloseError();
    auto deadline = p->readDeadline.Wait();
    if (dl::isClosedChan(deadline)) co_return ErrDeadlineExceeded;
    if (b.empty()) co_return size_t(0);
    if (p->offering && !p->taken) {
      const size_t n = std::min(b.size(), p->offer.size());
      if (n) std::memcpy(b.data(), p->offer.data(), n);
      p->taken = true;
      p->takenCount = n;
      p->notifyWriter(p->took);
      co_return n;
    }
    if (p->puller) {
      auto [n, wake] = p->puller(b);
      if (wake) {
        p->pullWake = true;
        p->notifyWriter(p->readerParked);
      }
      if (n) co_return n;
      if (p->done.Fired()) continue;
    }
    detail::Loan loan;
    if (!p->parked) {
      p->parked = true;
      p->room = b;
      p->filled = 0;
      loan.p = p.get();
      p->notifyWriter(p->readerParked);
    }
    bool canceled;
    if (!p->reader.deadlineSet) {
      (void)co_await p->reader.Park();
      canceled = !p->reader.Resumed();
    } else {
      canceled = co_await dl::WaitAny(&p->offered, &p->done, deadline.get()) < 0;
    }
    // Bytes put in the buffer were taken by this read, whatever else happened meanwhile.
    if (const size_t got = loan.End()) co_return got;
    if (canceled) co_return ErrCanceled;
  }
}

}  // namespace

awaitable<Result<size_t>> PipeReader::Read(std::span<uint8_t> b) { return ReadPipe(p_, b); }

void PipeReader::Close() { CloseWithError(Error()); }

void PipeReader::CloseForReads(Error readErr) {
  if (!p_->readErr) p_->readErr = readErr;
  CloseWithError(Error());
}

void PipeReader::CloseWithError(Error err) {
  if (!p_->rerr) p_->rerr = err ? err : ErrClosedPipe;
  p_->close();
}

Result<void> PipeReader::SetReadDeadline(SteadyTime t) {
  if (p_->done.Fired()) return ErrClosedPipe;
  p_->readDeadline.Set(t);
  p_->reader.deadlineSet = t != kNoDeadline;
  // A reader parked without a deadline waits again with this one.
  if (p_->reader.deadlineSet) p_->reader.Wake();
  return Ok();
}

awaitable<Result<size_t>> PipeWriter::Write(std::span<const uint8_t> b) {
  auto p = p_;
  if (p->done.Fired()) co_return p->writeCloseError();
  if (dl::isClosedChan(p->writeDeadline.Wait())) co_return ErrDeadlineExceeded;
  if (b.empty()) co_return size_t(0);
  auto lock = co_await p->wrMu.Lock();
  size_t total = 0;
  while (!b.empty()) {
    if (auto room = p->freeRoom(); !room.empty()) {
      const size_t n = std::min(room.size(), b.size());
      std::memcpy(room.data(), b.data(), n);
      p->commit(n);
      b = b.subspan(n);
      total += n;
      continue;
    }
    if (p->done.Fired()) co_return p->writeCloseError();
    p->offer = b;
    p->offering = true;
    p->taken = false;
    p->notifyReader();
    Error err;
    for (;;) {
      if (p->taken) break;
      if (p->done.Fired()) {
        err = p->writeCloseError();
        break;
      }
      auto deadline = p->writeDeadline.Wait();
      if (dl::isClosedChan(deadline)) {
        err = ErrDeadlineExceeded;
        break;
      }
      if (!p->writer.deadlineSet) {
        (void)co_await p->writer.Park();
        if (!p->writer.Resumed()) {
          err = ErrCanceled;
          break;
        }
      } else if (co_await dl::WaitAny(&p->took, &p->done, deadline.get()) < 0) {
        err = ErrCanceled;
        break;
      }
    }
    p->offering = false;
    if (p->taken) {
      b = b.subspan(p->takenCount);
      total += p->takenCount;
      p->taken = false;
      continue;
    }
    (void)total;
    co_return err;
  }
  co_return total;
}

awaitable<Result<void>> PipeWriter::WaitRoom() {
  auto p = p_;
  for (;;) {
    if (p->done.Fired()) co_return p->writeCloseError();
    auto deadline = p->writeDeadline.Wait();
    if (dl::isClosedChan(deadline)) co_return ErrDeadlineExceeded;
    if (std::exchange(p->pullWake, false) || !p->freeRoom().empty()) co_return Ok();
    if (!p->writer.deadlineSet) {
      (void)co_await p->writer.Park();
      if (!p->writer.Resumed()) co_return ErrCanceled;
    } else if (co_await dl::WaitAny(&p->readerParked, &p->done, deadline.get()) < 0) {
      co_return ErrCanceled;
    }
  }
}

std::span<uint8_t> PipeWriter::Room() const { return p_->freeRoom(); }

void PipeWriter::Commit(size_t n) { p_->commit(std::min(n, p_->freeRoom().size())); }

void PipeWriter::SetPuller(Puller fn) { p_->puller = std::move(fn); }

void PipeWriter::Close() { CloseWithError(Error()); }

void PipeWriter::CloseWithError(Error err) {
  if (!p_->werr) p_->werr = err ? err : ErrEOF;
  p_->close();
}

Result<void> PipeWriter::SetWriteDeadline(SteadyTime t) {
  if (p_->done.Fired()) return ErrClosedPipe;
  p_->writeDeadline.Set(t);
  p_->writer.deadlineSet = t != kNoDeadline;
  // A writer parked without a deadline waits again with this one.
  if (p_->writer.deadlineSet) p_->writer.Wake();
  return Ok();
}

std::function<void()> NewDeadlineWatcher(Duration d, std::function<void()> fn) {
  auto [ctx, cancel] = WithCancel(Context{});
  Spawn(ctx, [](Context ctx, Duration d, std::function<void()> fn) -> awaitable<void> {
    auto slept = co_await Sleep(ctx, d);
    if (slept) fn();
  }(ctx, d, std::move(fn)));
  return cancel;
}

void StartRoutine(Context ctx, Duration interval, std::function<void()> fn) {
  Spawn([](Context ctx, Duration interval, std::function<void()> fn) -> awaitable<void> {
    for (;;) {
      (void)co_await Sleep(ctx, interval);
      try {
        fn();
      } catch (...) {
        std::string what = "unknown";
        try {
          throw;
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::ostringstream trace;
        trace << boost::stacktrace::stacktrace();
        log::Errorln("[BUG] %v %s", what, trace.str());
        co_return;
      }
      if (ctx.Done()) co_return;
    }
  }(ctx, interval, std::move(fn)));
}

}  // namespace engine::transport::anytls

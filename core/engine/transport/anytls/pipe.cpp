#include "core/engine/transport/anytls/pipe.h"

#include <boost/stacktrace.hpp>
#include <cstring>
#include <exception>
#include <sstream>

#include "core/engine/log/log.h"

namespace engine::transport::anytls {

namespace dl = common::net::deadline;

namespace detail {

struct PipeState {
  AsyncMutex wrMu;
  // The writer's offer: the bytes left, and what a reader took of them.
  std::span<const uint8_t> offer;
  bool offering = false, taken = false;
  size_t takenCount = 0;
  dl::Event offered, took;
  dl::Event done;
  Error rerr, werr;
  dl::PipeDeadline readDeadline, writeDeadline;

  Error readCloseError() const {
    if (!rerr && werr) return werr;
    return ErrClosedPipe;
  }
  Error writeCloseError() const {
    if (!werr && rerr) return rerr;
    return ErrClosedPipe;
  }
};

}  // namespace detail

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe() {
  auto p = std::make_shared<detail::PipeState>();
  return {std::make_shared<PipeReader>(p), std::make_shared<PipeWriter>(p)};
}

awaitable<Result<size_t>> PipeReader::Read(std::span<uint8_t> b) {
  auto p = p_;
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
      p->took.Notify();
      co_return n;
    }
    if (co_await dl::WaitAny(&p->offered, &p->done, deadline.get()) < 0) co_return ErrCanceled;
  }
}

void PipeReader::Close() { CloseWithError(Error()); }

void PipeReader::CloseWithError(Error err) {
  if (!p_->rerr) p_->rerr = err ? err : ErrClosedPipe;
  if (!p_->done.Fired()) p_->done.Fire();
}

Result<void> PipeReader::SetReadDeadline(SteadyTime t) {
  if (p_->done.Fired()) return ErrClosedPipe;
  p_->readDeadline.Set(t);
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
    p->offer = b;
    p->offering = true;
    p->taken = false;
    p->offered.Notify();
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
      if (co_await dl::WaitAny(&p->took, &p->done, deadline.get()) < 0) {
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

void PipeWriter::Close() { CloseWithError(Error()); }

void PipeWriter::CloseWithError(Error err) {
  if (!p_->werr) p_->werr = err ? err : ErrEOF;
  if (!p_->done.Fired()) p_->done.Fire();
}

Result<void> PipeWriter::SetWriteDeadline(SteadyTime t) {
  if (p_->done.Fired()) return ErrClosedPipe;
  p_->writeDeadline.Set(t);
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

/*
 * Hands buffered bytes to a reader and parks it on a wait queue when there are none. Read goes
 * round the buffer, the end flags, the session's error and then WaitUntil, so a wake is only a
 * hint and the state is checked afresh after it.
 */
#include "core/engine/transport/mux/stream_base.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/runtime/context.h"

namespace engine::transport::mux::detail {

awaitable<Result<void>> WaitUntil(WaitQueue& q, SteadyTime deadline) {
  if (deadline == kNoDeadline) {
    auto r = co_await q.Wait();
    co_return r;
  }
  if (SteadyClock::now() >= deadline) co_return ErrDeadlineExceeded;
  auto timed = WithDeadline(Context{}, deadline);
  Context ctx = timed.first;
  auto r = co_await q.Wait(ctx);
  timed.second();
  if (!r) {
    if (IsTimeout(r.error())) co_return ErrDeadlineExceeded;
    co_return r.error();
  }
  co_return Ok();
}

awaitable<Result<size_t>> StreamBase::Read(std::span<uint8_t> b) {
  for (;;) {
    if (roff_ < rbuf_.size()) {
      const size_t n = std::min(b.size(), rbuf_.size() - roff_);
      std::memcpy(b.data(), rbuf_.data() + roff_, n);
      roff_ += n;
      if (roff_ == rbuf_.size()) {
        rbuf_.clear();
        roff_ = 0;
      }
      Consumed(n);
      co_return n;
    }
    // Reached only with an empty buffer, so bytes pushed before the peer's end or a session
    // failure are still delivered first.
    if (closed_) co_return ErrClosedPipe;
    if (fin_) co_return ErrEOF;
    auto err = SessionError();
    if (err) co_return err;
    auto w = co_await WaitUntil(readers_, read_deadline_);
    if (!w) co_return w.error();
  }
}

}  // namespace engine::transport::mux::detail

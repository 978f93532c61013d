#pragma once
// SlowDown: a back-off guard. Wait sleeps the next back-off delay unless the context
// ends first; Do runs an operation and, after more than 10 failures in a row, waits
// before each further attempt, until one success clears the count and the back-off.
// Both counters are atomic, so one guard may serve many concurrent dials.

#include <atomic>
#include <memory>
#include <utility>

#include "core/engine/common/runtime/context.h"
#include "core/engine/component/slowdown/backoff.h"

namespace engine::component::slowdown {

struct SlowDown {
  std::atomic<int64_t> errTimes{0};
  Backoff backoff;

  // The next delay (the attempt counter advances even when the context has ended).
  awaitable<Result<void>> Wait(Context ctx);
};

// Min 10 ms, Max 1 s, Factor 2, with jitter.
std::shared_ptr<SlowDown> New();

// op: () -> awaitable<Result<C>>; its result is returned unchanged.
template <class Op>
auto Do(std::shared_ptr<SlowDown> guard, Context ctx, Op op) -> std::invoke_result_t<Op&> {
  if (guard->errTimes.load() > 10) {
    auto w = co_await guard->Wait(ctx);
    if (!w) co_return w.error();
  }
  auto r = co_await op();
  if (!r) {
    guard->errTimes.fetch_add(1);
  } else {
    guard->errTimes.store(0);
    guard->backoff.Reset();
  }
  co_return r;
}

}  // namespace engine::component::slowdown

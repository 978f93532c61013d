#include "core/engine/common/singleflight/wait.h"

namespace engine::common::singleflight::internal {

awaitable<engine::Result<void>> AwaitDone(std::shared_ptr<std::mutex> mu, std::shared_ptr<CallBase> c) {
  for (;;) {
    {
      std::lock_guard lk(*mu);
      if (c->done) co_return Ok();
      c->loop_waiters++;
    }
    // The wake-up is posted to the loop, so it cannot slip in before this task suspends.
    auto r = co_await c->queue.Wait();
    if (!r) co_return r;
  }
}

void BlockUntilDone(std::mutex& mu, CallBase& c) {
  std::unique_lock lk(mu);
  c.cv.wait(lk, [&] { return c.done; });
}

void WakeAll(std::shared_ptr<CallBase> c, bool loop_waiters, std::function<void()> also) {
  c->cv.notify_all();
  if (!loop_waiters && !also) return;
  Dispatch([c = std::move(c), loop_waiters, also = std::move(also)] {
    if (loop_waiters) c->queue.NotifyAll();
    if (also) also();
  });
}

}  // namespace engine::common::singleflight::internal

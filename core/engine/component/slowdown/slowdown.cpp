/*
 * Sleeps for a guard's next delay and builds guards with preset back-off settings.
 */
#include "core/engine/component/slowdown/slowdown.h"

namespace engine::component::slowdown {

awaitable<Result<void>> SlowDown::Wait(Context ctx) {
  auto delay = backoff.Duration();
  co_return co_await Sleep(std::move(ctx), delay);
}

std::shared_ptr<SlowDown> New() {
  using namespace std::chrono_literals;
  auto s = std::make_shared<SlowDown>();
  s->backoff.Min = 10ms;
  s->backoff.Max = 1s;
  s->backoff.Factor = 2;
  // Random delays make it unlikely that concurrent waiters wake together.
  s->backoff.Jitter = true;
  return s;
}

}  // namespace engine::component::slowdown

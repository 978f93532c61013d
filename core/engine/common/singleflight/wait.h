#pragma once
// Waiting for a shared call to end, from either side of the engine: a task on the loop
// suspends, a pool thread blocks. The call's `done` flag and waiter count are guarded by
// the owner's mutex; the finisher wakes blocked threads directly and hands the wake-up
// of suspended tasks to the loop.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::common::singleflight::internal {

struct CallBase {
  bool done = false;       // under the owner's mutex
  int loop_waiters = 0;    // under the owner's mutex
  std::condition_variable cv;
  WaitQueue queue;         // loop only
};

// On the loop: returns once `done` is set, or with the error that cancelled this task.
awaitable<engine::Result<void>> AwaitDone(std::shared_ptr<std::mutex> mu, std::shared_ptr<CallBase> c);
// On a pool thread: blocks until `done` is set.
void BlockUntilDone(std::mutex& mu, CallBase& c);
// After `done` was set under the mutex; `loop_waiters` as read there. `also` runs on the
// loop together with the wake-up (result channels are loop objects too).
void WakeAll(std::shared_ptr<CallBase> c, bool loop_waiters, std::function<void()> also = nullptr);

template <class X>
struct IsAwaitable : std::false_type {};
template <class U>
struct IsAwaitable<awaitable<U>> : std::true_type {};

}  // namespace engine::common::singleflight::internal

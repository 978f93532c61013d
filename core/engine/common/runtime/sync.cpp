#include "core/engine/common/runtime/sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/timer_waker.h"

namespace engine {
namespace asio = boost::asio;

// A parked task: its timer never expires by itself; Notify cancels it.
struct WaitQueue::Waiter {
  std::shared_ptr<asio::steady_timer> timer;
  bool notified = false;
};

// Waiters left behind are released as if notified, so none touches the queue afterwards.
WaitQueue::~WaitQueue() {
  if (waiters_.empty()) return;
  ZUP_ASSERT_ON_LOOP();
  NotifyAll();
}

awaitable<Result<void>> WaitQueue::Wait(Context ctx) {
  ZUP_ASSERT_ON_LOOP();
  if (auto e = ctx.Err()) co_return e;
  Waiter w;
  w.timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, SteadyTime::max());
  auto it = waiters_.insert(waiters_.end(), &w);
  auto reg = ctx.AfterFunc(detail::TimerWaker(w.timer));
  auto [ec] = co_await w.timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (w.notified) co_return Ok();
  waiters_.erase(it);
  if (auto e = ctx.Err()) co_return e;
  co_return ErrCanceled;
}

bool WaitQueue::NotifyOne() {
  ZUP_ASSERT_ON_LOOP();
  if (waiters_.empty()) return false;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->notified = true;
  w->timer->cancel();
  return true;
}

void WaitQueue::NotifyAll() {
  while (NotifyOne()) {
  }
}

awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  for (;;) {
    auto g = co_await Lock(Context());
    if (g) co_return std::move(*g);
  }
}

awaitable<Result<AsyncMutex::Guard>> AsyncMutex::Lock(Context ctx) {
  if (!locked_ && waiters_.Empty()) {
    locked_ = true;
    co_return Guard(this);
  }
  auto r = co_await waiters_.Wait(ctx);
  if (!r) co_return r.error();
  // Unlock handed the mutex to us directly, so it stays locked.
  co_return Guard(this);
}

bool AsyncMutex::TryLock() {
  if (locked_ || !waiters_.Empty()) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  if (!waiters_.NotifyOne()) locked_ = false;
}

awaitable<void> WaitGroup::Wait() {
  while (count_ > 0) {
    auto r = co_await waiters_.Wait();
    if (!r) co_return;
  }
}

awaitable<Result<void>> OnceGuard::Do(std::function<awaitable<void>()> fn) {
  while (state_ == kRunning) {
    auto r = co_await waiters_.Wait();
    if (!r) co_return r;  // the initialisation has not run for this caller
  }
  if (state_ == kDone) co_return Ok();
  state_ = kRunning;
  co_await fn();
  state_ = kDone;
  waiters_.NotifyAll();
  co_return Ok();
}

awaitable<size_t> WaitFirst(Context ctx, std::vector<std::function<awaitable<void>(Context)>> tasks) {
  if (tasks.empty()) co_return 0;
  auto [child, cancel] = WithCancel(ctx);
  struct Shared {
    size_t first = SIZE_MAX;
    size_t running = 0;
    WaitQueue done;
  };
  auto shared = std::make_shared<Shared>();
  shared->running = tasks.size();
  for (size_t i = 0; i < tasks.size(); i++) {
    Spawn([](std::function<awaitable<void>(Context)> task, Context c, size_t i, std::shared_ptr<Shared> sh,
             CancelFunc cancel) -> awaitable<void> {
      co_await task(c);
      if (sh->first == SIZE_MAX) {
        sh->first = i;
        cancel();
      }
      sh->running--;
      sh->done.NotifyAll();
    }(std::move(tasks[i]), child, i, shared, cancel));
  }
  // The tasks may hold references into our caller's frame: wait for every one of them.
  while (shared->running > 0) co_await shared->done.Wait();
  co_return shared->first;
}

}  // namespace engine

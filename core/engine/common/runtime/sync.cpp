#include "core/engine/common/runtime/sync.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace engine {
namespace asio = boost::asio;

namespace {

// A parked task's completion handler, held in place. Ending the wait posts it to the
// handler's own executor. The handler owns the coroutine frames this lives in, so it is never
// destroyed here: it only ever leaves by Post.
class ParkedTask {
 public:
  ParkedTask() = default;
  ParkedTask(const ParkedTask&) = delete;
  ParkedTask& operator=(const ParkedTask&) = delete;
  ~ParkedTask() { assert(!post_); }

  template <class Handler>
  void Hold(Handler h) {
    static_assert(sizeof(Handler) <= sizeof(buf_) && alignof(Handler) <= alignof(std::max_align_t),
                  "the completion handler of an awaitable is a pointer or two");
    ::new (static_cast<void*>(buf_)) Handler(std::move(h));
    post_ = [](void* p) {
      auto* held = static_cast<Handler*>(p);
      Handler out(std::move(*held));
      held->~Handler();
      asio::post(std::move(out));
    };
  }
  void Post() { std::exchange(post_, nullptr)(buf_); }

 private:
  alignas(std::max_align_t) unsigned char buf_[2 * sizeof(void*)];
  void (*post_)(void*) = nullptr;
};

}  // namespace

// A context's callback may run on any thread, and after the wait it was for has ended: it hops
// to the loop and finds the waiter through here, or nothing once the waiter is gone.
struct WaiterRef {
  WaitQueue::Waiter* w;
};

// A parked task, in its Wait's frame; linked into the queue while `parked`.
struct WaitQueue::Waiter {
  explicit Waiter(WaitQueue* q) : queue(q) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    reg.Stop();
    if (ref) ref->w = nullptr;
    if (parked) queue->Unlink(this);
  }

  WaitQueue* queue;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool parked = false;
  End end = End::kNotify;
  ParkedTask task;
  // The task's own cancellation, when it has one; cleared when something else ends the wait.
  asio::cancellation_slot slot;
  std::shared_ptr<WaiterRef> ref;
  Registration reg;
};

// Waiters left behind are released as if notified, so none touches the queue afterwards.
WaitQueue::~WaitQueue() {
  if (!head_) return;
  ZUP_ASSERT_ON_LOOP();
  NotifyAll();
}

void WaitQueue::Link(Waiter* w) {
  w->prev = tail_;
  w->next = nullptr;
  (tail_ ? tail_->next : head_) = w;
  tail_ = w;
  w->parked = true;
  size_++;
}

void WaitQueue::Unlink(Waiter* w) {
  (w->prev ? w->prev->next : head_) = w->next;
  (w->next ? w->next->prev : tail_) = w->prev;
  w->prev = w->next = nullptr;
  w->parked = false;
  size_--;
}

void WaitQueue::Release(Waiter* w, End end) {
  Unlink(w);
  w->end = end;
  // A task cancellation comes from inside the slot's handler, which must not be destroyed
  // while it runs; the task clears the slot itself when it resumes.
  if (end != End::kTask) w->slot.clear();
  w->task.Post();
}

awaitable<Result<void>> WaitQueue::Wait(Context ctx) {
  ZUP_ASSERT_ON_LOOP();
  if (auto e = ctx.Err()) co_return e;
  Waiter w(this);
  // Runs once this coroutine is suspended: the waiter is parked before anything can end it,
  // and whatever does posts the task.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &w, &ctx](auto handler) {
        w.slot = asio::get_associated_cancellation_slot(handler);
        w.task.Hold(std::move(handler));
        Link(&w);
        if (w.slot.is_connected()) {
          w.slot.assign([this, &w](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none && w.parked) Release(&w, End::kTask);
          });
        }
        if (ctx.Cancelable()) {
          // A cancel since the check above runs the callback at once, here, on the loop.
          w.ref = std::make_shared<WaiterRef>(&w);
          w.reg = ctx.AfterFunc([ref = w.ref] {
            Dispatch([ref] {
              if (Waiter* p = ref->w; p && p->parked) p->queue->Release(p, End::kContext);
            });
          });
        }
      },
      asio::use_awaitable);
  if (w.end == End::kNotify) co_return Ok();
  if (auto e = ctx.Err()) co_return e;
  co_return ErrCanceled;
}

bool WaitQueue::NotifyOne() {
  ZUP_ASSERT_ON_LOOP();
  if (!head_) return false;
  Release(head_, End::kNotify);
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

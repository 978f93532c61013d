#pragma once
// Async primitives for tasks on the engine loop. They are not thread-safe: use them from
// the loop only (pool threads hand results back through RunBlocking).

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/common/runtime/context.h"

namespace engine {

// A FIFO of suspended tasks. A waiter lives in its Wait's own frame, linked into the queue,
// so a wait and its wake-up take nothing from the heap (with a context that can end, its
// callback does). A woken task is posted to its executor, never run inside the call that woke
// it: a notifier may go on changing the state it notified about.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  // Ok when woken by Notify; the context's error (or ErrCanceled when the task itself was
  // cancelled) otherwise. Exactly one of these ends a wait, and the waiter leaves the queue
  // as it does.
  awaitable<Result<void>> Wait(Context ctx = {});
  // Wakes the oldest waiter; false when nobody waits.
  bool NotifyOne();
  void NotifyAll();
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  struct Waiter;

 private:
  // What ended a wait.
  enum class End { kNotify, kContext, kTask };

  void Link(Waiter* w);
  void Unlink(Waiter* w);
  // Takes a parked waiter out of the queue and posts its task, which then finds `end`.
  void Release(Waiter* w, End end);

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t size_ = 0;
};

// A mutex that may be held across co_await. Waiters get it in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }
    bool Owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  awaitable<Guard> Lock();
  awaitable<Result<Guard>> Lock(Context ctx);
  bool TryLock();
  // The guard of the mutex when it is free, else one that owns nothing: a caller that finds it
  // free goes on without a wait of its own,
  //   AsyncMutex::Guard g = mu.TryGuard();
  //   if (!g.Owns()) g = co_await mu.Lock();
  // (not as one conditional expression whose other branch awaits: GCC 12 copies the guard the
  // free branch makes and destroys it without a move, so the mutex comes unlocked at once).
  Guard TryGuard() { return TryLock() ? Guard(this) : Guard(); }
  void Unlock();
  bool Locked() const { return locked_; }

 private:
  bool locked_ = false;
  WaitQueue waiters_;
};

// A bounded queue between tasks. Receive drains what is left after Close.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // False when full or closed.
  bool TrySend(T v) {
    ZUP_ASSERT_ON_LOOP();
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    receivers_.NotifyOne();
    return true;
  }
  // Waits for room; ErrClosedPipe when closed, the context's error when it is done.
  awaitable<Result<void>> Send(T v, Context ctx = {}) {
    ZUP_ASSERT_ON_LOOP();
    while (!closed_ && items_.size() >= cap_) {
      auto r = co_await senders_.Wait(ctx);
      if (!r) co_return r;
    }
    if (closed_) co_return ErrClosedPipe;
    items_.push_back(std::move(v));
    receivers_.NotifyOne();
    co_return Ok();
  }
  std::optional<T> TryReceive() {
    ZUP_ASSERT_ON_LOOP();
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    senders_.NotifyOne();
    return v;
  }
  // The next item; none once closed and drained, or when the context is done.
  awaitable<std::optional<T>> Receive(Context ctx = {}) {
    ZUP_ASSERT_ON_LOOP();
    while (items_.empty() && !closed_) {
      auto r = co_await receivers_.Wait(ctx);
      if (!r) co_return std::nullopt;
    }
    co_return TryReceive();
  }
  void Close() {
    ZUP_ASSERT_ON_LOOP();
    closed_ = true;
    senders_.NotifyAll();
    receivers_.NotifyAll();
  }
  bool Closed() const { return closed_; }
  size_t Size() const { return items_.size(); }
  size_t Capacity() const { return cap_; }

 private:
  size_t cap_;
  bool closed_ = false;
  std::deque<T> items_;
  WaitQueue senders_, receivers_;
};

class WaitGroup {
 public:
  void Add(int n = 1) { count_ += n; }
  void Done() {
    if (--count_ <= 0) {
      count_ = 0;
      waiters_.NotifyAll();
    }
  }
  awaitable<void> Wait();
  int Count() const { return count_; }

 private:
  int count_ = 0;
  WaitQueue waiters_;
};

// Runs an initialisation once; callers that arrive while it runs wait for it. A caller whose
// wait is cancelled gets ErrCanceled: the initialisation has not finished for it.
class OnceGuard {
 public:
  awaitable<Result<void>> Do(std::function<awaitable<void>()> fn);
  bool Done() const { return state_ == kDone; }

 private:
  enum State { kIdle, kRunning, kDone } state_ = kIdle;
  WaitQueue waiters_;
};

// Runs the tasks at once, each with a child of ctx; when the first one returns, the others'
// contexts are cancelled and they are awaited. Returns the index of the first to finish.
awaitable<size_t> WaitFirst(Context ctx, std::vector<std::function<awaitable<void>(Context)>> tasks);

}  // namespace engine

#pragma once
// A stream of values with any number of subscribers, each with its own bounded queue.
// Publishing never waits: a subscriber whose queue is full misses the value, so a reader
// that stopped reading never holds up the publishers (the engine logs from every thread).
// Publish, Subscribe and UnSubscribe are thread-safe; Receive runs on the engine loop.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::common::observable {

template <class T>
class Subscriber : public std::enable_shared_from_this<Subscriber<T>> {
 public:
  static constexpr size_t kBuffer = 200;

  explicit Subscriber(size_t capacity = kBuffer) : cap_(capacity) {}

  // Queues v; false when the queue is full (v is missed) or the subscriber is closed.
  bool Offer(const T& v) {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return false;
      if (items_.size() >= cap_) {
        dropped_++;
        return false;
      }
      items_.push_back(v);
      wake = TakeWakeLocked();
    }
    if (wake) PostWake();
    return true;
  }

  std::optional<T> TryReceive() {
    std::lock_guard l(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // On the loop: the next value; none once closed and drained, or when ctx is done.
  awaitable<std::optional<T>> Receive(Context ctx = {}) {
    auto self = this->shared_from_this();
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::nullopt;
        waiting_ = true;
      }
      auto r = co_await readers_.Wait(ctx);
      if (!r) co_return std::nullopt;
    }
  }

  // Ends the subscription; the reader drains what is queued and then gets none.
  // Only the first call has an effect.
  void Close() {
    bool wake;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      wake = TakeWakeLocked();
    }
    if (wake) PostWake();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }
  // How many values this subscriber missed because its queue was full.
  uint64_t Dropped() const {
    std::lock_guard l(mu_);
    return dropped_;
  }

 private:
  bool TakeWakeLocked() {
    if (!waiting_ || wake_posted_) return false;
    wake_posted_ = true;
    return true;
  }
  // The reader waits on the loop; a publisher on another thread hands the wake-up there.
  void PostWake() {
    Post([self = this->shared_from_this()] {
      {
        std::lock_guard l(self->mu_);
        self->wake_posted_ = false;
        self->waiting_ = false;
      }
      self->readers_.NotifyAll();
    });
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  bool waiting_ = false;
  bool wake_posted_ = false;
  uint64_t dropped_ = 0;
  WaitQueue readers_;  // loop only
};

template <class T>
using SubscriberPtr = std::shared_ptr<Subscriber<T>>;

inline const Error& ErrObservableClosed() {
  static const Error e = NewError("observable is closed");
  return e;
}

template <class T>
class Observable {
 public:
  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // True when somebody listens; publishers may skip building a value nobody reads.
  bool HasSubscribers() const { return count_.load(std::memory_order_acquire) > 0; }

  // Hands v to every subscriber with room in its queue.
  void Publish(const T& v) {
    if (!HasSubscribers()) return;
    std::lock_guard l(mux_);
    for (auto& s : listener_) s->Offer(v);
  }

  // The source has ended: every subscriber is closed and Subscribe fails from now on.
  void Close() {
    std::lock_guard l(mux_);
    if (done_) return;
    done_ = true;
    for (auto& s : listener_) s->Close();
    listener_.clear();
    count_.store(0, std::memory_order_release);
  }

  Result<SubscriberPtr<T>> Subscribe(size_t capacity = Subscriber<T>::kBuffer) {
    std::lock_guard l(mux_);
    if (done_) return ErrObservableClosed();
    auto s = std::make_shared<Subscriber<T>>(capacity);
    listener_.push_back(s);
    count_.store(static_cast<int>(listener_.size()), std::memory_order_release);
    return s;
  }

  // Removes and closes the subscriber; one that is not registered is left alone.
  void UnSubscribe(const SubscriberPtr<T>& s) {
    std::lock_guard l(mux_);
    for (auto it = listener_.begin(); it != listener_.end(); ++it) {
      if (*it == s) {
        listener_.erase(it);
        count_.store(static_cast<int>(listener_.size()), std::memory_order_release);
        s->Close();
        return;
      }
    }
  }

 private:
  mutable std::mutex mux_;
  std::vector<SubscriberPtr<T>> listener_;
  bool done_ = false;
  std::atomic<int> count_{0};
};

}  // namespace engine::common::observable

#pragma once
// Queue: a first-in, first-out list behind a reader/writer lock (a proxy's recent delay
// samples). Every operation holds the lock for its whole duration.

#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace engine::common::queue {

template <class T>
class Queue {
 public:
  // The capacity hint is advisory; the deque behind it grows in chunks.
  explicit Queue(int64_t capacity_hint = 0) { (void)capacity_hint; }

  template <class... Items>
  void Put(Items&&... items) {
    if constexpr (sizeof...(Items) > 0) {
      std::unique_lock lk(lock_);
      (items_.push_back(std::forward<Items>(items)), ...);
    }
  }

  // Appends item and drops the oldest items past the newest keep, in one locked step: a
  // reader never sees more than keep items after a writer's call.
  void PutKeepingNewest(T item, int64_t keep) {
    std::unique_lock lk(lock_);
    items_.push_back(std::move(item));
    while (static_cast<int64_t>(items_.size()) > keep) items_.pop_front();
  }

  // The oldest item, or T's zero value when empty.
  T Pop() {
    std::unique_lock lk(lock_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  T Last() const {
    std::shared_lock lk(lock_);
    return items_.empty() ? T{} : items_.back();
  }

  std::vector<T> Copy() const {
    std::shared_lock lk(lock_);
    return {items_.begin(), items_.end()};
  }

  int64_t Len() const {
    std::shared_lock lk(lock_);
    return static_cast<int64_t>(items_.size());
  }

 private:
  std::deque<T> items_;
  mutable std::shared_mutex lock_;
};

template <class T>
Queue<T> New(int64_t capacity_hint) {
  return Queue<T>(capacity_hint);
}

}  // namespace engine::common::queue

#pragma once
// Deque: a double-ended queue on a power-of-two ring buffer that doubles when full and
// halves when a quarter full, never below its minimum. Not synchronised: its owner holds
// a lock around every call. Removed slots are reset so the buffer keeps no references.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine::common::deque {

namespace internal {
[[noreturn]] void Fatal(const char* message);
[[noreturn]] void IndexOutOfRange(int64_t index, int64_t length);
}  // namespace internal

template <class T>
class Deque {
 public:
  // min_cap must be a power of two; 0 means 8.
  explicit Deque(int64_t min_cap = 0) : min_cap_(min_cap) {}

  void PushBack(T item) {
    Grow();
    buf_[tail_] = std::move(item);
    tail_ = Next(tail_);
    count_++;
  }

  T PopFront() {
    if (count_ <= 0) internal::Fatal("deque: PopFront() called on empty queue");
    T item = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    count_--;
    Shrink();
    return item;
  }

  T PopBack() {
    if (count_ <= 0) internal::Fatal("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T item = std::exchange(buf_[tail_], T{});
    count_--;
    Shrink();
    return item;
  }

  int64_t Len() const { return count_; }
  // The buffer length: 0 before the first insertion, then a power of two.
  int64_t Cap() const { return static_cast<int64_t>(buf_.size()); }

  // Drops every item; the buffer keeps its length.
  void Clear() {
    if (count_ == 0) return;
    if (head_ >= tail_) {
      for (int64_t i = head_; i < Cap(); i++) buf_[i] = T{};
      for (int64_t i = 0; i < tail_; i++) buf_[i] = T{};
    } else {
      for (int64_t i = head_; i < tail_; i++) buf_[i] = T{};
    }
    head_ = tail_ = count_ = 0;
  }

  // Exchanges the items at positions i and j counted from the front.
  void Swap(int64_t i, int64_t j) {
    if (i < 0 || i >= count_) internal::IndexOutOfRange(i, count_);
    if (j < 0 || j >= count_) internal::IndexOutOfRange(j, count_);
    if (i == j) return;
    std::swap(buf_[(head_ + i) & (Cap() - 1)], buf_[(head_ + j) & (Cap() - 1)]);
  }

 private:
  int64_t Next(int64_t i) const { return (i + 1) & (Cap() - 1); }
  int64_t Prev(int64_t i) const { return (i - 1) & (Cap() - 1); }

  void Grow() {
    if (count_ != Cap()) return;
    if (Cap() == 0) {
      if (min_cap_ == 0) min_cap_ = 8;
      buf_.resize(static_cast<std::size_t>(min_cap_));
      return;
    }
    Resize(count_ * 2);
  }

  void Shrink() {
    if (Cap() > min_cap_ && count_ * 4 == Cap()) Resize(count_ * 2);
  }

  void Resize(int64_t n) {
    std::vector<T> nb(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < count_; i++) nb[i] = std::move(buf_[(head_ + i) & (Cap() - 1)]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = count_ & (Cap() - 1);
  }

  std::vector<T> buf_;
  int64_t head_ = 0;
  int64_t tail_ = 0;
  int64_t count_ = 0;
  int64_t min_cap_ = 0;
};

}  // namespace engine::common::deque

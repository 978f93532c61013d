#pragma once
// The containers of the second-generation BBR sender: a growable ring, a queue indexed by
// packet number on top of it, and the three-estimate windowed maximum with a three-way
// comparator. Misuse (reading or removing from an empty ring, an offset outside it) is a
// broken invariant: the process stops rather than read out of range.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace engine::transport::tuic::congestion_v2 {

[[noreturn]] inline void ContainerMisuse(const char* what) {
  std::fprintf(stderr, "congestion BUG: %s\n", what);
  std::abort();
}

// A ring of values that doubles its storage when full (from one slot when it has none).
// Pushing allocates only when the ring grows, so a ring sized for the packets in flight
// costs nothing per packet.
template <class T>
class RingBuffer {
 public:
  void Init(size_t size) {
    buf_.assign(size, T{});
    head_ = tail_ = 0;
    full_ = false;
  }
  size_t Len() const {
    if (full_) return buf_.size();
    return tail_ >= head_ ? tail_ - head_ : buf_.size() - head_ + tail_;
  }
  bool Empty() const { return !full_ && head_ == tail_; }
  void PushBack(T v) {
    if (full_ || buf_.empty()) Grow();
    buf_[tail_] = std::move(v);
    tail_ = (tail_ + 1) % buf_.size();
    full_ = tail_ == head_;
  }
  T PopFront() {
    if (Empty()) ContainerMisuse("pop from an empty ring");
    T v = std::move(buf_[head_]);
    buf_[head_] = T{};
    head_ = (head_ + 1) % buf_.size();
    full_ = false;
    return v;
  }
  T& Front() {
    if (Empty()) ContainerMisuse("front of an empty ring");
    return buf_[head_];
  }
  T& Back() {
    if (Empty()) ContainerMisuse("back of an empty ring");
    return buf_[(tail_ + buf_.size() - 1) % buf_.size()];
  }
  // The i-th element from the front.
  T& Offset(size_t i) {
    if (i >= Len()) ContainerMisuse("ring offset out of range");
    return buf_[(head_ + i) % buf_.size()];
  }
  void Clear() {
    while (!Empty()) PopFront();
  }
  size_t Capacity() const { return buf_.size(); }

 private:
  void Grow() {
    size_t n = Len();
    std::vector<T> next(buf_.empty() ? 1 : 2 * buf_.size());
    for (size_t i = 0; i < n; i++) next[i] = std::move(buf_[(head_ + i) % buf_.size()]);
    buf_ = std::move(next);
    head_ = 0;
    tail_ = n % buf_.size();
    full_ = n == buf_.size();
  }

  std::vector<T> buf_;
  size_t head_ = 0, tail_ = 0;
  bool full_ = false;
};

// Values for consecutive packet numbers from FirstPacket on; numbers never stored (gaps)
// are absent entries. Packet numbers are signed here, -1 meaning none.
template <class T>
class packetNumberIndexedQueue {
 public:
  explicit packetNumberIndexedQueue(size_t capacity = 256) { entries_.Init(capacity); }

  // Stores value under n; refused (false) for -1 and for any number not above the last one.
  bool Emplace(int64_t n, const T& value) {
    if (n == -1) return false;
    if (IsEmpty()) {
      entries_.PushBack({true, value});
      firstPacket_ = n;
      present_ = 1;
      return true;
    }
    if (n <= LastPacket()) return false;
    for (int64_t gap = LastPacket() + 1; gap < n; gap++) entries_.PushBack({false, T{}});
    entries_.PushBack({true, value});
    present_++;
    return true;
  }
  // The present entry for n, or null.
  T* GetEntry(int64_t n) {
    if (n == -1 || IsEmpty() || n < firstPacket_) return nullptr;
    uint64_t offset = uint64_t(n - firstPacket_);
    if (offset >= entries_.Len()) return nullptr;
    Entry& e = entries_.Offset(size_t(offset));
    return e.present ? &e.value : nullptr;
  }
  // Drops every entry below n, then any absent entries that lead.
  void RemoveUpTo(int64_t n) {
    while (!entries_.Empty() && firstPacket_ < n) {
      if (entries_.Front().present) present_--;
      entries_.PopFront();
      firstPacket_++;
    }
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      firstPacket_++;
    }
    if (entries_.Empty()) firstPacket_ = -1;
  }
  bool IsEmpty() const { return firstPacket_ == -1; }
  int64_t FirstPacket() const { return firstPacket_; }
  int64_t LastPacket() const { return IsEmpty() ? -1 : firstPacket_ + int64_t(entries_.Len()) - 1; }
  size_t NumberOfPresentEntries() const { return present_; }
  size_t EntrySlots() const { return entries_.Len(); }

 private:
  struct Entry {
    bool present = false;
    T value{};
  };
  RingBuffer<Entry> entries_;
  int64_t firstPacket_ = -1;
  size_t present_ = 0;
};

// Kathleen Nichols' windowed maximum over three estimates, windows in round trips. Compare
// (a, b) is negative, 0 or positive as a is below, equal to or above b; a sample replaces an
// estimate it compares greater than or equal to. The filter is empty while its best
// sample compares equal to the zero value.
template <class T, class Compare>
class WindowedFilter {
 public:
  explicit WindowedFilter(int64_t window_length, Compare compare = {})
      : windowLength(window_length), compare_(compare) {}

  void Update(const T& sample, int64_t time) {
    if (compare_(estimates[0].sample, T{}) == 0 || compare_(sample, estimates[0].sample) >= 0 ||
        time - estimates[2].time > windowLength) {
      Reset(sample, time);
      return;
    }
    if (compare_(sample, estimates[1].sample) >= 0) {
      estimates[1] = estimates[2] = {sample, time};
    } else if (compare_(sample, estimates[2].sample) >= 0) {
      estimates[2] = {sample, time};
    }
    if (time - estimates[0].time > windowLength) {
      estimates[0] = estimates[1];
      estimates[1] = estimates[2];
      estimates[2] = {sample, time};
      if (time - estimates[0].time > windowLength) {
        estimates[0] = estimates[1];
        estimates[1] = estimates[2];
      }
      return;
    }
    if (compare_(estimates[1].sample, estimates[0].sample) == 0 && time - estimates[1].time > windowLength / 4) {
      estimates[1] = estimates[2] = {sample, time};
      return;
    }
    if (compare_(estimates[2].sample, estimates[1].sample) == 0 && time - estimates[2].time > windowLength / 2) {
      estimates[2] = {sample, time};
    }
  }
  void Reset(const T& sample, int64_t time) { estimates[0] = estimates[1] = estimates[2] = {sample, time}; }
  void Clear() { Reset(T{}, 0); }
  const T& GetBest() const { return estimates[0].sample; }
  const T& GetSecondBest() const { return estimates[1].sample; }
  const T& GetThirdBest() const { return estimates[2].sample; }
  int64_t BestTime() const { return estimates[0].time; }
  int64_t SecondBestTime() const { return estimates[1].time; }
  int64_t ThirdBestTime() const { return estimates[2].time; }

 private:
  struct Sample {
    T sample{};
    int64_t time = 0;
  };
  int64_t windowLength;
  Compare compare_;
  Sample estimates[3];
};

}  // namespace engine::transport::tuic::congestion_v2

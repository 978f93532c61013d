#include "core/engine/common/pool/pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace engine::common::pool {

namespace {

uint8_t* NewArray(size_t cap) { return static_cast<uint8_t*>(::operator new(cap)); }
void FreeArray(uint8_t* p) { ::operator delete(p); }

// Idle memory one class may keep before it frees returned arrays.
constexpr size_t kIdleBytesPerClass = size_t{4} << 20;
constexpr size_t kMinIdleArrays = 16;

}  // namespace

Bytes Bytes::Allocate(size_t capacity, size_t length) {
  if (capacity == 0) return Bytes();
  uint8_t* p = NewArray(capacity);
  std::memset(p, 0, capacity);
  return Bytes(p, length, capacity, length);
}

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    if (data_) Shared().Put(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
    used_ = std::exchange(o.used_, 0);
  }
  return *this;
}

Bytes::~Bytes() {
  if (data_) Shared().Put(std::move(*this));
}

void Bytes::resize(size_t n) {
  if (n > cap_) {
    std::fprintf(stderr, "pool: resize %zu beyond capacity %zu\n", n, cap_);
    std::abort();
  }
  len_ = n;
  used_ = std::max(used_, n);
}

// A free list threaded through the idle arrays: the first bytes of an idle array hold the
// next one's address.
struct defaultAllocator::Class {
  mutable std::mutex mu;
  uint8_t* head = nullptr;
  size_t count = 0;
  size_t limit = 0;
  size_t size = 0;
  // Arrays of this class handed out and not yet returned.
  std::atomic<int64_t> out{0};
};

defaultAllocator::defaultAllocator() : buffers(new Class[kClassCount]) {
  for (int i = 0; i < kClassCount; i++) {
    auto& c = buffers[i];
    c.size = kMinClassSize << i;
    c.limit = std::max(kMinIdleArrays, kIdleBytesPerClass / c.size);
  }
}

defaultAllocator::~defaultAllocator() {
  for (int i = 0; i < kClassCount; i++) {
    auto& c = buffers[i];
    while (c.head) {
      uint8_t* next;
      std::memcpy(&next, c.head, sizeof next);
      FreeArray(c.head);
      c.head = next;
    }
  }
}

int ClassIndex(size_t size) {
  if (size <= kMinClassSize) return 0;
  int m = std::bit_width(static_cast<uint32_t>(size)) - 1;
  if ((size_t{1} << m) != size) m++;
  return m - 6;
}

namespace {
// An idle array's first word links the free list, its second the length of its prefix that
// may hold bytes (the two words themselves included).
constexpr size_t kIdleHeader = 2 * sizeof(void*);
}  // namespace

// The array for `size` bytes and the length of its prefix that may hold a previous user's
// bytes (0 for a fresh array).
Bytes defaultAllocator::Take(int64_t size, size_t* dirty) {
  *dirty = 0;
  if (size < 0) {
    std::fprintf(stderr, "alloc.Get: len out of range\n");
    std::abort();
  }
  if (size == 0) return Bytes();
  auto n = static_cast<size_t>(size);
  if (n > kMaxClassSize) return Bytes::Allocate(n, n);
  auto& c = buffers[ClassIndex(n)];
  c.out.fetch_add(1, std::memory_order_relaxed);
  uint8_t* p = nullptr;
  {
    std::lock_guard lock(c.mu);
    if (c.head) {
      p = c.head;
      std::memcpy(&c.head, p, sizeof c.head);
      c.count--;
    }
  }
  if (!p) return Bytes::Allocate(c.size, n);
  std::memcpy(dirty, p + sizeof(void*), sizeof *dirty);
  *dirty = std::min(std::max(*dirty, kIdleHeader), c.size);
  return Bytes(p, n, c.size, n);
}

Bytes defaultAllocator::Get(int64_t size) {
  size_t dirty;
  Bytes b = Take(size, &dirty);
  // A reused array: its previous user's bytes do not reach the next one.
  if (dirty) std::memset(b.data(), 0, dirty);
  return b;
}

Bytes defaultAllocator::GetForOverwrite(int64_t size) {
  size_t dirty;
  Bytes b = Take(size, &dirty);
  // Not cleared, so the whole dirty prefix counts as written: the array's next return
  // remembers it.
  b.used_ = std::max(b.used_, dirty);
  return b;
}

Error defaultAllocator::Put(Bytes b) {
  size_t cap = b.capacity();
  size_t used = std::min(b.used(), cap);
  uint8_t* p = b.release();
  if (cap == 0) return Error();
  if (cap > kMaxClassSize || !std::has_single_bit(cap) || cap < kMinClassSize) {
    FreeArray(p);
    if (cap <= kMaxClassSize && !std::has_single_bit(cap)) return NewError("allocator Put() incorrect buffer size");
    return Error();
  }
  auto& c = buffers[std::countr_zero(cap) - 6];
  c.out.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(c.mu);
    if (c.count < c.limit) {
      // Not cleared here: the next Get clears the prefix that holds bytes, and a
      // GetForOverwrite caller writes over it. Past that prefix the array is still zero.
      const size_t dirty = std::max(used, kIdleHeader);
      std::memcpy(p + sizeof(void*), &dirty, sizeof dirty);
      std::memcpy(p, &c.head, sizeof c.head);
      c.head = p;
      c.count++;
      return Error();
    }
  }
  FreeArray(p);
  return Error();
}

int64_t defaultAllocator::InUse(int i) const { return buffers[i].out.load(std::memory_order_relaxed); }

size_t defaultAllocator::Idle(int i) const {
  std::lock_guard lock(buffers[i].mu);
  return buffers[i].count;
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<defaultAllocator>(); }

Allocator& Shared() {
  // Never destroyed: arrays may be returned by static objects during exit.
  static Allocator* shared = new defaultAllocator();
  return *shared;
}

size_t ByteBuffer::Read(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), Len());
  std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

namespace {
struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<ByteBuffer>> free;
};
BufferPool& Buffers() {
  static BufferPool* p = new BufferPool();
  return *p;
}
constexpr size_t kMaxIdleBuffers = 256;
}  // namespace

std::unique_ptr<ByteBuffer> GetBuffer() {
  auto& bp = Buffers();
  {
    std::lock_guard lock(bp.mu);
    if (!bp.free.empty()) {
      auto b = std::move(bp.free.back());
      bp.free.pop_back();
      return b;
    }
  }
  return std::make_unique<ByteBuffer>();
}

void PutBuffer(std::unique_ptr<ByteBuffer> b) {
  if (!b) return;
  b->Reset();
  auto& bp = Buffers();
  std::lock_guard lock(bp.mu);
  if (bp.free.size() < kMaxIdleBuffers) {
    if (bp.free.capacity() == 0) bp.free.reserve(kMaxIdleBuffers);
    bp.free.push_back(std::move(b));
  }
}

}  // namespace engine::common::pool

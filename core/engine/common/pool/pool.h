#pragma once
// The process-wide buffer allocator: byte arrays in 11 power-of-two size classes (64 bytes to
// 64 KiB), so that reading, writing and relaying borrow scratch memory instead of allocating
// it per operation. Also a pool of growable byte buffers for assembling protocol headers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::common::pool {

inline constexpr int kClassCount = 11;
inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;

// An owned byte array with a length and a capacity (the array's size). Move-only, so an array
// can be released only once: Put consumes it, and a Bytes that is dropped without Put goes
// back to the shared allocator by itself.
//
// A user writes only within the length (or the capacity, after `full`): the array remembers
// the most it ever handed out, and Put clears just that much, since the rest is still zero.
class Bytes {
 public:
  Bytes() = default;
  // A fresh zero-filled array of `capacity` bytes, `length` of them in use.
  static Bytes Allocate(size_t capacity, size_t length);
  Bytes(Bytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        len_(std::exchange(o.len_, 0)),
        cap_(std::exchange(o.cap_, 0)),
        used_(std::exchange(o.used_, 0)) {}
  Bytes& operator=(Bytes&& o) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();

  uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  std::span<uint8_t> span() const { return {data_, len_}; }
  // The whole array; all of it counts as written from now on.
  std::span<uint8_t> full() const {
    used_ = cap_;
    return {data_, cap_};
  }
  uint8_t& operator[](size_t i) const { return data_[i]; }
  // Changes the length within the capacity.
  void resize(size_t n);
  // The prefix that may hold bytes of this user (cleared when the array is returned).
  size_t used() const { return used_; }
  // Gives up the array without freeing it; the caller takes over its memory.
  uint8_t* release() {
    len_ = cap_ = used_ = 0;
    return std::exchange(data_, nullptr);
  }
  // Takes over memory obtained from `release` (or allocated with ::operator new(capacity));
  // since its past is unknown, all of it counts as written.
  static Bytes Adopt(uint8_t* data, size_t length, size_t capacity) { return Bytes(data, length, capacity, capacity); }

 private:
  friend class defaultAllocator;
  Bytes(uint8_t* d, size_t l, size_t c, size_t u) : data_(d), len_(l), cap_(c), used_(u) {}
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  // Written by `full`, which hands out the whole array from a const handle.
  mutable size_t used_ = 0;
};

class Allocator {
 public:
  virtual ~Allocator() = default;
  // `size` bytes; the capacity is the class size (or `size` itself above 64 KiB).
  virtual Bytes Get(int64_t size) = 0;
  // The same, except that a reused array is not cleared: it may still hold its previous
  // user's bytes. Only for a caller that writes every byte it passes on before passing it
  // (a read buffer of which only what was read leaves), so no clearing is paid for bytes
  // about to be overwritten.
  virtual Bytes GetForOverwrite(int64_t size) { return Get(size); }
  // Returns the whole array (keyed by its capacity, never its length) to its class.
  virtual Error Put(Bytes b) = 0;
};

// The allocator with the 11 size classes. Each class is a locked free list of arrays threaded
// through the arrays themselves, so taking and returning allocate nothing. A class keeps at
// most a bounded number of idle arrays and frees the rest. An idle array keeps the length of
// its prefix that holds bytes; Get clears that prefix when it hands the array out again,
// GetForOverwrite leaves it to the caller's writes.
class defaultAllocator final : public Allocator {
 public:
  defaultAllocator();
  ~defaultAllocator() override;
  Bytes Get(int64_t size) override;
  Bytes GetForOverwrite(int64_t size) override;
  Error Put(Bytes b) override;
  // Idle arrays held by class i (for tests and figures).
  size_t Idle(int i) const;
  // Arrays of class i handed out and not returned yet (for tests and figures). An array that
  // came from elsewhere (Adopt) and is returned to the class counts as one less.
  int64_t InUse(int i) const;

  struct Class;

 private:
  Bytes Take(int64_t size, size_t* dirty);
  std::unique_ptr<Class[]> buffers;
};

std::unique_ptr<Allocator> NewAllocator();

// The shared allocator every engine part uses.
Allocator& Shared();
// The class index for a size of 1 to 65536 bytes.
int ClassIndex(size_t size);

inline Bytes Get(int64_t size) { return Shared().Get(size); }
inline Bytes GetForOverwrite(int64_t size) { return Shared().GetForOverwrite(size); }
inline Error Put(Bytes b) { return Shared().Put(std::move(b)); }

// A growable byte buffer: appends at the end, reads from the front.
class ByteBuffer {
 public:
  void Write(std::span<const uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void WriteString(std::string_view s) { data_.insert(data_.end(), s.begin(), s.end()); }
  void WriteByte(uint8_t c) { data_.push_back(c); }
  // Copies up to len(p) unread bytes into p.
  size_t Read(std::span<uint8_t> p);
  std::span<const uint8_t> Bytes() const { return {data_.data() + off_, data_.size() - off_}; }
  size_t Len() const { return data_.size() - off_; }
  size_t Cap() const { return data_.capacity(); }
  // Empties the buffer; its storage stays with it.
  void Reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

std::unique_ptr<ByteBuffer> GetBuffer();
void PutBuffer(std::unique_ptr<ByteBuffer> b);

}  // namespace engine::common::pool

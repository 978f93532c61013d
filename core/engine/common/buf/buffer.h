#pragma once
// The pooled buffer that packets and copies travel in: storage, a start and an end offset
// (the content lies between them), and a capacity that may hold back room at the rear for a
// trailer. A buffer either owns its storage (an array of the shared allocator, returned on
// release) or is a view over memory that someone else owns.
//
// Buffers are move-only: whoever holds one releases it, once; a dropped buffer releases itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/pool/pool.h"

namespace engine::common::buf {

inline constexpr size_t kBufferSize = 32768;
inline constexpr size_t kUDPBufferSize = 16384;

class Buffer {
 public:
  Buffer() = default;
  // An empty buffer over a pooled array of at least `capacity` bytes; its capacity is exactly
  // `capacity`.
  static Buffer FromPool(size_t capacity);
  // The same over an array that may hold a previous user's bytes (pool::GetForOverwrite):
  // only for a buffer whose every byte passed on is written first, such as one that is read
  // into and gives out what was read.
  static Buffer FromPoolForOverwrite(size_t capacity);
  // A buffer whose whole content is `data`; not owned by the pool.
  static Buffer As(std::span<uint8_t> data) { return Buffer(data.data(), data.size(), data.size()); }
  // An empty buffer over `data`; not owned by the pool.
  static Buffer With(std::span<uint8_t> data) { return Buffer(data.data(), 0, data.size()); }
  // A buffer that owns `storage`; the content is storage[start, end).
  static Buffer Own(pool::Bytes storage, size_t start, size_t end);

  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // The content.
  std::span<uint8_t> Bytes() const { return {data_ + start_, end_ - start_}; }
  size_t Len() const { return end_ - start_; }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Cap() const { return cap_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ >= cap_; }
  bool Owned() const { return owned_.data() != nullptr; }
  // True when the buffer has storage (a released or default buffer has none).
  explicit operator bool() const { return data_ != nullptr; }

  // The free tail, from the end offset to the capacity.
  std::span<uint8_t> FreeBytes() const { return {data_ + end_, cap_ - end_}; }
  size_t FreeLen() const { return cap_ - end_; }
  // Appends as much of b as fits; the count appended.
  size_t Write(std::span<const uint8_t> b);
  // Marks n more bytes of the free tail as content (after writing into FreeBytes).
  void Extend(size_t n);
  // Drops n bytes from the front of the content.
  void Advance(size_t n);
  // Keeps the first n bytes of the content.
  void Truncate(size_t n);
  // Makes n bytes before the content part of it (room left by a front headroom).
  std::span<uint8_t> ExtendHeader(size_t n);
  void Resize(size_t start, size_t end);
  void Reset() { start_ = end_ = 0; }
  // Holds back / gives back n bytes at the rear of the capacity.
  void Reserve(size_t n);
  void OverCap(size_t n);

  // Returns owned storage to the pool; the buffer is empty and without storage afterwards.
  void Release();

 private:
  Buffer(uint8_t* d, size_t end, size_t cap) : data_(d), end_(end), cap_(cap) {}
  uint8_t* data_ = nullptr;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t cap_ = 0;
  pool::Bytes owned_;
};

// The engine's names for the buffer operations it uses.
// One datagram or record: a 16384-byte pooled array, empty.
inline Buffer NewPacket() { return Buffer::FromPool(kUDPBufferSize); }
inline Buffer NewSize(size_t capacity) { return Buffer::FromPool(capacity); }
inline Buffer NewSizeForOverwrite(size_t capacity) { return Buffer::FromPoolForOverwrite(capacity); }
inline Buffer As(std::span<uint8_t> data) { return Buffer::As(data); }
inline Buffer With(std::span<uint8_t> data) { return Buffer::With(data); }
void ReleaseMulti(std::vector<Buffer>& buffers);
// Stops the process on an error (for operations that cannot fail short of a bug).
void Must(const Error& err);
template <class T>
T Must(Result<T> r) {
  if (!r) Must(r.error());
  return std::move(*r);
}

}  // namespace engine::common::buf

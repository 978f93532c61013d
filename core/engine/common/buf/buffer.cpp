/*
 * Implements the pooled buffer's moves, offset changes and release. The methods keep start <= end
 * <= capacity, and a request that would break this order stops the process, except in Write, which
 * shortens the copy instead. Storage comes from the pool or from the caller, and Release hands
 * owned storage back while merely forgetting a view.
 */
#include "core/engine/common/buf/buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace engine::common::buf {

namespace {
[[noreturn]] void Fatal(const char* what, size_t a, size_t b) {
  std::fprintf(stderr, "buffer: %s (%zu, %zu)\n", what, a, b);
  std::abort();
}
}  // namespace

Buffer Buffer::FromPool(size_t capacity) {
  Buffer out;
  out.owned_ = pool::Get(static_cast<int64_t>(capacity));
  // The array's length is `capacity`, so it is cleared only that far when it returns.
  out.data_ = out.owned_.data();
  out.cap_ = capacity;
  return out;
}

Buffer Buffer::FromPoolForOverwrite(size_t capacity) {
  Buffer out;
  out.owned_ = pool::GetForOverwrite(static_cast<int64_t>(capacity));
  out.data_ = out.owned_.data();
  out.cap_ = capacity;
  return out;
}

Buffer Buffer::Own(pool::Bytes storage, size_t start, size_t end) {
  Buffer out;
  // Checked against the capacity and not the size, because the storage is widened to its full
  // capacity next.
  if (start > end || end > storage.capacity()) Fatal("bad range", start, end);
  // The buffer may write up to the capacity.
  storage.resize(storage.capacity());
  out.data_ = storage.data();
  out.start_ = start;
  out.end_ = end;
  out.cap_ = storage.capacity();
  out.owned_ = std::move(storage);
  return out;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // The target's own array goes back to the pool before its fields are overwritten. The source
    // is then left without storage, so the array has one owner.
    Release();
    data_ = std::exchange(o.data_, nullptr);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    cap_ = std::exchange(o.cap_, 0);
    owned_ = std::move(o.owned_);
  }
  return *this;
}

size_t Buffer::Write(std::span<const uint8_t> b) {
  size_t n = std::min(b.size(), FreeLen());
  // Skipped for zero bytes, since a buffer without storage has a null pointer, which memcpy must
  // not be given.
  if (n) std::memcpy(data_ + end_, b.data(), n);
  end_ += n;
  return n;
}

void Buffer::Extend(size_t n) {
  if (n > FreeLen()) Fatal("extend beyond capacity", n, FreeLen());
  end_ += n;
}

void Buffer::Advance(size_t n) {
  if (n > Len()) Fatal("advance beyond content", n, Len());
  start_ += n;
}

void Buffer::Truncate(size_t n) {
  if (n > Len()) Fatal("truncate beyond content", n, Len());
  // Counted from the start offset: with start 8 and n 3, the end becomes 11.
  end_ = start_ + n;
}

// Moves the start back and returns the bytes gained, which hold whatever was there until the
// caller fills them. With start 8 and n 2, the content begins at 6.
std::span<uint8_t> Buffer::ExtendHeader(size_t n) {
  if (n > start_) Fatal("header beyond front room", n, start_);
  start_ -= n;
  return {data_ + start_, n};
}

void Buffer::Resize(size_t start, size_t end) {
  if (start > end || end > cap_) Fatal("bad range", start, end);
  start_ = start;
  end_ = end;
}

void Buffer::Reserve(size_t n) {
  // Room can be held back only from the free tail, so the capacity never drops below the end
  // offset.
  if (n > FreeLen()) Fatal("reserve beyond free room", n, FreeLen());
  cap_ -= n;
}

void Buffer::OverCap(size_t n) {
  size_t full = Owned() ? owned_.capacity() : cap_ + n;
  if (cap_ + n > full) Fatal("capacity beyond storage", cap_ + n, full);
  cap_ += n;
  // The array is cleared on return only as far as its size, so the size must follow the capacity
  // or bytes written beyond it would reach the next user.
  if (Owned() && owned_.size() < cap_) owned_.resize(cap_);
}

void Buffer::Release() {
  // A view or an already released buffer owns nothing and skips the pool.
  if (owned_.data()) pool::Put(std::move(owned_));
  data_ = nullptr;
  start_ = end_ = cap_ = 0;
}

void ReleaseMulti(std::vector<Buffer>& buffers) {
  for (auto& b : buffers) b.Release();
  buffers.clear();
}

void Must(const Error& err) {
  if (!err) return;
  std::fprintf(stderr, "fatal: %s\n", err.Message().c_str());
  std::abort();
}

}  // namespace engine::common::buf

/*
 * Keeps unread bytes in the window [r_, w_) of one pooled block and refills it from the source on
 * demand. Fill moves the window to the front and appends one read; a failure is parked in err_ and
 * handed out once, when the buffered bytes cannot satisfy a request. last_byte_ holds the last
 * byte consumed by Read or ReadByte for UnreadByte to put back, or -1 when there is nothing to
 * undo.
 */
#include "core/engine/common/net/bufio.h"

#include <bit>
#include <cstring>
#include <limits>

namespace engine::common::net {

const Error ErrBufferFull = NewError("bufio: buffer full");
const Error ErrNegativeCount = NewError("bufio: negative count");
const Error ErrInvalidUnreadByte = NewError("bufio: invalid use of UnreadByte");

namespace {
// The smallest power of two not below n (n itself where that would overflow).
size_t PowerOfTwoAtLeast(size_t n) {
  if (n > (size_t{1} << 62)) return n;
  return std::bit_ceil(n);
}
// Storage of any size: pooled up to the largest class, exact above.
pool::Bytes NewStorage(size_t size) {
  pool::Bytes b = pool::Get(int64_t(size));
  // Resized to the full capacity so that bytes up to capacity() can be written through data().
  b.resize(b.capacity());
  return b;
}
}  // namespace

BufReader::BufReader(ConnPtr source, size_t size) : src_(std::move(source)), buf_(NewStorage(size)) {}

awaitable<void> BufReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto src = src_;
  auto n = co_await src->Read(std::span(buf_.data() + w_, buf_.capacity() - w_));
  if (!n) {
    err_ = n.error();
    co_return;
  }
  w_ += *n;
}

awaitable<Result<size_t>> BufReader::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  if (r_ == w_) {
    if (err_) co_return std::exchange(err_, Error());
    // With 4096 bytes of storage, a 5000-byte request is read straight into p, which saves a copy.
    if (p.size() >= buf_.capacity()) {
      auto src = src_;
      auto n = co_await src->Read(p);
      if (n && *n > 0) last_byte_ = p[*n - 1];
      co_return n;
    }
    r_ = w_ = 0;
    co_await Fill();
    if (r_ == w_) co_return std::exchange(err_, Error());
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = p[n - 1];
  co_return n;
}

awaitable<Result<uint8_t>> BufReader::ReadByte() {
  while (r_ == w_) {
    if (err_) co_return std::exchange(err_, Error());
    co_await Fill();
  }
  uint8_t c = buf_[r_++];
  last_byte_ = c;
  co_return c;
}

Result<void> BufReader::UnreadByte() {
  // With r_ at 0 and bytes still buffered, there is no free slot in front of the window.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte;
  if (r_ > 0) {
    r_--;
  } else {
    // The buffer is empty, as after a direct read into p, so the byte becomes the window [0, 1).
    w_ = 1;
  }
  buf_[r_] = uint8_t(last_byte_);
  last_byte_ = -1;
  return Ok();
}

// The returned view points into the storage, so a later fill, grow or prepend can move or
// overwrite its bytes.
awaitable<Result<std::span<const uint8_t>>> BufReader::Peek(size_t n) {
  last_byte_ = -1;
  while (w_ - r_ < n && w_ - r_ < buf_.capacity() && !err_) co_await Fill();
  if (n > buf_.capacity()) co_return ErrBufferFull;
  if (w_ - r_ < n) co_return std::exchange(err_, Error());
  co_return std::span<const uint8_t>(buf_.data() + r_, n);
}

awaitable<Result<size_t>> BufReader::Discard(size_t n) {
  last_byte_ = -1;
  size_t done = 0;
  while (done < n) {
    size_t skip = std::min(n - done, w_ - r_);
    r_ += skip;
    done += skip;
    if (done == n) break;
    if (err_) co_return std::exchange(err_, Error());
    co_await Fill();
  }
  co_return done;
}

void BufReader::Replace(size_t size, std::span<const uint8_t> front) {
  pool::Bytes fresh = NewStorage(size);
  size_t unread = std::min(w_ - r_, size - std::min(size, front.size()));
  if (!front.empty()) std::memcpy(fresh.data(), front.data(), front.size());
  std::memcpy(fresh.data() + front.size(), buf_.data() + r_, unread);
  buf_ = std::move(fresh);
  r_ = 0;
  w_ = front.size() + unread;
}

void BufReader::Grow(size_t n) {
  if (buf_.capacity() >= n) return;
  Replace(PowerOfTwoAtLeast(n), {});
}

void BufReader::PrependData(std::span<const uint8_t> d) {
  if (d.empty()) return;
  last_byte_ = -1;
  // Consumed space is reused: with r_ at 10, 4 new bytes land at 6 to 9 and r_ becomes 6.
  if (r_ >= d.size()) {
    r_ -= d.size();
    std::memcpy(buf_.data() + r_, d.data(), d.size());
    return;
  }
  size_t need = d.size() + (w_ - r_);
  if (need > buf_.capacity()) {
    Replace(PowerOfTwoAtLeast(need), d);
    return;
  }
  // The unread bytes must move before d is written over the front; the two ranges may overlap,
  // hence memmove.
  std::memmove(buf_.data() + d.size(), buf_.data() + r_, w_ - r_);
  std::memcpy(buf_.data(), d.data(), d.size());
  r_ = 0;
  w_ = need;
}

pool::Bytes BufReader::TakeStorage(size_t* start, size_t* end) {
  *start = r_;
  *end = w_;
  r_ = w_ = 0;
  last_byte_ = -1;
  return std::move(buf_);
}

void BufReader::ResetForTest(size_t size, size_t r, size_t w) {
  buf_ = NewStorage(size);
  r_ = r;
  w_ = w;
}

}  // namespace engine::common::net

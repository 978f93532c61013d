#pragma once
// A buffered reader over a stream: look-ahead (Peek), single-byte reads with one-step undo,
// and the storage changes the wrappers need (Grow, PrependData).

#include <memory>
#include <span>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/socket/conn.h"

namespace engine::common::net {

extern const Error ErrBufferFull;       // "bufio: buffer full"
extern const Error ErrNegativeCount;    // "bufio: negative count"
extern const Error ErrInvalidUnreadByte;  // "bufio: invalid use of UnreadByte"

class BufReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufReader(ConnPtr source, size_t size = kDefaultSize);

  // Buffered bytes first; with an empty buffer, one read of the source (straight into p when
  // p is at least as large as the storage).
  awaitable<Result<size_t>> Read(std::span<uint8_t> p);
  awaitable<Result<uint8_t>> ReadByte();
  Result<void> UnreadByte();
  // The next n bytes without consuming them; fewer and the error when the source fails
  // first, ErrBufferFull when n exceeds the storage.
  awaitable<Result<std::span<const uint8_t>>> Peek(size_t n);
  awaitable<Result<size_t>> Discard(size_t n);
  size_t Buffered() const { return w_ - r_; }
  size_t Size() const { return buf_.capacity(); }
  std::span<const uint8_t> BufferedBytes() const { return {buf_.data() + r_, w_ - r_}; }
  size_t ReadPos() const { return r_; }
  size_t WritePos() const { return w_; }

  void Grow(size_t n);
  void PrependData(std::span<const uint8_t> d);
  // Takes the buffered bytes out of the reader together with its storage: the reader is
  // empty and without storage afterwards.
  pool::Bytes TakeStorage(size_t* start, size_t* end);
  // For tests: storage of `size` bytes holding unread bytes at [r, w).
  void ResetForTest(size_t size, size_t r, size_t w);

  const ConnPtr& Source() const { return src_; }
  const Error& PendingError() const { return err_; }

 private:
  awaitable<void> Fill();
  void Replace(size_t size, std::span<const uint8_t> front);
  ConnPtr src_;
  pool::Bytes buf_;
  size_t r_ = 0, w_ = 0;
  int last_byte_ = -1;
  Error err_;
};

}  // namespace engine::common::net

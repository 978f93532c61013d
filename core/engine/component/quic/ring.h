#pragma once
// Bytes of a stream by offset in a power-of-two ring that grows on demand: a stream's send
// buffer (offsets from the lowest unacknowledged byte) and its receive window (from the
// first unread byte). A byte at offset o lies at o & (size - 1).

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace engine::component::quic {

// An allocator whose vectors leave new bytes as the heap gives them: for buffers that are read
// only as far as they were written, so that growing one costs no memset (nor the page
// faults of touching what is never used). Checked builds fill new storage with kUnwritten
// instead, so that a byte read or sent before it was written shows (fresh pages of the
// heap are zeros, which pass for PADDING on the wire).
inline constexpr uint8_t kUnwritten = 0xa5;
struct NoZeroing : std::allocator<uint8_t> {
  template <class U>
  struct rebind {
    using other = NoZeroing;
  };
  uint8_t* allocate(size_t n) {
    uint8_t* p = std::allocator<uint8_t>::allocate(n);
#ifndef NDEBUG
    std::memset(p, kUnwritten, n);
#endif
    return p;
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// Copies n bytes in pieces of at most 2 KiB. Above about that size glibc's memcpy moves the
// bytes with `rep movsb`, which on some processors (measured on AMD EPYC) runs at a tenth of
// its speed when source and destination are not aligned alike; an application's buffer and
// a ring offset seldom are. The vector loop it uses below that size does not care.
// The piece's size is hidden from the compiler: a size it knows is inlined as `rep movsq`,
// which has the same trouble.
inline void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  constexpr size_t kPiece = 2048;
  while (n > 0) {
    size_t k = n < kPiece ? n : kPiece;
    asm("" : "+r"(k));
    std::memcpy(dst, src, k);
    dst += k;
    src += k;
    n -= k;
  }
}

// Only offsets written are ever read back: the ring's storage is not zeroed.
class ByteRing {
 public:
  size_t Capacity() const { return b_.size(); }
  // Makes room for offsets [base, base + need), keeping the bytes of [base, valid_end) that
  // it holds (a stream's send ring may hold none of them, or only some).
  void Reserve(uint64_t base, uint64_t need, uint64_t valid_end) {
    if (need <= b_.size()) return;
    size_t n = b_.empty() ? 16384 : b_.size();
    while (n < need) n *= 2;
    Storage next(n);
    for (uint64_t o = base; o < valid_end && !b_.empty();) {
      const size_t at = size_t(o & (b_.size() - 1));
      const size_t run = size_t(std::min<uint64_t>(valid_end - o, b_.size() - at));
      Put(next, o, b_.data() + at, run);
      o += run;
    }
    b_.swap(next);
  }
  void Write(uint64_t offset, const uint8_t* p, size_t n) { Put(b_, offset, p, n); }
  void Read(uint64_t offset, uint8_t* out, size_t n) const {
    const size_t mask = b_.size() - 1;
    const size_t at = size_t(offset & mask);
    const size_t first = std::min(n, b_.size() - at);
    CopyBytes(out, b_.data() + at, first);
    if (n > first) CopyBytes(out + first, b_.data(), n - first);
  }
  // Where offsets [offset, offset + n) lie: one run, or two when they wrap; the second's
  // length is 0 when they do not. Valid until the ring next grows or is released.
  struct Runs {
    const uint8_t* first;
    size_t first_n;
    const uint8_t* second;
    size_t second_n;
  };
  Runs Locate(uint64_t offset, size_t n) const {
    const size_t at = size_t(offset & (b_.size() - 1));
    const size_t first = std::min(n, b_.size() - at);
    return {b_.data() + at, first, b_.data(), n - first};
  }
  // Where offset lies in the storage, and how many bytes of the storage come before it.
  uint8_t* At(uint64_t offset) { return b_.data() + Position(offset); }
  size_t Position(uint64_t offset) const { return size_t(offset & (b_.size() - 1)); }
  void Release() { Storage().swap(b_); }

 private:
  using Storage = std::vector<uint8_t, NoZeroing>;
  static void Put(Storage& b, uint64_t offset, const uint8_t* p, size_t n) {
    const size_t mask = b.size() - 1;
    const size_t at = size_t(offset & mask);
    const size_t first = std::min(n, b.size() - at);
    CopyBytes(b.data() + at, p, first);
    if (n > first) CopyBytes(b.data(), p + first, n - first);
  }
  Storage b_;
};

}  // namespace engine::component::quic

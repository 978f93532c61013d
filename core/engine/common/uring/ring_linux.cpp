/*
 * Opens, drives and releases an io_uring through raw system calls. Ring::Open creates the
 * descriptor, maps the memory shared with the kernel and turns the kernel's offsets into the
 * pointers that the header's inline methods use. Entries queued with Sqe stay unseen by the kernel
 * until SubmitAndWait publishes the tail, and ForEachCompletion then walks the results.
 * KernelRefusal and KernelKnowsOp each keep their first answer in a function static.
 */
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/engine/common/uring/ring.h"

namespace engine::common::uring {

namespace ring_detail {

// The generic category lets callers compare the error's code with std::errc values.
Error RingErrno(std::string_view op, int e) { return SysError(op, std::error_code(e, std::generic_category())); }

template <class T>
T* RingAt(void* base, uint32_t off) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + off);
}

// The mapping must be shared, since the kernel and this process read and write the same pages.
// `what` is the file offset that selects the region. On failure errno is left for the caller to
// report.
void* RingMap(int fd, size_t len, off_t what) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, what);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace ring_detail

void PrepareSetSocketOption(io_uring_sqe* sqe, int fd, int level, int name, const int* value) {
  SocketCommandSqe e{};
  e.opcode = IORING_OP_URING_CMD;
  e.fd = fd;
  e.cmd_op = kSocketSetOption;
  e.level = static_cast<uint32_t>(level);
  e.optname = static_cast<uint32_t>(name);
  e.optlen = sizeof(int);
  e.optval = reinterpret_cast<uint64_t>(value);
  // This overwrites the whole entry, so user_data must be set after this call, not before. Only
  // the address of the value is stored, so the int must live until the command has run.
  std::memcpy(sqe, &e, sizeof e);
}

const std::string& KernelRefusal() {
  static const std::string why = [] {
    io_uring_params params{};
    const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, 1, &params));
    if (fd >= 0) {
      ::close(fd);
      return std::string();
    }
    const int e = errno;
    // A failure such as EMFILE gives "", so a passing shortage of descriptors is not remembered as
    // a refusal.
    return e == ENOSYS || e == EPERM ? ring_detail::RingErrno("io_uring_setup", e).Message() : std::string();
  }();
  return why;
}

bool KernelKnowsOp(uint8_t op) {
  // The kernel's answer for every operation, read on the first question.
  static const std::array<bool, 256> known = [] {
    // With no ring or a failed probe everything stays false, and that answer holds for the life of
    // the process.
    std::array<bool, 256> out{};
    auto ring = Ring::Open(1);
    if (!ring) return out;
    const size_t ops = 256;
    // The probe structure ends in an array of no fixed size, so the buffer holds its header and
    // 256 entries. The vector zeroes it, as the kernel requires.
    std::vector<uint8_t> buf(sizeof(io_uring_probe) + ops * sizeof(io_uring_probe_op));
    auto* probe = reinterpret_cast<io_uring_probe*>(buf.data());
    if (!ring->Register(IORING_REGISTER_PROBE, probe, ops, "io_uring probe")) return out;
    for (unsigned i = 0; i < probe->ops_len && i < ops; ++i) {
      if (probe->ops[i].flags & IO_URING_OP_SUPPORTED) out[probe->ops[i].op] = true;
    }
    return out;
  }();
  return known[op];
}

Result<Ring> Ring::Open(unsigned entries, uint32_t flags, unsigned cq_entries) {
  using namespace ring_detail;
  // SQE128 and CQE32 change the entry sizes that the mappings and indexing here assume, and SQPOLL
  // needs a wakeup that SubmitAndWait doesn't do.
  if (flags & (IORING_SETUP_SQPOLL | IORING_SETUP_SQE128 | IORING_SETUP_CQE32))
    return NewError("io_uring_setup: unsupported ring flags");
  Ring r;
  r.params_.flags = flags;
  r.params_.cq_entries = cq_entries;
  const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, entries, &r.params_));
  if (fd < 0) return RingErrno("io_uring_setup", errno);
  // From here on r owns the descriptor, so each early return closes it and unmaps what was mapped
  // so far.
  r.fd_ = fd;
  const io_uring_params& p = r.params_;
  // The sizes come from the params the kernel filled in, as it rounds the entry count up to a
  // power of two: asking for 3 gives 4.
  const size_t sq_len = p.sq_off.array + p.sq_entries * sizeof(uint32_t);
  const size_t cq_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  // A single mapping serves both rings, so it must reach the end of the longer one.
  r.rings_len_ = single ? std::max(sq_len, cq_len) : sq_len;
  r.rings_ = RingMap(fd, r.rings_len_, IORING_OFF_SQ_RING);
  if (!r.rings_) return RingErrno("mmap io_uring", errno);
  void* cq = r.rings_;
  if (!single) {
    r.cq_len_ = cq_len;
    r.cq_map_ = RingMap(fd, cq_len, IORING_OFF_CQ_RING);
    if (!r.cq_map_) return RingErrno("mmap io_uring completions", errno);
    cq = r.cq_map_;
  }
  r.sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
  r.sqes_ = static_cast<io_uring_sqe*>(RingMap(fd, r.sqes_len_, IORING_OFF_SQES));
  if (!r.sqes_) return RingErrno("mmap io_uring entries", errno);
  r.sq_head_ = RingAt<uint32_t>(r.rings_, p.sq_off.head);
  r.sq_tail_ = RingAt<uint32_t>(r.rings_, p.sq_off.tail);
  r.sq_mask_ = *RingAt<uint32_t>(r.rings_, p.sq_off.ring_mask);
  r.sq_array_ = RingAt<uint32_t>(r.rings_, p.sq_off.array);
  r.sq_flags_ = RingAt<uint32_t>(r.rings_, p.sq_off.flags);
  r.sq_local_tail_ = *r.sq_tail_;
  r.cq_head_ = RingAt<uint32_t>(cq, p.cq_off.head);
  r.cq_tail_ = RingAt<uint32_t>(cq, p.cq_off.tail);
  r.cq_mask_ = *RingAt<uint32_t>(cq, p.cq_off.ring_mask);
  r.cqes_ = RingAt<io_uring_cqe>(cq, p.cq_off.cqes);
  return r;
}

Ring::~Ring() { Close(); }

// The default member values make this a closed ring first, so the assignment's Close finds nothing
// to release.
Ring::Ring(Ring&& o) noexcept { *this = std::move(o); }

Ring& Ring::operator=(Ring&& o) noexcept {
  if (this == &o) return *this;
  // The ring's own resources go first; the exchanges then empty `o`, so that its destructor
  // releases nothing.
  Close();
  fd_ = std::exchange(o.fd_, -1);
  params_ = o.params_;
  rings_ = std::exchange(o.rings_, nullptr);
  rings_len_ = std::exchange(o.rings_len_, 0);
  cq_map_ = std::exchange(o.cq_map_, nullptr);
  cq_len_ = std::exchange(o.cq_len_, 0);
  sqes_ = std::exchange(o.sqes_, nullptr);
  sqes_len_ = std::exchange(o.sqes_len_, 0);
  sq_head_ = std::exchange(o.sq_head_, nullptr);
  sq_tail_ = std::exchange(o.sq_tail_, nullptr);
  sq_array_ = std::exchange(o.sq_array_, nullptr);
  sq_flags_ = std::exchange(o.sq_flags_, nullptr);
  sq_mask_ = std::exchange(o.sq_mask_, 0);
  sq_local_tail_ = std::exchange(o.sq_local_tail_, 0);
  to_submit_ = std::exchange(o.to_submit_, 0);
  cq_head_ = std::exchange(o.cq_head_, nullptr);
  cq_tail_ = std::exchange(o.cq_tail_, nullptr);
  cq_mask_ = std::exchange(o.cq_mask_, 0);
  cqes_ = std::exchange(o.cqes_, nullptr);
  return *this;
}

// Clearing these members is enough to make a second call do nothing. The other pointers are left
// as they are, and a move assignment overwrites them.
void Ring::Close() {
  if (sqes_) ::munmap(sqes_, sqes_len_);
  if (cq_map_) ::munmap(cq_map_, cq_len_);
  if (rings_) ::munmap(rings_, rings_len_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  rings_ = cq_map_ = nullptr;
  sqes_ = nullptr;
}

Result<unsigned> Ring::SubmitAndWait(unsigned wait) {
  // Callers fill an entry after Sqe returns it, so the tail is published only here. The release
  // order makes the entries' contents visible to the kernel before the new tail.
  __atomic_store_n(sq_tail_, sq_local_tail_, __ATOMIC_RELEASE);
  for (;;) {
    const long r = ::syscall(__NR_io_uring_enter, fd_, to_submit_, wait, IORING_ENTER_GETEVENTS, nullptr, 0);
    if (r >= 0) {
      const unsigned taken = std::min(to_submit_, static_cast<unsigned>(r));
      // Entries not taken stay counted for the next call: with 3 queued and 2 taken, 1 remains.
      to_submit_ -= taken;
      return taken;
    }
    // EINTR means that no entry was taken, so trying again with the same count submits nothing
    // twice.
    if (errno == EINTR) continue;
    if (errno == EBUSY || errno == EAGAIN) return 0u;
    return ring_detail::RingErrno("io_uring_enter", errno);
  }
}

Result<void> Ring::Register(unsigned opcode, const void* arg, unsigned nr_args, std::string_view what) {
  if (::syscall(__NR_io_uring_register, fd_, opcode, arg, nr_args) != 0) return ring_detail::RingErrno(what, errno);
  return Ok();
}

}  // namespace engine::common::uring

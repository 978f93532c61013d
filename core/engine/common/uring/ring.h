#pragma once
// A minimal io_uring, driven by hand with the raw system calls: the engine's few users each
// queue a handful of entries, submit them with the wait for their completions in one call, and
// walk the completions. One ring belongs to one thread. No SQPOLL and no 128-byte entries.

// The socket headers first: the kernel's headers clash with them when they come later.
#include <netinet/in.h>
#include <sys/socket.h>
// After the C headers, as the kernel's headers need.
#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace engine::common::uring {

// What the installed kernel headers (6.1) lack; the kernels that take them are newer.
// Multishot read of a descriptor into provided buffers (6.7).
inline constexpr uint8_t kOpReadMultishot = 49;
// SOCKET_URING_OP_SETSOCKOPT, a socket command of IORING_OP_URING_CMD (6.7).
inline constexpr uint32_t kSocketSetOption = 3;

// A socket command's entry as kernels from 6.7 read it (level and option name overlay `addr`,
// the option's length and address the fields after personality).
struct SocketCommandSqe {
  uint8_t opcode;
  uint8_t flags;
  uint16_t ioprio;
  int32_t fd;
  uint32_t cmd_op;
  uint32_t pad1;
  uint32_t level;
  uint32_t optname;
  uint32_t len;
  uint32_t rw_flags;
  uint64_t user_data;
  uint16_t buf_index;
  uint16_t personality;
  uint32_t optlen;
  uint64_t optval;
  uint64_t pad2;
};
static_assert(sizeof(SocketCommandSqe) == sizeof(io_uring_sqe));
static_assert(offsetof(SocketCommandSqe, user_data) == offsetof(io_uring_sqe, user_data));

// Makes `sqe` a setsockopt of the int at `value` on `fd`; flags and user_data stay 0. The
// value is read when the kernel runs the command.
void PrepareSetSocketOption(io_uring_sqe* sqe, int fd, int level, int name, const int* value);

// Why this kernel makes no rings at all: io_uring_setup fails with ENOSYS (built without
// io_uring) or EPERM (a sandbox, or io_uring_disabled); "" when it makes them. Asked of the
// kernel once per process. Any other failure to open a ring is not the kernel's refusal.
const std::string& KernelRefusal();
// Whether the kernel knows the operation (IORING_REGISTER_PROBE on a ring of its own), asked
// once per operation; false where it makes no rings.
bool KernelKnowsOp(uint8_t op);

class Ring {
 public:
  // A closed ring, which only Open's result replaces; the other calls need an open one.
  Ring() = default;
  // A ring of `entries` submission entries with IORING_SETUP_* `flags` (`cq_entries` is the
  // completion ring's size with IORING_SETUP_CQSIZE). A kernel without io_uring, a sandbox
  // that forbids it, or flags the kernel does not know fail with io_uring_setup's error.
  static Result<Ring> Open(unsigned entries, uint32_t flags = 0, unsigned cq_entries = 0);
  ~Ring();
  Ring(Ring&& o) noexcept;
  Ring& operator=(Ring&& o) noexcept;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  int Fd() const { return fd_; }
  const io_uring_params& Params() const { return params_; }

  // A zeroed submission entry, queued for the next SubmitAndWait; null when the submission
  // ring is full.
  io_uring_sqe* Sqe() {
    const uint32_t head = __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE);
    if (sq_local_tail_ - head > sq_mask_) return nullptr;
    const uint32_t idx = sq_local_tail_ & sq_mask_;
    io_uring_sqe* sqe = &sqes_[idx];
    std::memset(sqe, 0, sizeof *sqe);
    sq_array_[idx] = idx;
    ++sq_local_tail_;
    ++to_submit_;
    return sqe;
  }
  // Free submission entries.
  unsigned SqSpace() const {
    return sq_mask_ + 1 - (sq_local_tail_ - __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE));
  }

  // Hands the queued entries to the kernel and waits until `wait` completions are there (or a
  // signal ends the wait early). Gives the number of entries the kernel took; 0 when it took
  // none because the completion ring is full (the caller walks it and comes back).
  Result<unsigned> SubmitAndWait(unsigned wait);

  // Calls f(const io_uring_cqe&) for each completion there, in order, until f returns false;
  // every completion f saw is consumed. The entry is valid only during the call.
  template <class F>
  void ForEachCompletion(F&& f) {
    uint32_t head = *cq_head_;
    const uint32_t tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    while (head != tail) {
      const io_uring_cqe& cqe = cqes_[head & cq_mask_];
      ++head;
      if (!f(cqe)) break;
    }
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
  }

  // True when completions wait in the ring; read without entering the kernel.
  bool CompletionsReady() const { return __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE) != *cq_head_; }
  // For a ring made with IORING_SETUP_TASKRUN_FLAG: true when the kernel holds work for this
  // thread that turns into completions in the next SubmitAndWait (with DEFER_TASKRUN, that of
  // armed reads and polls). A thread can watch it instead of sleeping in the kernel.
  bool TaskWorkPending() const { return (__atomic_load_n(sq_flags_, __ATOMIC_ACQUIRE) & IORING_SQ_TASKRUN) != 0; }

  // io_uring_register; a failure reads "<what>: <error>".
  Result<void> Register(unsigned opcode, const void* arg, unsigned nr_args,
                        std::string_view what = "io_uring_register");

 private:
  void Close();

  int fd_ = -1;
  io_uring_params params_{};
  // The submission ring's mapping, holding the completion ring too where the kernel maps both
  // at once; else cq_map_ is a mapping of its own.
  void* rings_ = nullptr;
  size_t rings_len_ = 0;
  void* cq_map_ = nullptr;
  size_t cq_len_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  size_t sqes_len_ = 0;
  uint32_t* sq_head_ = nullptr;
  uint32_t* sq_tail_ = nullptr;
  uint32_t* sq_array_ = nullptr;
  uint32_t* sq_flags_ = nullptr;
  uint32_t sq_mask_ = 0;
  // Entries queued past the tail the kernel sees, published by SubmitAndWait.
  uint32_t sq_local_tail_ = 0;
  unsigned to_submit_ = 0;
  uint32_t* cq_head_ = nullptr;
  uint32_t* cq_tail_ = nullptr;
  uint32_t cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

}  // namespace engine::common::uring

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/io_uring.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/engine/component/dialer/socket.h"

namespace engine::component::dialer::internal {

namespace optbatch_detail {

std::atomic<bool> ring_disabled{false};

// A submission entry as kernels from 6.7 read it for socket commands; the system headers
// of this build may predate the option fields.
struct SocketCommandEntry {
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
static_assert(sizeof(SocketCommandEntry) == 64);

constexpr uint32_t kSocketSetOption = 3;  // SOCKET_URING_OP_SETSOCKOPT
constexpr unsigned kEntries = 8;

// A small io_uring used only to hand a new socket's options to the kernel in one call. Each
// thread that dials has its own (the rings are not shared), made at its first use; a kernel
// or sandbox without io_uring socket commands leaves it unusable and the options go one by
// one.
class OptionRing {
 public:
  ~OptionRing() {
    if (sq_) munmap(sq_, sq_len_);
    if (cq_ && cq_ != sq_) munmap(cq_, cq_len_);
    if (sqes_) munmap(sqes_, kEntries * sizeof(SocketCommandEntry));
    if (fd_ >= 0) close(fd_);
  }

  static OptionRing* ForThread() {
    thread_local std::unique_ptr<OptionRing> ring;
    thread_local bool tried = false;
    if (!tried) {
      tried = true;
      auto r = std::make_unique<OptionRing>();
      if (r->Open() && r->Probe()) ring = std::move(r);
    }
    return ring.get();
  }

  // Sets the options; results[i] is 0 or the negative errno of option i. False when the
  // ring did not take the batch (the caller sets them itself).
  bool Set(int fd, std::span<const BatchedOption> opts, int* results) {
    if (opts.empty()) return true;
    if (opts.size() > kEntries) return false;
    unsigned tail = *sq_tail_;
    for (size_t i = 0; i < opts.size(); i++) {
      unsigned at = (tail + static_cast<unsigned>(i)) & *sq_mask_;
      SocketCommandEntry& e = sqes_[at];
      std::memset(&e, 0, sizeof e);
      e.opcode = IORING_OP_URING_CMD;
      e.fd = fd;
      e.cmd_op = kSocketSetOption;
      e.level = static_cast<uint32_t>(opts[i].level);
      e.optname = static_cast<uint32_t>(opts[i].name);
      e.optlen = sizeof(int);
      e.optval = reinterpret_cast<uint64_t>(&opts[i].value);
      e.user_data = i;
      // A required option that fails cancels the required ones after it, as a sequence of
      // calls would stop there.
      if (!opts[i].optional && i + 1 < opts.size() && !opts[i + 1].optional) e.flags = IOSQE_IO_LINK;
      sq_array_[at] = at;
      results[i] = -ECANCELED;
    }
    __atomic_store_n(sq_tail_, tail + static_cast<unsigned>(opts.size()), __ATOMIC_RELEASE);
    const unsigned n = static_cast<unsigned>(opts.size());
    long entered;
    do {
      entered = syscall(__NR_io_uring_enter, fd_, n, n, IORING_ENTER_GETEVENTS, nullptr, 0);
    } while (entered < 0 && errno == EINTR);
    unsigned head = *cq_head_;
    const unsigned ctail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    for (; head != ctail; head++) {
      const io_uring_cqe& c = cqes_[head & *cq_mask_];
      if (c.user_data < opts.size()) results[c.user_data] = c.res;
    }
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
    if (entered != static_cast<long>(n)) {
      // Entries the kernel did not take stay in the ring; this ring is not used again.
      broken_ = true;
      return false;
    }
    return true;
  }

  bool Usable() const { return !broken_; }

 private:
  bool Open() {
    io_uring_params p{};
    int fd = static_cast<int>(syscall(__NR_io_uring_setup, kEntries, &p));
    if (fd < 0) return false;
    fd_ = fd;
    sq_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single && cq_len_ > sq_len_) sq_len_ = cq_len_;
    void* sq = mmap(nullptr, sq_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED) return false;
    sq_ = static_cast<char*>(sq);
    if (single) {
      cq_ = sq_;
    } else {
      void* cq = mmap(nullptr, cq_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
      if (cq == MAP_FAILED) return false;
      cq_ = static_cast<char*>(cq);
    }
    void* sqes = mmap(nullptr, kEntries * sizeof(SocketCommandEntry), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) return false;
    sqes_ = static_cast<SocketCommandEntry*>(sqes);
    sq_tail_ = reinterpret_cast<unsigned*>(sq_ + p.sq_off.tail);
    sq_mask_ = reinterpret_cast<unsigned*>(sq_ + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq_ + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq_ + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq_ + p.cq_off.tail);
    cq_mask_ = reinterpret_cast<unsigned*>(cq_ + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq_ + p.cq_off.cqes);
    return true;
  }

  // Whether the kernel really sets options through the ring: an option set this way is read
  // back from a probe socket.
  bool Probe() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const BatchedOption probe[] = {{SOL_SOCKET, SO_KEEPALIVE, 1, false}};
    int res = -1;
    bool ok = Set(s, probe, &res) && res == 0;
    int v = 0;
    socklen_t len = sizeof v;
    ok = ok && getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len) == 0 && v == 1;
    close(s);
    return ok;
  }

  int fd_ = -1;
  bool broken_ = false;
  size_t sq_len_ = 0, cq_len_ = 0;
  char* sq_ = nullptr;
  char* cq_ = nullptr;
  SocketCommandEntry* sqes_ = nullptr;
  unsigned *sq_tail_ = nullptr, *sq_mask_ = nullptr, *sq_array_ = nullptr;
  unsigned *cq_head_ = nullptr, *cq_tail_ = nullptr, *cq_mask_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
};

Result<void> Outcome(std::span<const BatchedOption> opts, const int* results) {
  for (size_t i = 0; i < opts.size(); i++) {
    if (results[i] == 0 || opts[i].optional) continue;
    return SysError("setsockopt", std::error_code(-results[i], std::generic_category()));
  }
  return Ok();
}

}  // namespace optbatch_detail

void SetOptionRingDisabled(bool off) { optbatch_detail::ring_disabled.store(off); }

Result<void> SetSocketOptions(int fd, std::span<const BatchedOption> opts) {
  int results[optbatch_detail::kEntries];
  if (!optbatch_detail::ring_disabled.load() && opts.size() <= optbatch_detail::kEntries) {
    auto* ring = optbatch_detail::OptionRing::ForThread();
    if (ring && ring->Usable() && ring->Set(fd, opts, results)) return optbatch_detail::Outcome(opts, results);
  }
  for (const auto& o : opts) {
    if (setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) == 0 || o.optional) continue;
    return SysError("setsockopt", std::error_code(errno, std::generic_category()));
  }
  return Ok();
}

}  // namespace engine::component::dialer::internal

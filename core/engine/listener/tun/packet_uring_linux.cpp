#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "core/engine/common/uring/ring.h"
#include "core/engine/listener/tun/packet_uring.h"

namespace engine::listener::tun {

const Error ErrPacketUringUnsupported = NewError("io_uring multishot read unsupported");

namespace packet_uring {

// user_data of the ring's requests; a write carries its buffer id in the low bits.
constexpr uint64_t kRead = 1ull << 32;
constexpr uint64_t kStop = 2ull << 32;
constexpr uint64_t kWrite = 3ull << 32;
constexpr uint16_t kGroup = 0;

Error Errno(std::string_view op, int e) { return SysError(op, std::error_code(e, std::generic_category())); }

using SpinClock = std::chrono::steady_clock;
// How long the thread watches the ring for the next packets after a burst before it sleeps.
// A stream's segments and acknowledgements come a few microseconds apart; a sleeping thread
// costs each of them a cross-CPU wake-up (an interrupt to another CPU, dearer on a virtual
// machine than the packet's own work), paid by the sender.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace packet_uring

struct PacketUring::Impl {
  int in_fd = -1;
  int stop_fd = -1;
  size_t buffer_size = 0;
  unsigned buffers = 0;
  common::uring::Ring ring;
  // The packet buffers and the ring through which the kernel takes them.
  void* buf_ring = MAP_FAILED;
  size_t buf_ring_len = 0;
  uint16_t buf_tail = 0;
  // The buffers, each starting on a page of its own.
  void* memory = MAP_FAILED;
  size_t memory_len = 0;
  size_t stride = 0;
  bool registered = false;

  // The buffer ring goes before the io_uring (a member, closed after this).
  ~Impl() {
    if (registered) {
      io_uring_buf_reg reg{};
      reg.bgid = packet_uring::kGroup;
      (void)ring.Register(IORING_UNREGISTER_PBUF_RING, &reg, 1);
    }
    if (buf_ring != MAP_FAILED) ::munmap(buf_ring, buf_ring_len);
    if (memory != MAP_FAILED) ::munmap(memory, memory_len);
  }

  // Watches the ring in user space until the kernel holds completions or work for this
  // thread (true), or until `until` (false).
  bool SpinForWork(packet_uring::SpinClock::time_point until) {
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (ring.TaskWorkPending() || ring.CompletionsReady()) return true;
        packet_uring::CpuRelax();
      }
      if (packet_uring::SpinClock::now() >= until) return false;
    }
  }

  uint8_t* Buffer(unsigned id) { return static_cast<uint8_t*>(memory) + size_t(id) * stride; }

  // Gives buffer `id` back to the kernel; Publish makes the returned ones visible.
  void Recycle(unsigned id) {
    auto* bufs = static_cast<io_uring_buf*>(buf_ring);
    io_uring_buf& b = bufs[buf_tail & (buffers - 1)];
    b.addr = reinterpret_cast<uint64_t>(Buffer(id));
    b.len = uint32_t(buffer_size);
    b.bid = uint16_t(id);
    ++buf_tail;
  }
  void Publish() {
    auto* tail = &static_cast<io_uring_buf_ring*>(buf_ring)->tail;
    __atomic_store_n(tail, buf_tail, __ATOMIC_RELEASE);
  }

  // The submission ring is sized so that a burst never runs out of entries (see Open).
  bool ArmRead() {
    io_uring_sqe* sqe = ring.Sqe();
    if (!sqe) return false;
    sqe->opcode = common::uring::kOpReadMultishot;
    sqe->fd = in_fd;
    sqe->flags = IOSQE_BUFFER_SELECT;
    sqe->buf_group = packet_uring::kGroup;
    sqe->user_data = packet_uring::kRead;
    return true;
  }
  bool ArmStop() {
    io_uring_sqe* sqe = ring.Sqe();
    if (!sqe) return false;
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = stop_fd;
    sqe->poll32_events = POLLIN;
    sqe->user_data = packet_uring::kStop;
    return true;
  }
  bool Write(int fd, unsigned id, size_t len) {
    io_uring_sqe* sqe = ring.Sqe();
    if (!sqe) return false;
    sqe->opcode = IORING_OP_WRITE;
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<uint64_t>(Buffer(id));
    sqe->len = uint32_t(len);
    sqe->off = 0;
    sqe->user_data = packet_uring::kWrite | id;
    return true;
  }
};

PacketUring::PacketUring(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PacketUring::~PacketUring() = default;

Result<std::unique_ptr<PacketUring>> PacketUring::Open(int in_fd, int stop_fd, size_t buffer_size, unsigned buffers) {
  using namespace packet_uring;
  if (buffers == 0 || (buffers & (buffers - 1)) != 0 || buffers > 32768) return NewError("buffer count is not a power of two");
  auto m = std::make_unique<Impl>();
  m->in_fd = in_fd;
  m->stop_fd = stop_fd;
  m->buffer_size = buffer_size;
  m->buffers = buffers;
  // Each burst queues at most one write per buffer, the read and the stop poll; completions
  // have room for every buffer's read and write at once.
  auto ring = common::uring::Ring::Open(
      buffers * 2 + 4,
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_TASKRUN_FLAG | IORING_SETUP_CQSIZE |
          IORING_SETUP_SUBMIT_ALL,
      buffers * 4);
  if (!ring) return ring.error();
  m->ring = std::move(*ring);
  if (!(m->ring.Params().features & IORING_FEAT_SINGLE_MMAP)) return NewError("io_uring without a single mapping");

  m->buf_ring_len = size_t(buffers) * sizeof(io_uring_buf);
  m->buf_ring = ::mmap(nullptr, m->buf_ring_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m->buf_ring == MAP_FAILED) return Errno("mmap buffer ring", errno);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(m->buf_ring);
  reg.ring_entries = buffers;
  reg.bgid = kGroup;
  if (auto r = m->ring.Register(IORING_REGISTER_PBUF_RING, &reg, 1, "io_uring buffer ring"); !r) return r.error();
  m->registered = true;
  m->stride = (buffer_size + 4095) & ~size_t(4095);
  m->memory_len = m->stride * buffers;
  m->memory = ::mmap(nullptr, m->memory_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m->memory == MAP_FAILED) return Errno("mmap packet buffers", errno);
  for (unsigned i = 0; i < buffers; ++i) m->Recycle(i);
  m->Publish();
  return std::unique_ptr<PacketUring>(new PacketUring(std::move(m)));
}

Result<void> PacketUring::Run(const Handler& handler) {
  using namespace packet_uring;
  Impl& m = *impl_;
  if (!m.ArmStop() || !m.ArmRead()) return NewError("io_uring submission ring too small");
  bool reading = true;
  // While packets come closer together than kSpin (a sleep ended sooner than that), the thread
  // watches the ring between bursts instead of sleeping; sparse traffic never spins, and a
  // quiet kSpin ends the spinning.
  bool spin = false;
  SpinClock::time_point last_packet{}, slept{};
  for (;;) {
    bool sleep = !spin;
    if (spin) {
      // The burst's writes go out and the work already there comes in; then the watch.
      if (auto r = m.ring.SubmitAndWait(0); !r) return r.error();
      if (!m.ring.CompletionsReady()) {
        if (m.SpinForWork(last_packet + kSpin)) {
          if (auto r = m.ring.SubmitAndWait(0); !r) return r.error();
        } else {
          spin = false;
          sleep = true;
        }
      }
    }
    if (sleep) {
      slept = SpinClock::now();
      if (auto r = m.ring.SubmitAndWait(1); !r) return r.error();
    }
    unsigned packets = 0;
    bool rearm = false;
    // Set when a completion ends the run; the walk stops after it.
    std::optional<Result<void>> end;
    m.ring.ForEachCompletion([&](const io_uring_cqe& cqe) {
      const uint64_t kind = cqe.user_data & ~0xffffffffull;
      if (kind == kStop) {
        end = Ok();
        return false;
      }
      if (kind == kWrite) {
        m.Recycle(unsigned(cqe.user_data & 0xffff));
        return true;
      }
      // A read: a packet, or the end of this multishot read.
      if (!(cqe.flags & IORING_CQE_F_MORE)) {
        reading = false;
        rearm = true;
      }
      if (cqe.res < 0) {
        // Out of buffers: the writes give them back and the read is armed again.
        if (cqe.res == -ENOBUFS || cqe.res == -EINTR) return true;
        // A kernel that cannot read this descriptor in multishot mode refuses at once, or (for
        // a non-blocking descriptor on some kernels) ends the read with EAGAIN instead of
        // waiting for it.
        if (cqe.res == -EINVAL || cqe.res == -EBADFD || cqe.res == -EOPNOTSUPP || cqe.res == -EAGAIN)
          end = Result<void>(ErrPacketUringUnsupported);
        else
          end = Result<void>(Errno("read", -cqe.res));
        return false;
      }
      if (cqe.res == 0 && !(cqe.flags & IORING_CQE_F_MORE)) {
        // The descriptor's end: another read would end the same way at once.
        end = Result<void>(NewError("read: end of file", ErrorKind::kEOF));
        return false;
      }
      if (!(cqe.flags & IORING_CQE_F_BUFFER)) return true;
      const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
      ++packets;
      Answer a = cqe.res > 0 ? handler(std::span<uint8_t>(m.Buffer(id), size_t(cqe.res))) : Answer{};
      if (a.len == 0 || a.fd < 0 || !m.Write(a.fd, id, std::min(a.len, m.buffer_size))) m.Recycle(id);
      return true;
    });
    if (end) return *end;
    m.Publish();
    if (packets > 0) {
      last_packet = SpinClock::now();
      if (sleep) spin = last_packet - slept < kSpin;
    }
    if (rearm && !reading) {
      if (!m.ArmRead()) return NewError("io_uring submission ring too small");
      reading = true;
    }
  }
}

}  // namespace engine::listener::tun

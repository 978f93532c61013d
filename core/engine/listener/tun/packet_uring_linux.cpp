#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
// After the C headers, as the kernel's headers need.
#include <linux/io_uring.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/engine/listener/tun/packet_uring.h"

namespace engine::listener::tun {

const Error ErrPacketUringUnsupported = NewError("io_uring multishot read unsupported");

namespace packet_uring {

// The headers of older systems stop before the multishot read (kernel 6.7).
constexpr uint8_t kOpReadMultishot = 49;
// user_data of the ring's requests; a write carries its buffer id in the low bits.
constexpr uint64_t kRead = 1ull << 32;
constexpr uint64_t kStop = 2ull << 32;
constexpr uint64_t kWrite = 3ull << 32;
constexpr uint16_t kGroup = 0;

Error Errno(std::string_view op, int e) { return SysError(op, std::error_code(e, std::generic_category())); }

template <class T>
T* At(void* base, uint32_t off) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + off);
}
uint32_t LoadAcquire(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void StoreRelease(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

}  // namespace packet_uring

struct PacketUring::Impl {
  int in_fd = -1;
  int stop_fd = -1;
  int ring_fd = -1;
  size_t buffer_size = 0;
  unsigned buffers = 0;
  io_uring_params params{};
  void* rings = MAP_FAILED;
  size_t rings_len = 0;
  io_uring_sqe* sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
  size_t sqes_len = 0;
  // Submission ring.
  uint32_t* sq_head = nullptr;
  uint32_t* sq_tail = nullptr;
  uint32_t sq_mask = 0;
  uint32_t* sq_array = nullptr;
  uint32_t sq_local_tail = 0;
  unsigned to_submit = 0;
  // Completion ring.
  uint32_t* cq_head = nullptr;
  uint32_t* cq_tail = nullptr;
  uint32_t cq_mask = 0;
  io_uring_cqe* cqes = nullptr;
  // The packet buffers and the ring through which the kernel takes them.
  void* buf_ring = MAP_FAILED;
  size_t buf_ring_len = 0;
  uint16_t buf_tail = 0;
  // The buffers, each starting on a page of its own.
  void* memory = MAP_FAILED;
  size_t memory_len = 0;
  size_t stride = 0;
  bool registered = false;

  ~Impl() {
    if (registered) {
      io_uring_buf_reg reg{};
      reg.bgid = packet_uring::kGroup;
      (void)::syscall(__NR_io_uring_register, ring_fd, IORING_UNREGISTER_PBUF_RING, &reg, 1);
    }
    if (buf_ring != MAP_FAILED) ::munmap(buf_ring, buf_ring_len);
    if (memory != MAP_FAILED) ::munmap(memory, memory_len);
    if (sqes != MAP_FAILED) ::munmap(sqes, sqes_len);
    if (rings != MAP_FAILED) ::munmap(rings, rings_len);
    if (ring_fd >= 0) ::close(ring_fd);
  }

  uint8_t* Buffer(unsigned id) { return static_cast<uint8_t*>(memory) + size_t(id) * stride; }

  // Gives buffer `id` back to the kernel; Publish makes the returned ones visible.
  void Recycle(unsigned id) {
    auto* ring = static_cast<io_uring_buf*>(buf_ring);
    io_uring_buf& b = ring[buf_tail & (buffers - 1)];
    b.addr = reinterpret_cast<uint64_t>(Buffer(id));
    b.len = uint32_t(buffer_size);
    b.bid = uint16_t(id);
    ++buf_tail;
  }
  void Publish() {
    auto* tail = &static_cast<io_uring_buf_ring*>(buf_ring)->tail;
    __atomic_store_n(tail, buf_tail, __ATOMIC_RELEASE);
  }

  // A free submission entry; the ring is sized so that a burst never runs out (see Open).
  io_uring_sqe* Sqe() {
    uint32_t head = packet_uring::LoadAcquire(sq_head);
    if (sq_local_tail - head > sq_mask) return nullptr;
    uint32_t idx = sq_local_tail & sq_mask;
    io_uring_sqe* sqe = &sqes[idx];
    std::memset(sqe, 0, sizeof *sqe);
    sq_array[idx] = idx;
    ++sq_local_tail;
    ++to_submit;
    return sqe;
  }

  bool ArmRead() {
    io_uring_sqe* sqe = Sqe();
    if (!sqe) return false;
    sqe->opcode = packet_uring::kOpReadMultishot;
    sqe->fd = in_fd;
    sqe->flags = IOSQE_BUFFER_SELECT;
    sqe->buf_group = packet_uring::kGroup;
    sqe->user_data = packet_uring::kRead;
    return true;
  }
  bool ArmStop() {
    io_uring_sqe* sqe = Sqe();
    if (!sqe) return false;
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = stop_fd;
    sqe->poll32_events = POLLIN;
    sqe->user_data = packet_uring::kStop;
    return true;
  }
  bool Write(int fd, unsigned id, size_t len) {
    io_uring_sqe* sqe = Sqe();
    if (!sqe) return false;
    sqe->opcode = IORING_OP_WRITE;
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<uint64_t>(Buffer(id));
    sqe->len = uint32_t(len);
    sqe->off = 0;
    sqe->user_data = packet_uring::kWrite | id;
    return true;
  }

  // Submits what is queued and waits until at least one completion is there.
  Result<void> SubmitAndWait() {
    packet_uring::StoreRelease(sq_tail, sq_local_tail);
    for (;;) {
      long r = ::syscall(__NR_io_uring_enter, ring_fd, to_submit, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (r >= 0) {
        to_submit -= std::min<unsigned>(to_submit, unsigned(r));
        return Ok();
      }
      if (errno == EINTR) continue;
      if (errno == EBUSY || errno == EAGAIN) {
        // The completion ring is full: the caller reaps it and comes back.
        return Ok();
      }
      return packet_uring::Errno("io_uring_enter", errno);
    }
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
  m->params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
  m->params.cq_entries = buffers * 4;
  int fd = int(::syscall(__NR_io_uring_setup, buffers * 2 + 4, &m->params));
  if (fd < 0) return Errno("io_uring_setup", errno);
  m->ring_fd = fd;
  const io_uring_params& p = m->params;
  if (!(p.features & IORING_FEAT_SINGLE_MMAP)) return NewError("io_uring without a single mapping");
  m->rings_len = std::max<size_t>(p.sq_off.array + p.sq_entries * sizeof(uint32_t),
                                  p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe));
  m->rings = ::mmap(nullptr, m->rings_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
  if (m->rings == MAP_FAILED) return Errno("mmap io_uring", errno);
  m->sqes_len = p.sq_entries * sizeof(io_uring_sqe);
  m->sqes = static_cast<io_uring_sqe*>(
      ::mmap(nullptr, m->sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES));
  if (m->sqes == MAP_FAILED) return Errno("mmap io_uring entries", errno);
  m->sq_head = At<uint32_t>(m->rings, p.sq_off.head);
  m->sq_tail = At<uint32_t>(m->rings, p.sq_off.tail);
  m->sq_mask = *At<uint32_t>(m->rings, p.sq_off.ring_mask);
  m->sq_array = At<uint32_t>(m->rings, p.sq_off.array);
  m->sq_local_tail = *m->sq_tail;
  m->cq_head = At<uint32_t>(m->rings, p.cq_off.head);
  m->cq_tail = At<uint32_t>(m->rings, p.cq_off.tail);
  m->cq_mask = *At<uint32_t>(m->rings, p.cq_off.ring_mask);
  m->cqes = At<io_uring_cqe>(m->rings, p.cq_off.cqes);

  m->buf_ring_len = size_t(buffers) * sizeof(io_uring_buf);
  m->buf_ring = ::mmap(nullptr, m->buf_ring_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m->buf_ring == MAP_FAILED) return Errno("mmap buffer ring", errno);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(m->buf_ring);
  reg.ring_entries = buffers;
  reg.bgid = kGroup;
  if (::syscall(__NR_io_uring_register, fd, IORING_REGISTER_PBUF_RING, &reg, 1) != 0)
    return Errno("io_uring buffer ring", errno);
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
  for (;;) {
    if (auto r = m.SubmitAndWait(); !r) return r;
    bool rearm = false;
    uint32_t head = *m.cq_head;
    const uint32_t tail = LoadAcquire(m.cq_tail);
    for (; head != tail; ++head) {
      const io_uring_cqe cqe = m.cqes[head & m.cq_mask];
      const uint64_t kind = cqe.user_data & ~0xffffffffull;
      if (kind == kStop) {
        StoreRelease(m.cq_head, head + 1);
        return Ok();
      }
      if (kind == kWrite) {
        m.Recycle(unsigned(cqe.user_data & 0xffff));
        continue;
      }
      // A read: a packet, or the end of this multishot read.
      if (!(cqe.flags & IORING_CQE_F_MORE)) {
        reading = false;
        rearm = true;
      }
      if (cqe.res < 0) {
        // Out of buffers: the writes give them back and the read is armed again.
        if (cqe.res == -ENOBUFS || cqe.res == -EINTR) continue;
        StoreRelease(m.cq_head, head + 1);
        // A kernel that cannot read this descriptor in multishot mode refuses at once, or (for
        // a non-blocking descriptor on some kernels) ends the read with EAGAIN instead of
        // waiting for it.
        if (cqe.res == -EINVAL || cqe.res == -EBADFD || cqe.res == -EOPNOTSUPP || cqe.res == -EAGAIN)
          return ErrPacketUringUnsupported;
        return Errno("read", -cqe.res);
      }
      if (cqe.res == 0 && !(cqe.flags & IORING_CQE_F_MORE)) {
        // The descriptor's end: another read would end the same way at once.
        StoreRelease(m.cq_head, head + 1);
        return NewError("read: end of file", ErrorKind::kEOF);
      }
      if (!(cqe.flags & IORING_CQE_F_BUFFER)) continue;
      const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
      Answer a = cqe.res > 0 ? handler(std::span<uint8_t>(m.Buffer(id), size_t(cqe.res))) : Answer{};
      if (a.len == 0 || a.fd < 0 || !m.Write(a.fd, id, std::min(a.len, m.buffer_size))) m.Recycle(id);
    }
    StoreRelease(m.cq_head, head);
    m.Publish();
    if (rearm && !reading) {
      if (!m.ArmRead()) return NewError("io_uring submission ring too small");
      reading = true;
    }
  }
}

}  // namespace engine::listener::tun

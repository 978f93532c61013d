#pragma once
// Reads an adapter's packets and writes the answers back through io_uring: one multishot read
// fills buffers the ring owns, and the writes of a burst go to the kernel with the wait for the
// next packets, in one system call. Reading and writing with read(2)/write(2) and poll(2)
// costs two calls per packet and two more per wake-up, which on a virtual machine is a good
// part of the packet thread's time. While packets come closer than 50 µs apart the thread
// watches the ring between bursts instead of sleeping, so that their senders need not wake it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/engine/common/errors/errors.h"

namespace engine::listener::tun {

extern const Error ErrPacketUringUnsupported;

class PacketUring {
 public:
  // What to do with a packet: write the first `len` bytes of its buffer to `fd` (nothing when
  // len is 0). The buffer is the ring's until that write is done, so a packet may be rewritten
  // in place.
  struct Answer {
    int fd = -1;
    size_t len = 0;
  };
  using Handler = std::function<Answer(std::span<uint8_t> packet)>;

  // `in_fd` is read a packet at a time into `buffers` buffers of `buffer_size` bytes; a
  // readable `stop_fd` ends Run. Fails where the kernel has no io_uring or no buffer ring.
  static Result<std::unique_ptr<PacketUring>> Open(int in_fd, int stop_fd, size_t buffer_size, unsigned buffers);
  ~PacketUring();
  PacketUring(const PacketUring&) = delete;
  PacketUring& operator=(const PacketUring&) = delete;

  // Hands every packet read to `handler` until `stop_fd` is readable (Ok) or the read fails.
  // A kernel without multishot reads of the descriptor (before 6.7) fails with
  // ErrPacketUringUnsupported, so the caller can read another way.
  Result<void> Run(const Handler& handler);

 private:
  struct Impl;
  explicit PacketUring(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine::listener::tun

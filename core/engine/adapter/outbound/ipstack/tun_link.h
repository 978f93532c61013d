#pragma once
// A Linux TUN that carries a tunnel stack's packets to the kernel, for the namespace tests and
// the benchmark: the kernel's TCP/IP (and what it routes to) is the stack's far side.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/offload.h"

namespace engine::adapter::outbound::ipstack::tunlink {

// A TUN device `name` with the MTU, brought up with `setup` (shell commands run after it
// exists, e.g. its addresses); -1 and the reason in *why on failure. With `offload` every
// packet crosses it behind a virtio-net header and the kernel hands over TCP segments of up
// to 64 KiB as they left the far side's TCP (no cutting at the MTU on the way): the stack
// takes such a segment as it is.
inline int OpenTun(const std::string& name, uint32_t mtu, const std::string& setup, std::string* why,
                   bool offload = true) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string("/dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *why = std::string("TUNSETIFF: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (offload) {
    int header = int(listener::tun::kVirtioHeaderLen), little = 1;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &header) != 0 || ::ioctl(fd, TUNSETVNETLE, &little) != 0 ||
        ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
      *why = std::string("TUN offload: ") + std::strerror(errno);
      ::close(fd);
      return -1;
    }
  }
  const std::string cmd = "ip link set " + name + " mtu " + std::to_string(mtu) + " up && " + setup;
  if (std::system(cmd.c_str()) != 0) {
    *why = "setting up the TUN failed: " + cmd;
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bytes of the virtio-net header in front of each packet of the TUN: 0 without offload.
inline size_t TunHeader(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return 0;
  return (ifr.ifr_flags & IFF_VNET_HDR) ? listener::tun::kVirtioHeaderLen : 0;
}

// Packets from the TUN into the stack, until the stack closes: what one wake-up finds is
// handed over in batches, as a tunnel hands over what one receive call gave it, so the
// stack acknowledges a burst once. Behind the virtio-net header (its offset) a packet may be
// a TCP segment of up to 64 KiB; its checksum may be left partial, the kernel having
// checked what it carried.
inline awaitable<void> PumpIn(std::shared_ptr<Stack> s, int fd) {
  boost::asio::posix::stream_descriptor sd(Loop(), ::dup(fd));
  const size_t head = TunHeader(fd);
  std::vector<std::vector<uint8_t>> mem(s->BatchSize(), std::vector<uint8_t>(head + 65536));
  std::vector<std::span<uint8_t>> bufs(mem.size());
  for (;;) {
    auto [ec] = co_await sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    // A few batches a wake-up at most, so the stack's own sending gets its turn.
    for (int round = 0; round < 4; ++round) {
      size_t n = 0;
      while (n < mem.size()) {
        const ssize_t r = ::read(fd, mem[n].data(), mem[n].size());
        if (r <= 0) break;
        if (size_t(r) <= head) continue;
        bufs[n] = std::span<uint8_t>(mem[n].data(), size_t(r));
        ++n;
      }
      if (n == 0) break;
      if (!s->Write(std::span<const std::span<uint8_t>>(bufs.data(), n), head)) co_return;
      if (n < mem.size()) break;
    }
  }
}

// Packets the stack sends out to the TUN, read in batches at an offset as a tunnel would;
// the virtio-net header (all zero: the checksums are complete) goes into that room.
inline awaitable<void> PumpOut(std::shared_ptr<Stack> s, int fd) {
  constexpr size_t kOffset = 16;  // room a tunnel would seal its header into
  const size_t head = TunHeader(fd);
  static_assert(kOffset >= listener::tun::kVirtioHeaderLen);
  std::vector<std::vector<uint8_t>> mem(s->BatchSize(), std::vector<uint8_t>(70000));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& m : mem) bufs.emplace_back(m);
  std::vector<size_t> sizes(bufs.size());
  for (;;) {
    if (!co_await s->WaitOutput()) co_return;
    auto n = s->Read(bufs, sizes, kOffset);
    if (!n) co_return;
    for (size_t i = 0; i < *n; ++i) {
      uint8_t* p = bufs[i].data() + kOffset - head;
      std::memset(p, 0, head);
      (void)::write(fd, p, head + sizes[i]);
    }
  }
}

}  // namespace engine::adapter::outbound::ipstack::tunlink

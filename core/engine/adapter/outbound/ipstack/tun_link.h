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

namespace engine::adapter::outbound::ipstack::tunlink {

// A TUN device `name` with the MTU, brought up with `setup` (shell commands run after it
// exists, e.g. its addresses); -1 and the reason in *why on failure.
inline int OpenTun(const std::string& name, uint32_t mtu, const std::string& setup, std::string* why) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string("/dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *why = std::string("TUNSETIFF: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  const std::string cmd = "ip link set " + name + " mtu " + std::to_string(mtu) + " up && " + setup;
  if (std::system(cmd.c_str()) != 0) {
    *why = "setting up the TUN failed: " + cmd;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Packets from the TUN into the stack, until the stack closes.
inline awaitable<void> PumpIn(std::shared_ptr<Stack> s, int fd) {
  boost::asio::posix::stream_descriptor sd(Loop(), ::dup(fd));
  std::vector<uint8_t> b(70000);
  for (;;) {
    auto [ec] = co_await sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::read(fd, b.data(), b.size());
      if (n <= 0) break;
      std::span<uint8_t> one(b.data(), size_t(n));
      if (!s->Write(std::span<const std::span<uint8_t>>(&one, 1), 0)) co_return;
    }
  }
}

// Packets the stack sends out to the TUN, read in batches at an offset as a tunnel would.
inline awaitable<void> PumpOut(std::shared_ptr<Stack> s, int fd) {
  constexpr size_t kOffset = 16;  // room a tunnel would seal its header into
  std::vector<std::vector<uint8_t>> mem(s->BatchSize(), std::vector<uint8_t>(70000));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& m : mem) bufs.emplace_back(m);
  std::vector<size_t> sizes(bufs.size());
  for (;;) {
    if (!co_await s->WaitOutput()) co_return;
    auto n = s->Read(bufs, sizes, kOffset);
    if (!n) co_return;
    for (size_t i = 0; i < *n; ++i) (void)::write(fd, bufs[i].data() + kOffset, sizes[i]);
  }
}

}  // namespace engine::adapter::outbound::ipstack::tunlink

// Loopback bulk copy: a sender thread writes into connection A, a middle copies A to B, a
// receiver thread drains B. The middle is either the engine loop moving bytes through Conn
// (read, then write) or a thread doing blocking read()/write(); same payload, same buffers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/common/socket/tcp.h"

using namespace engine;
using namespace std::chrono_literals;

namespace {

constexpr size_t kTotal = size_t(2) << 30;  // bytes per run
constexpr size_t kBuf = 64 << 10;

int ListenFd(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int ConnectFd(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Two connected pairs: (send_fd -> mid_in) and (mid_out -> recv_fd).
struct Wiring {
  int send_fd, mid_in, mid_out, recv_fd;
};

Wiring Wire() {
  uint16_t p1, p2;
  int l1 = ListenFd(p1), l2 = ListenFd(p2);
  Wiring w;
  w.send_fd = ConnectFd(p1);
  w.mid_in = ::accept(l1, nullptr, nullptr);
  w.mid_out = ConnectFd(p2);
  w.recv_fd = ::accept(l2, nullptr, nullptr);
  ::close(l1);
  ::close(l2);
  return w;
}

void Sender(int fd) {
  std::vector<char> buf(kBuf, 'x');
  size_t left = kTotal;
  while (left > 0) {
    ssize_t n = ::write(fd, buf.data(), std::min(left, buf.size()));
    if (n <= 0) break;
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
}

void Receiver(int fd) {
  std::vector<char> buf(kBuf);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
}

double Run(bool through_conn) {
  Wiring w = Wire();
  auto start = SteadyClock::now();
  std::thread s(Sender, w.send_fd), r(Receiver, w.recv_fd);
  if (through_conn) {
    RunUntilComplete([&]() -> awaitable<void> {
      auto in = TCPConnFromFd(w.mid_in);
      auto out = TCPConnFromFd(w.mid_out);
      std::vector<uint8_t> buf(kBuf);
      for (;;) {
        auto n = co_await (*in)->Read(buf);
        if (!n) break;
        auto m = co_await (*out)->Write(std::span<const uint8_t>(buf.data(), *n));
        if (!m) break;
      }
      (*out)->CloseWrite();
      (*in)->Close();
      (*out)->Close();
    });
  } else {
    std::vector<char> buf(kBuf);
    for (;;) {
      ssize_t n = ::read(w.mid_in, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t m = ::write(w.mid_out, buf.data() + off, n - off);
        if (m <= 0) break;
        off += m;
      }
    }
    ::shutdown(w.mid_out, SHUT_WR);
    ::close(w.mid_in);
    ::close(w.mid_out);
  }
  s.join();
  r.join();
  ::close(w.send_fd);
  ::close(w.recv_fd);
  double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return kTotal / secs / (1 << 20);
}

}  // namespace

int main() {
  // Each round prints its rates and ratio, the median ratio comes last.
  zup::bench::RatioRounds rounds("conn_vs_socket_copy");
  zup::bench::Alternate([] { return Run(false); }, [] { return Run(true); }, [&](double sock, double conn) {
    rounds.Add(conn / sock, "socket copy %.0f MiB/s, conn copy %.0f MiB/s", sock, conn);
  });
  rounds.PrintMedian();
  return 0;
}

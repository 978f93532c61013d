// The tunnel stack against the kernel's TCP/IP: the test moves into a network namespace of
// its own, makes a Linux TUN there (10.0.0.1/24, fd00::1/64) and carries the stack's packets
// (10.0.0.2, fd00::2) to and from it. The far side is the kernel's sockets, served by a
// thread of blocking calls. Needs root; without it the test fails.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/engine/adapter/outbound/ipstack/netdialer.h"
#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::adapter::outbound::ipstack {
namespace {

constexpr uint16_t kPort = 8080;
uint8_t Pattern(uint64_t i) { return uint8_t((i * 7 + 3) & 0xff); }

bool ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}
bool WriteFull(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t r = ::write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// The kernel's side: one thread per accepted connection. The first byte names the exchange:
// 'D' + count: sends count pattern bytes and closes; 'U' + count: reads count bytes, answers
// the number that matched the pattern (8 bytes); 'H': reads to the end, answers "<n> bye";
// 'E': echoes one byte.
class KernelPeer {
 public:
  KernelPeer() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0, one = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 512) == 0;
    // UDP: every datagram back to its sender, from the port it came to; "from other" also
    // from a second port.
    udp_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    udp2_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(udp_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(udp2_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 u2 = a;
    u2.sin6_port = htons(kPort + 1);
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::bind(udp2_, reinterpret_cast<sockaddr*>(&u2), sizeof u2) != 0)
      udp_ = -1;
    udp_thread_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      for (;;) {
        sockaddr_in6 from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;  // shut down
        if (n > 3 && std::memcmp(b.data(), "len", 3) == 0) {
          std::string len = std::to_string(n);
          ::sendto(udp_, len.data(), len.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
          continue;
        }
        ::sendto(udp_, b.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        if (std::string_view(reinterpret_cast<char*>(b.data()), size_t(n)) == "from other")
          ::sendto(udp2_, b.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] { Serve(c); });
      }
    });
  }
  ~KernelPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::shutdown(udp_, SHUT_RDWR);
    udp_thread_.join();
    ::close(udp_);
    ::close(udp2_);
    ::close(fd_);
    // A connection our stack dropped without a word (it was closed) still waits: end it.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  bool ok() const { return ok_ && udp_ >= 0; }

 private:
  static void Serve(int c) {
    char cmd = 0;
    if (ReadFull(c, &cmd, 1)) {
      uint64_t n = 0;
      std::vector<uint8_t> buf(64 * 1024);
      if (cmd == 'D' && ReadFull(c, &n, 8)) {
        for (uint64_t done = 0; done < n;) {
          size_t k = size_t(std::min<uint64_t>(buf.size(), n - done));
          for (size_t i = 0; i < k; ++i) buf[i] = Pattern(done + i);
          if (!WriteFull(c, buf.data(), k)) break;
          done += k;
        }
      } else if (cmd == 'U' && ReadFull(c, &n, 8)) {
        uint64_t good = 0;
        for (uint64_t done = 0; done < n;) {
          ssize_t r = ::read(c, buf.data(), size_t(std::min<uint64_t>(buf.size(), n - done)));
          if (r <= 0) break;
          for (ssize_t i = 0; i < r; ++i) good += buf[size_t(i)] == Pattern(done + uint64_t(i));
          done += uint64_t(r);
        }
        WriteFull(c, &good, 8);
      } else if (cmd == 'H') {
        uint64_t total = 0;
        for (ssize_t r; (r = ::read(c, buf.data(), buf.size())) > 0;) total += uint64_t(r);
        std::string s = std::to_string(total) + " bye";
        WriteFull(c, s.data(), s.size());
      } else if (cmd == 'E') {
        WriteFull(c, &cmd, 1);
      }
    }
    ::shutdown(c, SHUT_WR);  // closed by the owner once every worker is done
  }

  int fd_ = -1;
  bool ok_ = false;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
  int udp_ = -1;
  int udp2_ = -1;
  std::thread udp_thread_;
};

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The namespace and its TUN, made once for the program.
int MakeTun(uint32_t mtu, std::string* why) {
  if (::geteuid() != 0) {
    *why = "the kernel-side test needs root (network namespace and TUN)";
    return -1;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return -1;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string("/dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "sd0", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *why = std::string("TUNSETIFF: ") + std::strerror(errno);
    return -1;
  }
  // Forwarding on, so a packet for a net without a route is answered with an ICMP error.
  const std::string setup = "ip link set lo up && ip link set sd0 mtu " + std::to_string(mtu) +
                            " up && ip addr add 10.0.0.1/24 dev sd0 && ip -6 addr add fd00::1/64 dev sd0 nodad && "
                            "echo 1 > /proc/sys/net/ipv4/conf/all/forwarding";
  if (!Sh(setup)) {
    *why = "setting up the namespace failed: " + setup;
    return -1;
  }
  return fd;
}

// Moves packets between the stack and the TUN until the stack closes.
awaitable<void> PumpIn(std::shared_ptr<Stack> s, int fd) {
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
awaitable<void> PumpOut(std::shared_ptr<Stack> s, int fd) {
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

awaitable<Result<void>> WriteAll(Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto n = co_await c.Write(b);
    if (!n) co_return n.error();
    b = b.subspan(*n);
  }
  co_return Ok();
}
awaitable<Result<std::string>> ReadToEnd(Conn& c, uint64_t* count = nullptr, uint64_t* good = nullptr) {
  std::string out;
  std::vector<uint8_t> b(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await c.Read(b);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      co_return n.error();
    }
    if (good)
      for (size_t i = 0; i < *n; ++i) *good += b[i] == Pattern(total + i);
    else out.append(reinterpret_cast<char*>(b.data()), *n);
    total += *n;
  }
  if (count) *count = total;
  co_return out;
}

std::vector<uint8_t> Command(char c, uint64_t n) {
  std::vector<uint8_t> b(9);
  b[0] = uint8_t(c);
  std::memcpy(b.data() + 1, &n, 8);
  return b;
}

TEST(StackNetns, AgainstTheKernel) {
  std::string why;
  const uint32_t mtu = 1500;
  int tun = MakeTun(mtu, &why);
  ASSERT_GE(tun, 0) << why;
  KernelPeer peer;
  ASSERT_TRUE(peer.ok());
  auto stack = NewIPStack("auto", "", {*Prefix::Parse("10.0.0.2/24"), *Prefix::Parse("fd00::2/64")}, mtu);
  ASSERT_TRUE(stack) << stack.error().Message();
  auto s = *stack;
  EXPECT_EQ(*s->MTU(), mtu);
  EXPECT_EQ(*s->Name(), "mips");
  bool finished = RunFor(std::chrono::seconds(240), [&]() -> awaitable<void> {
    EXPECT_TRUE(s->Start());
    Spawn(PumpIn(s, tun));
    Spawn(PumpOut(s, tun));
    Context ctx;
    constexpr uint64_t kBytes = 8 << 20;
    for (const char* host : {"10.0.0.1", "fd00::1"}) {
      SCOPED_TRACE(host);
      const AddrPort far(IP::MustParse(host), kPort);
      // Download.
      auto c = co_await s->DialTCP(ctx, "tcp", AddrPort(), far);
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      EXPECT_EQ((*c)->LocalAddr().IPValue(), IP::MustParse(far.Addr().Is6() ? "fd00::2" : "10.0.0.2"));
      auto cmd = Command('D', kBytes);
      EXPECT_TRUE(co_await WriteAll(**c, cmd));
      uint64_t got = 0, good = 0;
      auto r = co_await ReadToEnd(**c, &got, &good);
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      EXPECT_EQ(got, kBytes);
      EXPECT_EQ(good, kBytes);
      (void)(*c)->Close();
      // Upload.
      auto u = co_await s->DialTCP(ctx, "tcp", AddrPort(), far);
      EXPECT_TRUE(u);
      if (!u) co_return;
      cmd = Command('U', kBytes);
      EXPECT_TRUE(co_await WriteAll(**u, cmd));
      std::vector<uint8_t> body(kBytes);
      for (uint64_t i = 0; i < kBytes; ++i) body[i] = Pattern(i);
      EXPECT_TRUE(co_await WriteAll(**u, body));
      uint64_t matched = 0;
      auto ur = co_await ReadToEnd(**u);
      EXPECT_TRUE(ur);
      if (ur && ur->size() == 8) std::memcpy(&matched, ur->data(), 8);
      EXPECT_EQ(matched, kBytes);
      (void)(*u)->Close();
      // Half-close: the peer reads to our FIN and still answers.
      auto h = co_await s->DialTCP(ctx, "tcp", AddrPort(), far);
      EXPECT_TRUE(h);
      if (!h) co_return;
      std::vector<uint8_t> hb(100001, 'x');
      hb[0] = 'H';
      EXPECT_TRUE(co_await WriteAll(**h, hb));
      EXPECT_TRUE((*h)->CloseWrite());
      auto hr = co_await ReadToEnd(**h);
      EXPECT_TRUE(hr);
      if (hr) {
        EXPECT_EQ(*hr, "100000 bye");
      }
      (void)(*h)->Close();
    }
    // Errors from the kernel: a reset for a closed port, ICMP for a net without a route.
    struct Bad {
      const char* network;
      const char* to;
      const char* error;
    } bad[] = {
        {"tcp", "10.0.0.1:1", "connect: connection refused"},
        {"tcp6", "[fd00::1]:1", "connect: connection refused"},
        {"tcp", "10.9.9.9:80", "connect: network is unreachable"},
        {"tcp4", "[fd00::1]:80", "dial tcp4 fd00::1: address of the wrong family"},
    };
    for (const auto& b : bad) {
      SCOPED_TRACE(b.to);
      auto r = co_await s->DialTCP(ctx, b.network, AddrPort(), *AddrPort::Parse(b.to));
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Message(), b.error);
      }
    }
    // 200 dials at once, each echoing a byte.
    auto left = std::make_shared<int>(200);
    auto failures = std::make_shared<int>(0);
    common::net::deadline::Event all_done;
    for (int i = 0; i < 200; ++i) {
      Spawn([](std::shared_ptr<Stack> s, std::shared_ptr<int> left, std::shared_ptr<int> failures,
               common::net::deadline::Event* all_done, int i) -> awaitable<void> {
        const AddrPort far(IP::MustParse(i % 2 ? "fd00::1" : "10.0.0.1"), kPort);
        auto c = co_await s->DialTCP(Context(), "tcp", AddrPort(), far);
        bool ok = false;
        if (c) {
          uint8_t e = 'E';
          auto w = co_await (*c)->Write(std::span<const uint8_t>(&e, 1));
          uint8_t back = 0;
          auto r = co_await (*c)->Read(std::span<uint8_t>(&back, 1));
          ok = w && r && *r == 1 && back == 'E';
          (void)(*c)->Close();
        }
        if (!ok) ++*failures;
        if (--*left == 0) all_done->Fire();
      }(s, left, failures, &all_done, i));
    }
    co_await common::net::deadline::WaitAny(&all_done);
    EXPECT_EQ(*failures, 0);
    // UDP: a connected socket through the net dialer, and an unconnected one that hears
    // both of the peer's ports.
    ipStackNetDialer dialer(s);
    for (const char* to : {"10.0.0.1:8080", "[fd00::1]:8080"}) {
      SCOPED_TRACE(to);
      auto u = co_await dialer.DialContext(ctx, "udp", to);
      EXPECT_TRUE(u);
      if (!u) co_return;
      // The second is larger than the MTU: the stack fragments it, the kernel reassembles
      // it and answers its length.
      std::string big = "len" + std::string(3997, 'u');
      struct Exchange {
        std::string_view send, want;
      } ex[] = {{"hello", "hello"}, {big, "4000"}};
      for (const auto& e : ex) {
        auto w = co_await (*u)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(e.send.data()), e.send.size()));
        EXPECT_TRUE(w);
        std::vector<uint8_t> b(8000);
        auto r = co_await (*u)->Read(b);
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_EQ(std::string(b.begin(), b.begin() + long(*r)), e.want);
        }
      }
      (void)(*u)->Close();
      auto t = co_await dialer.DialContext(ctx, "tcp", to);
      EXPECT_TRUE(t) << "tcp through the net dialer";
      if (t) (void)(*t)->Close();
    }
    {
      auto l = co_await s->ListenUDP(ctx, "udp", AddrPort());
      EXPECT_TRUE(l);
      if (!l) co_return;
      std::string m = "from other";
      const NetAddr far("udp", *AddrPort::Parse("10.0.0.1:8080"));
      EXPECT_TRUE(co_await (*l)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size()), far));
      std::set<uint16_t> ports;
      for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> b(64);
        auto d = co_await (*l)->ReadFrom(b);
        EXPECT_TRUE(d);
        if (!d) break;
        EXPECT_EQ(std::string(b.begin(), b.begin() + long(d->n)), m);
        EXPECT_EQ(d->addr.IPValue(), IP::MustParse("10.0.0.1"));
        ports.insert(d->addr.Port());
      }
      EXPECT_EQ(ports, (std::set<uint16_t>{kPort, kPort + 1}));
      (void)(*l)->Close();
    }
    // Closing the stack fails its sockets and dials.
    auto last = co_await s->DialTCP(ctx, "tcp", AddrPort(), AddrPort(IP::MustParse("10.0.0.1"), kPort));
    EXPECT_TRUE(last);
    EXPECT_TRUE(s->Close());
    if (last) {
      std::vector<uint8_t> b(16);
      auto r = co_await (*last)->Read(b);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_TRUE(IsClosed(r.error())) << r.error().Message();
      }
    }
    auto after = co_await s->DialTCP(ctx, "tcp", AddrPort(), AddrPort(IP::MustParse("10.0.0.1"), kPort));
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_TRUE(IsClosed(after.error())) << after.error().Message();
    }
  });
  EXPECT_TRUE(finished) << "the exchanges did not finish in 240 s";
  (void)s->Close();
  ::close(tun);
}

}  // namespace
}  // namespace engine::adapter::outbound::ipstack

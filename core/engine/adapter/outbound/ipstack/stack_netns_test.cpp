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
#include <csignal>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "core/engine/adapter/outbound/ipstack/netdialer.h"
#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/adapter/outbound/ipstack/capture.h"
#include "core/engine/adapter/outbound/ipstack/tun_link.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::adapter::outbound::ipstack {
namespace {
using netns_testing::Capture;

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
  // Forwarding on, so a packet for a net without a route is answered with an ICMP error.
  return tunlink::OpenTun("sd0", mtu,
                          "ip link set lo up && ip addr add 10.0.0.1/24 dev sd0 && ip -6 addr add fd00::1/64 dev sd0 "
                          "nodad && echo 1 > /proc/sys/net/ipv4/conf/all/forwarding",
                          why);
}

using tunlink::PumpIn;
using tunlink::PumpOut;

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

// The SYN's MSS follows the MTU on both families, and full-sized segments pass both ways.
TEST(StackNetns, MssFromTheMtuInTheCapture) {
  std::signal(SIGPIPE, SIG_IGN);  // the kernel side writes to connections that may be gone
  for (uint32_t mtu : {1280u, 9000u}) {
    SCOPED_TRACE(::testing::Message() << "MTU " << mtu);
    std::string why;
    int tun = MakeTun(mtu, &why);
    ASSERT_GE(tun, 0) << why;
    KernelPeer peer;
    ASSERT_TRUE(peer.ok());
    // SYNs and SYN-ACKs of both families.
    Capture cap("sd0", "tcp.flags.syn == 1",
                "-e ip.src -e ipv6.src -e tcp.options.mss_val");
    ASSERT_TRUE(cap.ready()) << "tshark did not start";
    auto stack = NewIPStack("mips", "", {*Prefix::Parse("10.0.0.2/24"), *Prefix::Parse("fd00::2/64")}, mtu);
    ASSERT_TRUE(stack);
    auto s = *stack;
    bool finished = RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
      EXPECT_TRUE(s->Start());
      Spawn(PumpIn(s, tun));
      Spawn(PumpOut(s, tun));
      for (const char* host : {"10.0.0.1", "fd00::1"}) {
        SCOPED_TRACE(host);
        constexpr uint64_t kBytes = 1 << 20;
        auto c = co_await s->DialTCP(Context(), "tcp", AddrPort(), AddrPort(IP::MustParse(host), kPort));
        EXPECT_TRUE(c);
        if (!c) co_return;
        auto cmd = Command('D', kBytes);
        EXPECT_TRUE(co_await WriteAll(**c, cmd));
        uint64_t got = 0, good = 0;
        EXPECT_TRUE(co_await ReadToEnd(**c, &got, &good));
        EXPECT_EQ(good, kBytes);
        (void)(*c)->Close();
      }
    });
    EXPECT_TRUE(finished);
    (void)s->Close();
    auto lines = cap.Lines();
    std::string seen;
    for (const auto& l : lines) {
      for (const auto& c : l) seen += c + "|";
      seen += "\n";
    }
    SCOPED_TRACE(seen);
    // Ours (from 10.0.0.2 / fd00::2) and the kernel's SYN-ACKs, by family. On a loaded
    // machine a SYN may be sent again (and answered again); every copy carries the MSS.
    std::set<bool> ours, theirs;  // the families seen, true for IPv6
    for (const auto& l : lines) {
      if (l.size() < 3) continue;
      const bool from_us = l[0] == "10.0.0.2" || l[1] == "fd00::2";
      const bool v6 = l[0].empty();
      const std::string want = std::to_string(mtu - (v6 ? 60 : 40));
      if (from_us) {
        ours.insert(v6);
        EXPECT_EQ(l[2], want) << "our SYN's MSS";
      } else {
        theirs.insert(v6);
        EXPECT_EQ(l[2], want) << "the kernel's SYN-ACK";
      }
    }
    EXPECT_EQ(ours.size(), 2u) << "a SYN of each family";
    EXPECT_EQ(theirs.size(), 2u) << "a SYN-ACK of each family";
    ::close(tun);
  }
}

// Keep-alive against the kernel with the times scaled down tenfold (1.5 s idle, 1.5 s apart,
// 9 probes): the kernel answers the first probe; once its answers are dropped the
// connection fails after the ninth unanswered one.
TEST(StackNetns, KeepaliveProbesAndAVanishedPeer) {
  std::signal(SIGPIPE, SIG_IGN);  // the kernel side answers a connection the stack reset
  std::string why;
  int tun = MakeTun(1500, &why);
  ASSERT_GE(tun, 0) << why;
  KernelPeer peer;
  ASSERT_TRUE(peer.ok());
  auto config = ConfigFor("mips", "", {*Prefix::Parse("10.0.0.2/24")}, 1500);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->keepalive_idle, std::chrono::seconds(15));
  config->keepalive_idle = std::chrono::milliseconds(1500);
  config->keepalive_interval = std::chrono::milliseconds(1500);
  auto stack = Stack::New(*config);
  ASSERT_TRUE(stack);
  auto s = *stack;
  Capture cap("sd0", "tcp && ip.src == 10.0.0.2", "-e frame.time_epoch -e tcp.seq -e tcp.len");
  ASSERT_TRUE(cap.ready()) << "tshark did not start";
  double dropped_at = 0, failed_at = 0;
  std::string failure;
  auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  bool finished = RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
    EXPECT_TRUE(s->Start());
    Spawn(PumpIn(s, tun));
    Spawn(PumpOut(s, tun));
    auto c = co_await s->DialTCP(Context(), "tcp", AddrPort(), AddrPort(IP::MustParse("10.0.0.1"), kPort));
    EXPECT_TRUE(c);
    if (!c) co_return;
    // 'H': the kernel reads until our end, so the connection stays open and idle.
    uint8_t h = 'H';
    EXPECT_TRUE(co_await (*c)->Write(std::span<const uint8_t>(&h, 1)));
    // Two probes answered (3 s idle), then the kernel's answers are dropped.
    boost::asio::steady_timer t(Loop());
    t.expires_after(std::chrono::milliseconds(3800));
    (void)co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_EQ(std::system("iptables -A OUTPUT -o sd0 -p tcp -j DROP"), 0);
    dropped_at = wall();
    std::vector<uint8_t> b(16);
    auto r = co_await (*c)->Read(b);
    failed_at = wall();
    EXPECT_FALSE(r);
    if (!r) failure = r.error().Message();
  });
  EXPECT_TRUE(finished);
  (void)s->Close();
  (void)std::system("iptables -D OUTPUT -o sd0 -p tcp -j DROP");
  EXPECT_EQ(failure, "read: connection timed out");
  // The last answer came at about 3 s; the ninth unanswered probe goes 13.5 s after it and
  // the connection ends one interval later.
  const double after_drop = failed_at - dropped_at;
  EXPECT_GT(after_drop, 14.0 - 0.8 - 0.3);
  EXPECT_LT(after_drop, 15.0 - 0.8 + 1.0);
  auto lines = cap.Lines();
  // A probe is an empty segment one byte before what we had sent (relative sequence numbers).
  std::vector<double> probes;
  double last_data = 0;
  long next = 1;  // after the SYN
  for (const auto& l : lines) {
    if (l.size() < 3) continue;
    const double at = std::atof(l[0].c_str());
    const long seq = std::atol(l[1].c_str()), len = std::atol(l[2].c_str());
    if (len == 0 && seq > 0 && seq == next - 1) {
      probes.push_back(at);
    } else if (len > 0) {
      last_data = at;
      next = std::max(next, seq + len);
    }
  }
  ASSERT_GE(probes.size(), 11u) << "two answered probes, then nine unanswered";
  EXPECT_NEAR(probes[0] - last_data, 1.5, 0.15) << "the first probe after 1.5 s idle (15 s unscaled)";
  for (size_t i = 1; i < probes.size(); ++i) EXPECT_NEAR(probes[i] - probes[i - 1], 1.5, 0.15) << "probe " << i;
  ::close(tun);
}

}  // namespace
}  // namespace engine::adapter::outbound::ipstack

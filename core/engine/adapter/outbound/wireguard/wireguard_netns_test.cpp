// The WireGuard outbound against wireguard-go: the test moves into a network namespace of its
// own, runs wireguard-go there on a TUN (10.7.0.1/24, fd07::1/64, configured with wg) with
// the kernel's TCP echo and UDP echo behind it, and dials through our outbound over the
// loopback. A UDP relay of the test stands between the two where the wire needs watching:
// reserved bytes, and AmneziaWG (which it turns back into WireGuard for wireguard-go).
// Needs root, wireguard-go and wg; without them the test fails.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/engine/adapter/outbound/ipstack/capture.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/wireguard.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/dns/tunneldialer/tunneldialer.h"
#include "core/engine/transport/wireguard/noise.h"

namespace engine::adapter::outbound {
namespace {

namespace wgn = transport::wireguard;
using namespace std::chrono_literals;

std::string Base64(std::span<const uint8_t> b) { return common::encoding::base64::StdEncoding.EncodeToString(b); }

// Blocks the calling thread until the shell is done. True needs exit status 0, so in a chain such
// as `a && b` one failing command makes the whole call false.
bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Collects standard output only and drops the exit status, so a failed command gives whatever it
// printed, possibly nothing. Newlines and spaces at the end are cut because callers compare the
// result with Base64 text directly.
std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char b[256];
  while (size_t n = std::fread(b, 1, sizeof b, f)) out.append(b, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The namespace, entered once for the program.
bool EnterNamespace(std::string* why) {
  // unshare moves only the calling thread; threads and processes started from it afterwards
  // inherit the namespace. So this has to run before the echo, the relays and the servers start. A
  // failure is kept too: later tests get the same reason without a second attempt. A new namespace
  // starts with its loopback down, hence the `ip link` step.
  static int state = 0;  // 0 not yet, 1 in, -1 failed
  static std::string reason;
  if (state == 0) {
    if (::geteuid() != 0) {
      reason = "the wireguard-go test needs root (network namespace and TUN)";
      state = -1;
    } else if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      state = -1;
    } else if (!Sh("ip link set lo up")) {
      reason = "ip link set lo up failed";
      state = -1;
    } else {
      state = 1;
    }
  }
  *why = reason;
  return state == 1;
}

// One wireguard-go server: its TUN `name` with the addresses, listening on `port`, one peer.
class WgServer {
 public:
  // `addrs` is a shell command that sets the addresses, not a list of them. A constructor cannot
  // return an error, so each failing step leaves its reason in why_ and returns with ok_ still
  // false; callers must check ok() before they use the server.
  WgServer(std::string name, uint16_t port, const std::string& addrs, const wgn::Key& peer_pub,
           const std::string& peer_allowed, const wgn::Key* psk)
      : name_(std::move(name)), port_(port) {
    priv_ = wgn::NewPrivateKey();
    dir_ = "/tmp/zup_wg_" + std::to_string(::getpid()) + "_" + name_;
    Sh("mkdir -p " + dir_);
    WriteFile(dir_ + "/priv", Base64(priv_));
    if (psk) WriteFile(dir_ + "/psk", Base64(*psk));
    // The control socket's folder is shared by every network namespace: a socket of this name
    // left by a server that was killed would be taken for ours, and wg would then fall back to
    // the kernel's interface and fail.
    const std::string sock = "/var/run/wireguard/" + name_ + ".sock";
    ::unlink(sock.c_str());
    // The server runs in the foreground (-f), so pid_ is the server process itself and can be
    // signalled and reaped by the destructor.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
      // The child's output goes to a file because the parent quotes it in why_ when the server
      // exits early.
      const std::string log = dir_ + "/log";
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execlp("wireguard-go", "wireguard-go", "-f", name_.c_str(), nullptr);
      ::_exit(127);
    }
    // Waits for the control socket, which wg needs, for at most 400 polls of 50 ms, 20 seconds.
    // When the time runs out the loop just ends, and the commands below show whether the server is
    // usable.
    for (int i = 0; i < 400; ++i) {
      struct stat st{};
      if (::stat(sock.c_str(), &st) == 0) break;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        why_ = "wireguard-go exited: " + Out("cat " + dir_ + "/log");
        // waitpid has already reaped the child here, so its number may be given to another
        // process; -1 keeps the destructor from signalling it.
        pid_ = -1;
        return;
      }
      ::usleep(50000);
    }
    // wg takes the private and pre-shared keys as file paths, so the files must be written before
    // this. No endpoint is set for the peer: the server learns the client's address, or the
    // relay's, from the handshake that arrives.
    std::string cmd = "wg set " + name_ + " listen-port " + std::to_string(port_) + " private-key " + dir_ +
                      "/priv peer " + Base64(peer_pub) + " allowed-ips " + peer_allowed;
    if (psk) cmd += " preshared-key " + dir_ + "/psk";
    if (!Sh(cmd)) {
      why_ = "wg set failed: " + cmd;
      return;
    }
    if (!Sh("ip link set " + name_ + " up && " + addrs)) {
      why_ = "addresses: " + addrs;
      return;
    }
    // Our key as wg derives it must be the one our X25519 gives.
    public_key_ = Out("wg pubkey < " + dir_ + "/priv");
    // The only place where ok_ can become true, so each early return above counts as a failure.
    ok_ = public_key_ == Base64(wgn::PublicKey(priv_));
    if (!ok_) why_ = "wg pubkey disagrees with ours: " + public_key_;
  }
  ~WgServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // Gives the server up to 100 polls of 50 ms, five seconds, to end after SIGTERM. The waitpid
      // that sees it end also reaps it.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i) ::usleep(50000);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, WNOHANG);
    }
    // Runs after a failed construction as well, so the key files and the log do not outlive the
    // object.
    Sh("rm -rf " + dir_);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& PublicKeyB64() const { return public_key_; }
  uint16_t port() const { return port_; }
  std::string Show(const std::string& what) const { return Out("wg show " + name_ + " " + what); }

 private:
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text << "\n";
  }
  std::string name_, dir_, why_, public_key_;
  uint16_t port_;
  wgn::Key priv_{};
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The kernel's side of the tunnel: a TCP echo (7000) and a UDP echo (7001) on every address.
class Echo {
 public:
  // Two fixed threads, one accepting and one for UDP, plus one thread for each TCP connection. The
  // sockets are bound to the wildcard address, so an Echo can be made before the tunnel addresses
  // exist.
  Echo() {
    tcp_ = Socket(SOCK_STREAM, 7000);
    udp_ = Socket(SOCK_DGRAM, 7001);
    ::listen(tcp_, 64);
    threads_.emplace_back([this] {
      for (;;) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listening socket makes accept4 fail, which is how this
        // thread ends.
        if (c < 0) return;
        std::lock_guard l(mu_);
        // The descriptor is kept for the destructor, which closes it only after the threads are
        // joined. A connection's thread never closes it itself; otherwise the number could be
        // reused and the destructor would shut down a stranger.
        conns_.push_back(c);
        threads_.emplace_back([c] {
          char b[65536];
          for (;;) {
            ssize_t n = ::read(c, b, sizeof b);
            if (n <= 0) break;
            // write may take fewer bytes than asked, so the rest is offered again until the whole
            // read has been echoed.
            for (ssize_t off = 0; off < n;) {
              ssize_t w = ::write(c, b + off, size_t(n - off));
              if (w <= 0) return;
              off += w;
            }
          }
          ::shutdown(c, SHUT_WR);
        });
      }
    });
    threads_.emplace_back([this] {
      char b[65536];
      for (;;) {
        // A sockaddr_in6 holds either family: an IPv4 sender shows up as a mapped IPv6 address,
        // and the reply to that address goes back over IPv4.
        sockaddr_in6 from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        ::sendto(udp_, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    ::shutdown(tcp_, SHUT_RDWR);
    ::shutdown(udp_, SHUT_RDWR);
    {
      // Shutting the connections down wakes threads blocked in read, which would otherwise hold up
      // the joins below.
      std::lock_guard l(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // An index and not an iterator: until the accept thread, the first entry, is joined, it may
    // still append and so move the vector's storage. The join happens outside the lock, since that
    // thread may need the lock to finish.
    for (size_t i = 0; i < threads_.size(); ++i) {
      std::thread t;
      {
        std::lock_guard l(mu_);
        t = std::move(threads_[i]);
      }
      if (t.joinable()) t.join();
    }
    for (int c : conns_) ::close(c);
    ::close(tcp_);
    ::close(udp_);
  }

 private:
  static int Socket(int type, uint16_t port) {
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    // With IPV6_V6ONLY off one socket serves IPv4 and IPv6 alike. SO_REUSEADDR lets the next test
    // bind the same port while connections of the last one are still in TIME_WAIT.
    int zero = 0, one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  int tcp_ = -1, udp_ = -1;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// A UDP relay on 127.0.0.1:`port` to 127.0.0.1:`to`: `up` rewrites (or drops, false) what the
// client sends, `down` what comes back.
class Relay {
 public:
  using Fn = std::function<bool(std::vector<uint8_t>&)>;
  // outer_ has the port the outbound dials; inner_ gets a free port from the kernel and is
  // connected, so it receives only from `to`, and the server sees inner_ as the client's endpoint.
  // The thread starts last, when both sockets are set up.
  Relay(uint16_t port, uint16_t to, Fn up, Fn down) : up_(std::move(up)), down_(std::move(down)) {
    outer_ = Bound(port);
    inner_ = Bound(0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons(to);
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(inner_, reinterpret_cast<sockaddr*>(&t), sizeof t);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    // Run looks at the flag at least every 100 ms, the poll's timeout, so the join is short. The
    // sockets are closed only after it, when nothing polls them any more.
    stop_ = true;
    thread_.join();
    ::close(outer_);
    ::close(inner_);
  }

 private:
  static int Bound(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void Run() {
    std::vector<uint8_t> b(65536);
    sockaddr_in client{};
    socklen_t cl = 0;
    while (!stop_) {
      pollfd p[2] = {{outer_, POLLIN, 0}, {inner_, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(outer_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          // The latest sender is the one that gets the replies, so a relay serves one client at a
          // time.
          client = from;
          cl = fl;
          // The callback gets a copy of its own because it may change the length: the AmneziaWG
          // relay cuts a prefix off in one direction and inserts one in the other.
          std::vector<uint8_t> d(b.begin(), b.begin() + n);
          if (up_(d)) ::send(inner_, d.data(), d.size(), 0);
        }
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::recv(inner_, b.data(), b.size(), 0);
        // cl stays 0 until the client has sent something; before that there is no address to send
        // a reply to.
        if (n > 0 && cl) {
          std::vector<uint8_t> d(b.begin(), b.begin() + n);
          if (down_(d)) ::sendto(outer_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), cl);
        }
      }
    }
  }
  // Both run on the relay's thread, so they never overlap each other. Counters they share with the
  // test's thread still have to be atomic.
  Fn up_, down_;
  int outer_ = -1, inner_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Goes through the YAML text and the option decoder, so the tests cover the configuration keys as
// well as the outbound. An error of any step is returned for the caller's ASSERT to print.
Result<std::shared_ptr<WireGuard>> Outbound(const std::string& yaml) {
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<WireGuardOption>(*v);
  if (!o) return o.error();
  return NewWireGuard(*o);
}

// Sets an address and no host name, so nothing has to be resolved; the DNS test adds Host itself.
// `ip` must be a valid literal.
MetadataPtr To(const char* ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->DstIP = IP::MustParse(ip);
  m->DstPort = port;
  return m;
}

// Position 0 gives 5, 1 gives 18, and 20 gives 265 & 255 = 9. As 13 is odd, 256 positions in a row
// give 256 different values, so data shifted by anything but a multiple of 256 mismatches at each
// byte.
uint8_t Pattern(size_t i) { return uint8_t((i * 13 + 5) & 0xff); }

// `size` bytes written and read back through the echo; the bytes that came back right.
awaitable<size_t> EchoTo(std::shared_ptr<WireGuard> w, MetadataPtr m, size_t size) {
  auto c = co_await w->DialContext(Context(), m);
  EXPECT_TRUE(c) << m->RemoteAddress() << ": " << (c ? "" : c.error().Message());
  if (!c) co_return 0;
  auto conn = *c;
  // Runs beside the reader: if all was written first, the echo would block once the buffers on the
  // way back were full, and a large transfer would stall. The lambda captures nothing and takes
  // its arguments by value, so they live in the coroutine's frame and not in the lambda object.
  auto writer = [](ConnPtr conn, size_t size) -> awaitable<void> {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = Pattern(i);
    for (size_t off = 0; off < size;) {
      auto n = co_await conn->Write(std::span<const uint8_t>(b.data() + off, std::min<size_t>(16384, size - off)));
      if (!n) co_return;
      off += *n;
    }
    (void)conn->CloseWrite();
  };
  Spawn(writer(conn, size));
  std::vector<uint8_t> b(65536);
  size_t got = 0, good = 0;
  (void)conn->SetReadDeadline(SteadyClock::now() + 60s);
  // The deadline set above covers the whole transfer, not each read. After an error or a timeout
  // the bytes counted so far are returned, which the caller sees as fewer than `size`.
  while (got < size) {
    auto n = co_await conn->Read(b);
    if (!n) break;
    // Compares by position in the stream, `got + i`, not in the buffer, since reads may be cut
    // anywhere. Lost and altered bytes both lower the count.
    for (size_t i = 0; i < *n; ++i) good += b[i] == Pattern(got + i);
    got += *n;
  }
  (void)conn->Close();
  co_return good;
}

awaitable<size_t> EchoThrough(std::shared_ptr<WireGuard> w, const char* ip, size_t size) {
  co_return co_await EchoTo(w, To(ip, 7000), size);
}

// One datagram through the UDP echo; the text that came back.
awaitable<std::string> UdpThrough(std::shared_ptr<WireGuard> w, const char* ip, std::string text) {
  auto m = To(ip, 7001);
  auto pc = co_await w->ListenPacketContext(Context(), m);
  EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
  if (!pc) co_return "";
  std::vector<uint8_t> b(2000);
  std::string got;
  // A datagram may be lost, so it is sent again up to ten times with a wait of two seconds each. A
  // late answer to an earlier try has the same text and serves as well. `text` must not be empty,
  // or an answer would look like none.
  for (int i = 0; i < 10 && got.empty(); ++i) {
    (void)co_await (*pc)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                  NetAddr("udp", AddrPort(IP::MustParse(ip), 7001)));
    (void)(*pc)->SetReadDeadline(SteadyClock::now() + 2s);
    auto d = co_await (*pc)->ReadFrom(b);
    if (d) got.assign(reinterpret_cast<char*>(b.data()), d->n);
  }
  (void)(*pc)->Close();
  co_return got;
}

// The order of the members matters: `why` must be constructed before `in`, whose initialiser
// writes to it. Each test gets a fresh client key.
struct Fixture {
  wgn::Key priv = wgn::NewPrivateKey();
  std::string why;
  bool in = EnterNamespace(&why);
  std::string PrivB64() const { return Base64(priv); }
  wgn::Key Pub() const { return wgn::PublicKey(priv); }
};

TEST(WireGuardNetns, AgainstWireguardGo) {
  // Without this a write to a closed socket in an echo thread would raise SIGPIPE and end the
  // whole test program instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  Fixture f;
  ASSERT_TRUE(f.in) << f.why;
  Echo echo;
  const wgn::Key psk = wgn::NewPrivateKey();
  // `nodad` skips duplicate address detection, so the IPv6 address can be used at once. The
  // allowed IPs name both of the outbound's addresses: the server accepts inner packets from these
  // sources only and picks the peer for its replies by the same list.
  WgServer plain("zwga", 51820, "ip addr add 10.7.0.1/24 dev zwga && ip -6 addr add fd07::1/64 dev zwga nodad", f.Pub(),
                 "10.7.0.2/32,fd07::2/128", nullptr);
  ASSERT_TRUE(plain.ok()) << plain.why();
  auto w = Outbound("{name: wg, server: 127.0.0.1, port: 51820, ip: 10.7.0.2/24, ipv6: 'fd07::2/64', udp: true, "
                    "private-key: '" + f.PrivB64() + "', public-key: '" + plain.PublicKeyB64() + "'}");
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(RunFor(240s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await EchoThrough(*w, "10.7.0.1", 4 << 20), size_t(4 << 20));
    EXPECT_EQ(co_await EchoThrough(*w, "fd07::1", 1 << 20), size_t(1 << 20));
    EXPECT_EQ(co_await UdpThrough(*w, "10.7.0.1", "datagram one"), "datagram one");
    EXPECT_EQ(co_await UdpThrough(*w, "fd07::1", "datagram six"), "datagram six");
  }));
  EXPECT_NE(plain.Show("latest-handshakes").find(Base64(f.Pub())), std::string::npos);
  (void)(*w)->Close();

  // A pre-shared key on both sides; the wrong one never completes a handshake.
  WgServer with_psk("zwgp", 51821, "ip addr add 10.9.0.1/24 dev zwgp", f.Pub(), "10.9.0.2/32", &psk);
  ASSERT_TRUE(with_psk.ok()) << with_psk.why();
  for (bool right : {true, false}) {
    const wgn::Key k = right ? psk : wgn::NewPrivateKey();
    auto p = Outbound("{name: wgp, server: 127.0.0.1, port: 51821, ip: 10.9.0.2, private-key: '" + f.PrivB64() +
                      "', public-key: '" + with_psk.PublicKeyB64() + "', pre-shared-key: '" + Base64(k) + "'}");
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      if (right) {
        EXPECT_EQ(co_await EchoThrough(*p, "10.9.0.1", 65536), size_t(65536));
        co_return;
      }
      // The dial waits for a tunnel that cannot come up, so the context's six seconds end it.
      auto [ctx, cancel] = WithTimeout(Context(), 6s);
      auto c = co_await (*p)->DialContext(ctx, To("10.9.0.1", 7000));
      EXPECT_FALSE(c) << "a handshake with the wrong pre-shared key";
      cancel();
    }));
    // Each outbound has a device of its own, so the count starts at zero for both rounds: one
    // handshake with the right key, none with the wrong one.
    EXPECT_EQ((*p)->DeviceForTest()->GetStats().handshakes, right ? 1u : 0u);
    (void)(*p)->Close();
  }
}

TEST(WireGuardNetns, TwoPeersByAllowedIPs) {
  std::signal(SIGPIPE, SIG_IGN);
  Fixture f;
  ASSERT_TRUE(f.in) << f.why;
  Echo echo;
  WgServer a("zwg1", 51830, "ip addr add 10.17.0.1/24 dev zwg1", f.Pub(), "10.17.0.2/32", nullptr);
  // The second server answers our one address through its own tunnel.
  WgServer b("zwg2", 51831,
             "ip addr add 10.18.0.1/24 dev zwg2 && ip route add 10.17.0.2/32 dev zwg2 table 118 && "
             "ip rule add from 10.18.0.1 lookup 118",
             f.Pub(), "10.17.0.2/32", nullptr);
  ASSERT_TRUE(a.ok()) << a.why();
  ASSERT_TRUE(b.ok()) << b.why();
  auto w = Outbound("{name: wg2, ip: 10.17.0.2, udp: true, private-key: '" + f.PrivB64() +
                    "', peers: [{server: 127.0.0.1, port: 51830, public-key: '" + a.PublicKeyB64() +
                    "', allowed-ips: [10.17.0.0/24]}, {server: 127.0.0.1, port: 51831, public-key: '" + b.PublicKeyB64() +
                    "', allowed-ips: [10.18.0.0/24]}]}");
  ASSERT_TRUE(w) << w.error().Message();
  // One remote address could not serve both peers, whose servers listen on ports 51830 and 51831.
  EXPECT_FALSE((*w)->BindForTest()->ConnectMode());
  ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await EchoThrough(*w, "10.17.0.1", 1 << 20), size_t(1 << 20));
    EXPECT_EQ(co_await EchoThrough(*w, "10.18.0.1", 1 << 20), size_t(1 << 20));
    EXPECT_EQ(co_await UdpThrough(*w, "10.18.0.1", "to the second"), "to the second");
  }));
  EXPECT_EQ((*w)->DeviceForTest()->GetStats().handshakes, 2u);
  EXPECT_EQ((*w)->BindForTest()->Opened(), 1);
  (void)(*w)->Close();
}

TEST(WireGuardNetns, PersistentKeepaliveAndRekey) {
  std::signal(SIGPIPE, SIG_IGN);
  Fixture f;
  ASSERT_TRUE(f.in) << f.why;
  Echo echo;
  WgServer s("zwgk", 51840, "ip addr add 10.27.0.1/24 dev zwgk", f.Pub(), "10.27.0.2/32", nullptr);
  ASSERT_TRUE(s.ok()) << s.why();
  {
    // Keep-alives of 32 bytes (a header and an empty sealed payload) every second, seen by
    // tshark on the loopback.
    ipstack::netns_testing::Capture cap("lo", "udp.dstport == 51840 && udp.length == 40", "-e frame.time_epoch");
    // The filter's udp.length includes the 8-byte UDP header, so a keep-alive of 32 bytes shows as
    // 40. Matching the destination port leaves out what the server sends.
    ASSERT_TRUE(cap.ready()) << "tshark did not start";
    auto w = Outbound("{name: wgk, server: 127.0.0.1, port: 51840, ip: 10.27.0.2, persistent-keepalive: 1, private-key: '" +
                      f.PrivB64() + "', public-key: '" + s.PublicKeyB64() + "'}");
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      EXPECT_EQ(co_await EchoThrough(*w, "10.27.0.1", 1000), 1000u);
      // An idle stretch of 4.5 s has room for about four keep-alives at one a second; the check
      // below asks for three, which leaves some slack.
      co_await SleepFor(4500ms);
    }));
    const auto lines = cap.Lines();
    EXPECT_GE(lines.size(), 3u);
    for (size_t i = 1; i < lines.size(); ++i) {
      // The first column is the capture time in seconds. A gap above half a second shows that a
      // timer spaces the packets and that they do not come in a burst.
      const double gap = std::stod(lines[i][0]) - std::stod(lines[i - 1][0]);
      EXPECT_GT(gap, 0.5) << i;
    }
    (void)(*w)->Close();
  }
  // Rekeying: our clock runs sixty times faster, so a session is replaced after 2 s and
  // rejected after 3 s; the stream goes on across several handshakes.
  auto w = Outbound("{name: wgr, server: 127.0.0.1, port: 51840, ip: 10.27.0.2, private-key: '" + f.PrivB64() +
                    "', public-key: '" + s.PublicKeyB64() + "'}");
  ASSERT_TRUE(w) << w.error().Message();
  (*w)->DeviceForTest()->ScaleTimeForTest(60);
  ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto c = co_await (*w)->DialContext(Context(), To("10.27.0.1", 7000));
    EXPECT_TRUE(c);
    if (!c) co_return;
    std::vector<uint8_t> b(4096);
    // 80 rounds with a pause of 100 ms last at least 8 s. With a session replaced about every 2 s
    // that makes some four handshakes, of which the test asks for three.
    for (int i = 0; i < 80; ++i) {
      std::vector<uint8_t> msg(1000, uint8_t(i));
      EXPECT_TRUE(co_await (*c)->Write(msg));
      (void)(*c)->SetReadDeadline(SteadyClock::now() + 20s);
      // TCP may deliver the echo in pieces, so exactly 1000 bytes are gathered. Each round fills
      // its message with its own number, and the last byte then shows that the answer belongs to
      // this round.
      auto r = co_await ReadFull(**c, std::span<uint8_t>(b.data(), 1000));
      EXPECT_TRUE(r) << i;
      if (!r) break;
      EXPECT_EQ(b[999], uint8_t(i));
      co_await SleepFor(100ms);
    }
    (void)(*c)->Close();
  }));
  EXPECT_GE((*w)->DeviceForTest()->GetStats().handshakes, 3u);
  (void)(*w)->Close();
}

TEST(WireGuardNetns, ReservedBytesThroughARelay) {
  std::signal(SIGPIPE, SIG_IGN);
  Fixture f;
  ASSERT_TRUE(f.in) << f.why;
  Echo echo;
  WgServer s("zwgr", 51850, "ip addr add 10.37.0.1/24 dev zwgr", f.Pub(), "10.37.0.2/32", nullptr);
  ASSERT_TRUE(s.ok()) << s.why();
  std::atomic<int> right{0}, wrong{0};
  // wireguard-go refuses non-zero reserved bytes: the relay checks ours, zeroes them, and marks
  // its replies, which our bind must zero again.
  Relay relay(
      51851, 51850,
      [&](std::vector<uint8_t>& d) {
        // The reserved bytes 10, 11, 12 stand right behind the type byte, at offsets 1 to 3.
        // Handshake and data messages both pass here, so `wrong` staying 0 covers both kinds.
        if (d.size() > 3 && d[1] == 0x0a && d[2] == 0x0b && d[3] == 0x0c) ++right;
        else ++wrong;
        d[1] = d[2] = d[3] = 0;
        return true;
      },
      [](std::vector<uint8_t>& d) {
        // WireGuard's type is the first four bytes read as little-endian, so a reply of type 2
        // marked this way reads 0x99887702 until the marks are zeroed.
        if (d.size() > 3) d[1] = 0x77, d[2] = 0x88, d[3] = 0x99;
        return true;
      });
  auto w = Outbound("{name: wgres, server: 127.0.0.1, port: 51851, ip: 10.37.0.2, reserved: [10, 11, 12], private-key: '" +
                    f.PrivB64() + "', public-key: '" + s.PublicKeyB64() + "'}");
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await EchoThrough(*w, "10.37.0.1", 256 << 10), size_t(256 << 10));
  }));
  EXPECT_GT(right.load(), 3);
  EXPECT_EQ(wrong.load(), 0);
  (void)(*w)->Close();
}

// AmneziaWG's first generation, undone for wireguard-go: junk dropped, the random prefixes
// cut, the message types mapped back and mac1 written again for the plain type (it covers
// the message as sent); the replies get the transforms applied.
TEST(WireGuardNetns, AmneziaThroughARelay) {
  std::signal(SIGPIPE, SIG_IGN);
  Fixture f;
  ASSERT_TRUE(f.in) << f.why;
  Echo echo;
  WgServer s("zwgm", 51860, "ip addr add 10.47.0.1/24 dev zwgm", f.Pub(), "10.47.0.2/32", nullptr);
  ASSERT_TRUE(s.ok()) << s.why();
  auto server_pub = common::encoding::base64::StdEncoding.DecodeString(s.PublicKeyB64());
  ASSERT_TRUE(server_pub);
  // The key of mac1 is derived from the receiver's public key, so each direction needs its own:
  // the server's for what goes up, ours for what comes down.
  wgn::PeerKeys to_server, to_us;
  wgn::Key sp{};
  std::memcpy(sp.data(), server_pub->data(), 32);
  to_server.Set(sp, wgn::Key{});
  to_us.Set(f.Pub(), wgn::Key{});
  // h1 to h4 take the place of the message types 1 to 4. s1 and s2 are written again as plain
  // numbers in the option text below, so both places must change together.
  constexpr uint32_t h1 = 0x11223344, h2 = 0x55667788, h3 = 0x10203040, h4 = 0x50607080;
  constexpr size_t s1 = 15, s2 = 18;
  std::atomic<int> junk{0}, initiations{0}, bad_junk{0};
  Relay relay(
      51861, 51860,
      [&](std::vector<uint8_t>& d) {
        // Length and type are checked together: 15 bytes of prefix and a 148-byte initiation make
        // 163, with the type at offset 15. The steps inside have a fixed order, since mac1 covers
        // the type and must be computed after the prefix is gone and the type is mapped back.
        if (d.size() == s1 + wgn::kInitiationSize && wgn::LE32(d.data() + s1) == h1) {
          d.erase(d.begin(), d.begin() + s1);
          wgn::PutLE32(d.data(), 1);
          wgn::WriteMacs(to_server.mac1_key, d, nullptr, nullptr);
          ++initiations;
          return true;
        }
        // Data messages have no prefix here and carry no mac1, so changing the type is enough. 32
        // bytes is the smallest one: a 16-byte header and the 16-byte tag of an empty payload.
        if (d.size() >= 32 && wgn::LE32(d.data()) == h4) {
          wgn::PutLE32(d.data(), 4);
          return true;
        }
        // Whatever matched neither form counts as junk and is dropped. Its length has to lie
        // between jmin and jmax, 40 and 60.
        ++junk;
        if (d.size() < 40 || d.size() > 60) ++bad_junk;
        return false;
      },
      [&](std::vector<uint8_t>& d) {
        const uint32_t t = wgn::LE32(d.data());
        // The reverse order of the way up: type first, then mac1 over the changed message, and the
        // prefix of 18 bytes last, because mac1 does not cover it.
        if (t == 2 && d.size() == wgn::kResponseSize) {
          wgn::PutLE32(d.data(), h2);
          wgn::WriteMacs(to_us.mac1_key, d, nullptr, nullptr);
          d.insert(d.begin(), s2, 0x5a);
        } else if (t == 3) {
          // No prefix is configured for a cookie reply, and it has no mac1, so only its type
          // changes.
          wgn::PutLE32(d.data(), h3);
        } else if (t == 4) {
          wgn::PutLE32(d.data(), h4);
        }
        return true;
      });
  auto w = Outbound("{name: awg, server: 127.0.0.1, port: 51861, ip: 10.47.0.2, private-key: '" + f.PrivB64() +
                    "', public-key: '" + s.PublicKeyB64() + "', amnezia-wg-option: {jc: 4, jmin: 40, jmax: 60, s1: 15, "
                    "s2: 18, h1: '" + std::to_string(h1) + "', h2: '" + std::to_string(h2) + "', h3: '" +
                    std::to_string(h3) + "', h4: '" + std::to_string(h4) + "'}}");
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await EchoThrough(*w, "10.47.0.1", 256 << 10), size_t(256 << 10));
  }));
  EXPECT_GE(initiations.load(), 1);
  // jc is 4, so four junk packets go with each initiation. The comparison still holds when a
  // handshake is tried again.
  EXPECT_EQ(junk.load(), 4 * initiations.load());
  EXPECT_EQ(bad_junk.load(), 0);
  (void)(*w)->Close();
}

// A name server on the far side of the tunnel: A records for "named.test", and which
// sources asked for which types.
class NameServer {
 public:
  // Binds to the tunnel's address, which must exist by then, so the WgServer has to come first;
  // ok() tells whether the bind worked. The address is also the answer it gives, which leads the
  // client to the echo on the same host.
  explicit NameServer(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    answer_ = a.sin_addr.s_addr;
    thread_ = std::thread([this] { Run(); });
  }
  ~NameServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::pair<std::string, int>> Asked() {
    // Returns a copy under the lock because the thread may still be adding entries.
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  void Run() {
    uint8_t b[1500];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) return;
      // The shortest question: 12 bytes of header, one for the empty root name, and four for type
      // and class.
      if (n < 17) continue;
      // The question: labels, then type and class.
      size_t at = 12;
      std::string name;
      // For "named.test" `at` goes from 12 to 18 to 23, where the closing zero stands; the type is
      // then at 24 and the question ends at 28.
      while (at < size_t(n) && b[at]) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(b + at + 1), b[at]);
        at += b[at] + 1;
      }
      at += 1;
      if (at + 4 > size_t(n)) continue;
      const int type = b[at] << 8 | b[at + 1];
      at += 4;
      char src[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
      {
        std::lock_guard l(mu_);
        asked_.push_back({src, type});
      }
      // The reply reuses the header and the question, so the ID and the question count stay as
      // asked. Anything behind the question is cut off, which is why the other three counts are
      // set to zero.
      std::vector<uint8_t> r(b, b + at);
      // 0x8180 marks a response without error, with recursion desired and available. A question
      // for another name or type gets this with no answer records.
      r[2] = 0x81;
      r[3] = 0x80;
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      if (type == 1 && name == "named.test") {
        r[7] = 1;
        // An A record whose name is a pointer to offset 12, the name in the question: class IN, a
        // lifetime of 60 seconds and four bytes of address. answer_ is already in network order,
        // so its bytes are appended as they are.
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), rr, rr + sizeof rr);
        const auto* ip = reinterpret_cast<const uint8_t*>(&answer_);
        r.insert(r.end(), ip, ip + 4);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  uint32_t answer_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> asked_;
  std::thread thread_;
};

// With remote-dns-resolve the name is resolved through the tunnel by the outbound's own name
// server, even when the engine already holds an address for it, and without an IPv6 tunnel
// address no AAAA question is asked.
TEST(WireGuardNetns, TunnelDnsBeatsTheEnginesAddress) {
  std::signal(SIGPIPE, SIG_IGN);
  Fixture f;
  ASSERT_TRUE(f.in) << f.why;
  config::InitNameServerListParser();
  dns::InstallTunnelDNSDialer();
  Echo echo;
  WgServer s("zwgd", 51870, "ip addr add 10.57.0.1/24 dev zwgd", f.Pub(), "10.57.0.2/32", nullptr);
  ASSERT_TRUE(s.ok()) << s.why();
  NameServer ns("10.57.0.1");
  ASSERT_TRUE(ns.ok());
  auto w = Outbound("{name: wgdns, server: 127.0.0.1, port: 51870, ip: 10.57.0.2, udp: true, remote-dns-resolve: true, "
                    "dns: [10.57.0.1], private-key: '" + f.PrivB64() + "', public-key: '" + s.PublicKeyB64() + "'}");
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto m = To("192.0.2.99", 7000);
    m->Host = "named.test";
    EXPECT_EQ(co_await EchoTo(*w, m, 100000), 100000u);
  }));
  const auto asked = ns.Asked();
  // The loop below would pass with no questions at all, so an empty list has to fail here.
  EXPECT_FALSE(asked.empty());
  for (const auto& [src, type] : asked) {
    EXPECT_EQ(src, "10.57.0.2") << "asked around the tunnel";
    EXPECT_EQ(type, 1) << "an IPv6 question without an IPv6 tunnel address";
  }
  (void)(*w)->Close();
}

}  // namespace
}  // namespace engine::adapter::outbound

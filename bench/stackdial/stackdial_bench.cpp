// A download through the tunnel outbounds' user-space stack against the kernel's own: nginx
// in a peer namespace behind a veth serves a 1 GiB body; curl in the engine namespace fetches
// it over the bare veth, and this program (run with --stack in the same namespace) fetches it
// through the light stack, whose packets a TUN hands to the kernel, which routes them over
// the same veth. Needs root, nginx and curl.
//   bench_stackdial          the driver: five alternating rounds (ZUP_BENCH_ROUNDS), each
//                            printed, then the three controllers and curl under
//                            `netem loss 1% delay 20ms` (10 s each), last
//                            stackdial_vs_veth: N (the median of the rounds without loss)
//   bench_stackdial --stack CC MTU SECONDS [lossy|plain]   one download through the stack
//                            (SECONDS 0: the whole body; lossy: 1 % loss and 20 ms emulated in
//                            the pump, for kernels without netem; plain: a TUN without
//                            offload), printing "<body bytes> <seconds>"
// The TUN of the measured rounds has offload on: the kernel hands the stack TCP segments of up
// to 64 KiB as nginx's TCP made them, as it hands them to curl over the veth. One download
// through a TUN without offload (a packet per MTU, as a tunnel without coalescing delivers
// them) is printed for comparison.
// STACKDIAL_BENCH_MTU sets the stack's and the TUN's MTU (1500 by default).

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <filesystem>
#include <string>

#include "bench/rounds.h"
#include "bench/tun/netns_bench.h"
#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/adapter/outbound/ipstack/tun_link.h"
#include "core/engine/common/runtime/loop.h"

namespace stackdial_bench {

namespace nb = zup::bench::netns;
using namespace engine;
using engine::adapter::outbound::ipstack::NewIPStack;
using engine::adapter::outbound::ipstack::Stack;
namespace tunlink = engine::adapter::outbound::ipstack::tunlink;

constexpr const char* kServer = "10.99.0.2";
constexpr uint16_t kPort = 8080;

// Where the kernel has no netem, the same path is emulated in the pump: each packet the stack
// sends is lost with probability 1 % or else written to the TUN 20 ms late.
awaitable<void> LossyPumpOut(std::shared_ptr<Stack> s, int fd) {
  struct Held {
    SteadyTime at;
    std::vector<uint8_t> bytes;
  };
  auto queue = std::make_shared<std::deque<Held>>();
  auto ready = std::make_shared<common::net::deadline::Event>();
  Spawn([](std::shared_ptr<std::deque<Held>> queue, std::shared_ptr<common::net::deadline::Event> ready,
           int fd) -> awaitable<void> {
    boost::asio::steady_timer t(Loop());
    for (;;) {
      if (queue->empty()) {
        if (co_await common::net::deadline::WaitAny(ready.get()) < 0) co_return;
        continue;
      }
      t.expires_at(queue->front().at);
      (void)co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      while (!queue->empty() && queue->front().at <= SteadyClock::now()) {
        (void)::write(fd, queue->front().bytes.data(), queue->front().bytes.size());
        queue->pop_front();
      }
    }
  }(queue, ready, fd));
  std::minstd_rand rng(7);
  std::vector<std::vector<uint8_t>> mem(s->BatchSize(), std::vector<uint8_t>(70000));
  std::vector<std::span<uint8_t>> bufs(mem.begin(), mem.end());
  std::vector<size_t> sizes(bufs.size());
  for (;;) {
    if (!co_await s->WaitOutput()) co_return;
    auto n = s->Read(bufs, sizes, 0);
    if (!n) co_return;
    for (size_t i = 0; i < *n; ++i) {
      if (rng() % 100 == 0) continue;
      queue->push_back({SteadyClock::now() + std::chrono::milliseconds(20),
                        std::vector<uint8_t>(mem[i].begin(), mem[i].begin() + long(sizes[i]))});
    }
    ready->Notify();
  }
}

// An upload through the stack for `seconds` to the sink on port 9000 (the stack's controller
// sends); the bytes the sink took, as far as the send buffer tells, and the time.
awaitable<void> Upload(std::shared_ptr<Stack> s, int seconds, uint64_t* sent, double* elapsed, std::string* failure) {
  auto c = co_await s->DialTCP(Context(), "tcp", AddrPort(), AddrPort(IP::MustParse(kServer), 9000));
  if (!c) {
    *failure = c.error().Message();
    co_return;
  }
  std::vector<uint8_t> chunk(256 * 1024, 'u');
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    auto n = co_await (*c)->Write(chunk);
    if (!n) {
      *failure = n.error().Message();
      break;
    }
    *sent += *n;
  }
  *elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // What still sits in the send ring (1 MiB at most) was not carried yet.
  *sent = *sent > (1u << 20) ? *sent - (1u << 20) : 0;
  (void)(*c)->Close();
}

int StackSide(const std::string& cc, uint32_t mtu, int seconds, bool lossy, bool plain) {
  std::string why;
  const int fd = tunlink::OpenTun("sdt0", mtu, "ip addr add 10.0.0.1/24 dev sdt0", &why, !lossy && !plain);
  if (fd < 0) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  auto stack = NewIPStack("mips", cc, {*Prefix::Parse("10.0.0.2/24")}, mtu);
  if (!stack) {
    std::fprintf(stderr, "stack: %s\n", stack.error().Message().c_str());
    return 1;
  }
  auto s = *stack;
  uint64_t body = 0;
  double elapsed = 0;
  std::string failure;
  const bool finished = RunFor(std::chrono::seconds(600), [&]() -> awaitable<void> {
    if (auto r = s->Start(); !r) {
      failure = r.error().Message();
      co_return;
    }
    Spawn(tunlink::PumpIn(s, fd));
    if (lossy) {
      Spawn(LossyPumpOut(s, fd));
      co_await Upload(s, seconds, &body, &elapsed, &failure);
      co_return;
    }
    Spawn(tunlink::PumpOut(s, fd));
    const auto t0 = std::chrono::steady_clock::now();
    auto c = co_await s->DialTCP(Context(), "tcp", AddrPort(), AddrPort(IP::MustParse(kServer), kPort));
    if (!c) {
      failure = c.error().Message();
      co_return;
    }
    const std::string req = std::string("GET /big HTTP/1.1\r\nHost: ") + kServer + "\r\nConnection: close\r\n\r\n";
    for (std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(req.data()), req.size()); !b.empty();) {
      auto n = co_await (*c)->Write(b);
      if (!n) {
        failure = n.error().Message();
        co_return;
      }
      b = b.subspan(*n);
    }
    std::vector<uint8_t> buf(256 * 1024);
    std::string head;
    bool in_body = false;
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      if (!n) {
        if (!Is(n.error(), ErrEOF)) failure = n.error().Message();
        break;
      }
      size_t from = 0;
      if (!in_body) {
        head.append(reinterpret_cast<const char*>(buf.data()), *n);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        in_body = true;
        body += head.size() - (end + 4);
        from = *n;
      }
      body += *n - from;
      if (seconds > 0 && std::chrono::steady_clock::now() - t0 >= std::chrono::seconds(seconds)) break;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (void)(*c)->Close();
  });
  (void)s->Close();
  ::close(fd);
  if (!finished || !failure.empty() || body == 0) {
    std::fprintf(stderr, "download through the stack failed: %s\n", finished ? failure.c_str() : "timed out");
    return 1;
  }
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(body), elapsed);
  return 0;
}

struct Figure {
  double bytes = 0, seconds = 0;
  double Gbps() const { return seconds > 0 ? bytes * 8 / seconds / 1e9 : 0; }
};

Figure Parse(const std::string& out) {
  Figure f;
  if (std::sscanf(out.c_str(), "%lf %lf", &f.bytes, &f.seconds) != 2) return {};
  return f;
}

class Setup {
 public:
  explicit Setup(std::string tag) : tag_(std::move(tag)), e_(tag_ + "e"), p_(tag_ + "p"), dir_("/tmp/" + tag_) {
    const std::string conf = dir_ + "/nginx.conf";
    const std::string cmd =
        "set -e; mkdir -p " + dir_ + "/www; truncate -s 1G " + dir_ + "/www/big; ip netns add " + e_ +
        "; ip netns add " + p_ + "; ip link add " + tag_ + "a netns " + e_ + " type veth peer name " + tag_ +
        "b netns " + p_ + "; ip -n " + e_ + " addr add 10.99.0.1/24 dev " + tag_ + "a; ip -n " + p_ +
        " addr add 10.99.0.2/24 dev " + tag_ + "b; ip -n " + e_ + " link set lo up; ip -n " + p_ +
        " link set lo up; ip -n " + e_ + " link set " + tag_ + "a up; ip -n " + p_ + " link set " + tag_ +
        "b up; ip -n " + p_ + " route add 10.0.0.0/24 via 10.99.0.1; ip netns exec " + e_ +
        " sysctl -qw net.ipv4.ip_forward=1; printf '" +
        "worker_processes 1; daemon on; pid " + dir_ + "/nginx.pid; error_log " + dir_ +
        "/error.log; events {} http { access_log off; sendfile on; client_body_temp_path " + dir_ +
        "; proxy_temp_path " + dir_ + "; fastcgi_temp_path " + dir_ + "; uwsgi_temp_path " + dir_ +
        "; scgi_temp_path " + dir_ + "; server { listen 10.99.0.2:8080; root " + dir_ + "/www; } }\\n' > " + conf +
        "; ip netns exec " + p_ + " nginx -c " + conf;
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~Setup() {
    (void)std::system(("kill $(cat " + dir_ + "/nginx.pid) 2>/dev/null; ip netns del " + e_ + " 2>/dev/null; ip netns del " +
                       p_ + " 2>/dev/null; rm -rf " + dir_)
                          .c_str());
  }
  bool ok() const { return ok_; }
  const std::string& engine() const { return e_; }
  const std::string& peer() const { return p_; }
  std::string PeerVeth() const { return tag_ + "b"; }

 private:
  std::string tag_, e_, p_, dir_;
  bool ok_ = false;
};

Figure Curl(const Setup& s, int seconds) {
  const std::string limit = seconds > 0 ? " --max-time " + std::to_string(seconds) : "";
  return Parse(nb::Run("ip netns exec " + s.engine() + " curl -s" + limit +
                       " -o /dev/null -w '%{size_download} %{time_total}' http://" + kServer + ":" +
                       std::to_string(kPort) + "/big"));
}

Figure ThroughStack(const char* self, const Setup& s, const std::string& cc, const std::string& mtu, int seconds,
                    const char* mode = "") {
  return Parse(nb::Run("ip netns exec " + s.engine() + " " + self + " --stack " + cc + " " + mtu + " " +
                       std::to_string(seconds) + " " + mode));
}

int Driver(const char* self) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_stackdial needs root (network namespaces, /dev/net/tun)\n");
    return 1;
  }
  Setup setup("zsd" + std::to_string(::getpid() % 100000));
  if (!setup.ok()) {
    std::fprintf(stderr, "namespace or nginx set-up failed\n");
    return 1;
  }
  const std::string mtu = nb::Env("STACKDIAL_BENCH_MTU", "1500");
  // The body is fetched once before the rounds, so the first side to read it does not also
  // bring it into the page cache.
  (void)Curl(setup, 0);
  zup::bench::RatioRounds rounds("stackdial_vs_veth", 2);
  for (int round = 1, n = zup::bench::RoundCount(); round <= n; ++round) {
    Figure stack, veth;
    // The order alternates, so neither side always runs on a warmer machine.
    if (round % 2) {
      stack = ThroughStack(self, setup, "cubic", mtu, 0);
      veth = Curl(setup, 0);
    } else {
      veth = Curl(setup, 0);
      stack = ThroughStack(self, setup, "cubic", mtu, 0);
    }
    if (stack.bytes < double(1u << 30) || veth.bytes < double(1u << 30)) {
      std::fprintf(stderr, "round %d: a download failed (stack %.0f bytes, curl %.0f bytes)\n", round, stack.bytes,
                   veth.bytes);
      return 1;
    }
    rounds.Add(stack.Gbps() / veth.Gbps(), "1 GiB through the stack (cubic, MTU %s) %.2f Gbit/s, curl over the veth %.2f Gbit/s",
               mtu.c_str(), stack.Gbps(), veth.Gbps());
  }
  {
    const Figure plain = ThroughStack(self, setup, "cubic", mtu, 0, "plain");
    std::printf("1 GiB through the stack and a TUN without offload (cubic, MTU %s): %.2f Gbit/s\n", mtu.c_str(),
                plain.Gbps());
    std::fflush(stdout);
  }
  // The controllers on a lossy, longer path: 1 % loss and 20 ms on the server's side.
  const std::string netem = "ip netns exec " + setup.peer() + " tc qdisc add dev " + setup.PeerVeth() +
                            " root netem loss 1% delay 20ms";
  if (std::system((netem + " 2>/dev/null").c_str()) != 0) {
    // A kernel without the netem scheduler (sch_netem): the same loss and delay on the way to
    // the stack, emulated in its pump (curl cannot be measured so).
    // The stack's controller sends there: an upload to a socat sink in the peer namespace.
    std::printf("this kernel has no netem qdisc: loss 1%% and 20 ms emulated in the stack's pump instead, on an "
                "upload (the stack's controller sends)\n");
    // In a session of its own: its children (one per upload, whose peer may vanish without
    // a word) end with it.
    (void)std::system(("setsid ip netns exec " + setup.peer() +
                       " socat -u TCP-LISTEN:9000,bind=10.99.0.2,reuseaddr,fork OPEN:/dev/null & echo $! > /tmp/" +
                       setup.peer() + ".socat.pid")
                          .c_str());
    ::usleep(300000);
    for (const char* cc : {"cubic", "bbr", "bbr3"}) {
      const Figure f = ThroughStack(self, setup, cc, mtu, 10, "lossy");
      std::printf("emulated loss 1%% delay 20ms: upload through the stack with %s %.1f Mbit/s\n", cc, f.Gbps() * 1000);
      std::fflush(stdout);
    }
    (void)std::system(("kill -- -$(cat /tmp/" + setup.peer() + ".socat.pid) 2>/dev/null; rm -f /tmp/" + setup.peer() +
                       ".socat.pid")
                          .c_str());
  } else {
    for (const char* cc : {"cubic", "bbr", "bbr3"}) {
      const Figure f = ThroughStack(self, setup, cc, mtu, 10);
      std::printf("netem loss 1%% delay 20ms: through the stack with %s %.1f Mbit/s\n", cc, f.Gbps() * 1000);
      std::fflush(stdout);
    }
    const Figure c = Curl(setup, 10);
    std::printf("netem loss 1%% delay 20ms: curl over the veth (the kernel's controller) %.1f Mbit/s\n",
                c.Gbps() * 1000);
    (void)std::system(("ip netns exec " + setup.peer() + " tc qdisc del dev " + setup.PeerVeth() + " root").c_str());
  }
  std::fflush(stdout);
  rounds.PrintMedian();
  return 0;
}

}  // namespace stackdial_bench

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--stack")
    return stackdial_bench::StackSide(argv[2], uint32_t(std::stoul(argv[3])), std::stoi(argv[4]),
                                      argc >= 6 && std::string(argv[5]) == "lossy",
                                      argc >= 6 && std::string(argv[5]) == "plain");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return stackdial_bench::Driver(self.c_str());
}

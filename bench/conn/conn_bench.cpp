// Relay throughput between two loopback TCP connections. A producer thread writes into one
// connection and a sink thread reads the other, both with blocking system calls off the
// engine loop, so the loop does nothing but the relay. Each variant moves the same payload;
// the splice relay and the plain splice baseline alternate in rounds (each printed with the
// user-space copy's figure beside it), and the median of the rounds' ratios comes last.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/rounds.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/tcp.h"

namespace {

using namespace engine;
using namespace std::chrono_literals;
namespace net = engine::common::net;

constexpr uint64_t kPayload = uint64_t{2} << 30;    // bytes per round
// With the tail below, the window covers about 2048 - 256 - 64 = 1728 MiB, leaving out start-up
// and teardown.
constexpr uint64_t kWarmup = uint64_t{256} << 20;   // before the allocation window opens
constexpr uint64_t kTail = uint64_t{64} << 20;      // the window closes this much before the end

// Returns a blocking socket that the caller must close. A failed connect ends the whole benchmark,
// since no round can go on without it.
int RawConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back for the
// caller.
int RawListen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 8);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Sends the payload, half-closes to signal its end, then waits until the other side closes before
// closing its own descriptor. Whoever joins this thread must therefore have closed the accepted
// end first.
void Produce(int fd) {
  static std::vector<char> chunk(256 << 10, 'p');
  uint64_t left = kPayload;
  while (left > 0) {
    ssize_t n = write(fd, chunk.data(), std::min<uint64_t>(left, chunk.size()));
    if (n <= 0) break;
    left -= uint64_t(n);
  }
  shutdown(fd, SHUT_WR);
  char b[256];
  while (read(fd, b, sizeof b) > 0) {
  }
  close(fd);
}

// The window fields stay 0 when the stream ends before the window closes.
struct SinkResult {
  uint64_t bytes = 0;
  double seconds = 0;
  uint64_t window_allocs = 0;
  uint64_t window_bytes = 0;
};

// Reads until end of stream or an error and fills out for the caller, who may read it only after
// joining this thread.
void Sink(int fd, SinkResult* out) {
  static std::vector<char> buf(256 << 10);
  uint64_t total = 0;
  uint64_t a0 = 0, b0 = 0;
  bool open = false, closed = false;
  auto start = std::chrono::steady_clock::now();
  bool started = false;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (!started) {
      started = true;
      // The clock restarts at the first data, so connection set-up and the wait for the producer
      // are not timed.
      start = std::chrono::steady_clock::now();
    }
    total += uint64_t(n);
    if (!open && total >= kWarmup) {
      open = true;
      a0 = g_allocs.load();
      // Keeps the real total, not kWarmup, because a read can step past the threshold by up to a
      // buffer less one byte. The window's bytes then match its allocations.
      b0 = total;
    }
    if (open && !closed && total >= kPayload - kTail) {
      closed = true;
      out->window_allocs = g_allocs.load() - a0;
      out->window_bytes = total - b0;
    }
  }
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out->bytes = total;
  close(fd);
}

// A layer that must see every byte, so the relay copies through user space.
class Opaque final : public Conn {
 public:
  // Every call goes straight to the wrapped connection, so the wrapper adds no buffering of its
  // own.
  explicit Opaque(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return c_; }

 private:
  ConnPtr c_;
};

// Runs one relay round on the engine loop, with the producer and the sink on their own threads.
// With opaque set, both ends are wrapped before the relay sees them.
SinkResult RunRelay(bool opaque) {
  SinkResult res;
  RunUntilComplete([&]() -> awaitable<void> {
    auto a = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto b = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    uint16_t pa = (*a)->Addr().Port(), pb = (*b)->Addr().Port();
    int pfd = -1, sfd = -1;
    // The blocking connects run on a thread of their own so the loop stays free to accept.
    std::thread dial([&] {
      pfd = RawConnect(pa);
      sfd = RawConnect(pb);
    });
    auto left = co_await (*a)->Accept();
    auto right = co_await (*b)->Accept();
    // Both connections are accepted by now, so this hardly waits. The join also makes pfd and sfd
    // safe to read here.
    dial.join();
    std::thread producer(Produce, pfd);
    std::thread sink(Sink, sfd, &res);
    ConnPtr l = *left, r = *right;
    if (opaque) {
      l = std::make_shared<Opaque>(l);
      r = std::make_shared<Opaque>(r);
    }
    co_await net::Relay(l, r);
    // The threads finish on their own once the relay has closed both ends.
    co_await RunBlocking([&] {
      // Both joins must come before the coroutine ends: the sink writes into res, and destroying a
      // joinable std::thread terminates the program.
      producer.join();
      sink.join();
    });
  });
  return res;
}

// The reference: one thread moves the bytes in one direction from socket to pipe to socket with
// blocking splice calls.
SinkResult RunBaseline() {
  SinkResult res;
  uint16_t pa, pb;
  int la = RawListen(&pa), lb = RawListen(&pb);
  // The kernel completes these connects through the listen backlog, so one thread can connect
  // first and accept afterwards.
  int pfd = RawConnect(pa), sfd = RawConnect(pb);
  int left = accept4(la, nullptr, nullptr, SOCK_CLOEXEC), right = accept4(lb, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  setsockopt(left, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(right, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  close(la);
  close(lb);
  std::thread producer(Produce, pfd);
  std::thread sink(Sink, sfd, &res);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::exit(1);
  // The call returns the capacity actually set, or -1 on failure, when the chunk falls back to 64
  // KiB.
  int size = fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  size_t chunk = size > 0 ? size_t(size) : 65536;
  for (;;) {
    ssize_t n = splice(left, nullptr, p[1], nullptr, chunk, SPLICE_F_MOVE);
    if (n <= 0) break;
    // A splice may move less than asked: of 1048576 bytes in the pipe, 600000 may leave first and
    // 448576 on the next pass. The pipe is emptied before it is filled again, since this thread is
    // its only reader and would block on a full one.
    while (n > 0) {
      ssize_t m = splice(p[0], nullptr, right, nullptr, size_t(n), SPLICE_F_MOVE);
      if (m <= 0) std::exit(1);
      n -= m;
    }
  }
  // Gives the sink its end of stream; without it, the join below would never return.
  shutdown(right, SHUT_WR);
  close(p[0]);
  close(p[1]);
  sink.join();
  close(right);
  // Has to come before the producer's join, because that thread is reading until this end closes.
  close(left);
  producer.join();
  return res;
}

// The count also includes the "." and ".." entries and the directory's own descriptor. This
// surplus is the same on every call, so it cancels out when two counts are subtracted.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// Loops over short reads and writes until exactly n bytes have passed. End of stream counts as a
// failure and exits, like an error.
void ExactIO(int fd, char* b, size_t n, bool write_it) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = write_it ? ::write(fd, b + done, n - done) : ::read(fd, b + done, n - done);
    if (k <= 0) {
      std::perror("relay pair i/o");
      std::exit(1);
    }
    done += size_t(k);
  }
}

// Descriptors the engine holds per relayed pair once every pair has carried traffic both ways
// and waits for more: its two sockets and its share of the splice pipes.
double FdsPerPair() {
  constexpr int kPairs = 64;
  double out = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    auto a = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto b = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    uint16_t pa = (*a)->Addr().Port(), pb = (*b)->Addr().Port();
    std::vector<int> clients, servers;
    for (int i = 0; i < kPairs; i++) {
      clients.push_back(RawConnect(pa));
      servers.push_back(RawConnect(pb));
    }
    // Taken once the listeners and all client sockets are open but before any accept, so the later
    // difference leaves them out. For example, 160 new descriptors over 64 pairs give 2.5 per
    // pair.
    int before = OpenDescriptors();
    auto running = std::make_shared<int>(0);
    for (int i = 0; i < kPairs; i++) {
      auto l = co_await (*a)->Accept();
      auto r = co_await (*b)->Accept();
      if (!l || !r) std::exit(1);
      ++*running;
      // The lambda captures nothing and takes its state as parameters, which are copied into the
      // coroutine's frame. Captures would die with the temporary lambda while the relay was still
      // running.
      Spawn([](ConnPtr l, ConnPtr r, std::shared_ptr<int> running) -> awaitable<void> {
        co_await net::Relay(l, r);
        --*running;
      }(*l, *r, running));
    }
    auto exchange = [&] {
      char buf[4];
      for (int i = 0; i < kPairs; i++) {
        ExactIO(clients[i], const_cast<char*>("ping"), 4, true);
        ExactIO(servers[i], buf, 4, false);
        ExactIO(servers[i], const_cast<char*>("pong"), 4, true);
        ExactIO(clients[i], buf, 4, false);
      }
    };
    // The exchange blocks on reads that only the relays can satisfy, so it must not run on the
    // loop that drives them.
    co_await RunBlocking(exchange);
    // Counted while all pairs are still open and idle, before the closes below let the relays end.
    out = double(OpenDescriptors() - before) / kPairs;
    for (int fd : clients) close(fd);
    for (int fd : servers) close(fd);
    while (*running > 0) co_await SleepFor(1ms);
  });
  return out;
}

double GiBps(const SinkResult& r) { return double(r.bytes) / r.seconds / double(1 << 30); }
// 3456 allocations over 1728 MiB give 2 per MiB; -1 marks a run whose window never closed.
double AllocsPerMiB(const SinkResult& r) {
  return r.window_bytes ? double(r.window_allocs) / (double(r.window_bytes) / double(1 << 20)) : -1;
}

}  // namespace

int main() {
  std::vector<SinkResult> splice_runs, copy_runs;
  zup::bench::RatioRounds rounds("relay_vs_splice", 3);
  bool short_round = false;
  zup::bench::Alternate([] { return RunRelay(false); }, [] { return RunBaseline(); },
                        [&](const SinkResult& s, const SinkResult& b) {
                          // The copying relay runs here, after the round's pair is done, so it has
                          // no part in the ratio.
                          const SinkResult c = RunRelay(true);
                          // Once set, the flag stays set, so one short run in any variant is
                          // enough for the warning.
                          for (const SinkResult* r : {&s, &c, &b}) short_round = short_round || r->bytes != kPayload;
                          splice_runs.push_back(s);
                          copy_runs.push_back(c);
                          // Above 1, the relay was faster than the plain splice loop of the same
                          // round.
                          rounds.Add(GiBps(s) / GiBps(b),
                                     "relay (splice path) %.2f GiB/s, relay (user-space copy) %.2f GiB/s, plain splice "
                                     "copy (baseline) %.2f GiB/s",
                                     GiBps(s), GiBps(c), GiBps(b));
                        });
  // Takes the highest round instead of an average, so a single round that allocates more is not
  // hidden.
  auto worst_allocs = [](const std::vector<SinkResult>& v) {
    double w = 0;
    for (auto& r : v) w = std::max(w, AllocsPerMiB(r));
    return w;
  };
  if (short_round) std::printf("warning: a round moved less than its %llu bytes\n", (unsigned long long)kPayload);
  std::printf("payload per round: %llu MiB\n", (unsigned long long)(kPayload >> 20));
  std::printf("allocations per MiB relayed, steady state: splice path %.3f, user-space copy %.3f\n",
              worst_allocs(splice_runs), worst_allocs(copy_runs));
  std::printf("relay_fds_per_pair: %.3f\n", FdsPerPair());
  rounds.PrintMedian();
  return 0;
}

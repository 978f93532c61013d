// A soak of the optimised VantixCore: for 10 minutes (or the seconds of the first argument),
// 200 client loops (or the second argument) open connections through the mixed port, half of
// them DIRECT and half over the Shadowsocks adapter to a local ss-server, each to a loopback
// echo server: a body of random length (1 byte to 4 MiB, spread evenly over the orders of
// magnitude) goes out while its echo comes back, and the echo's SHA-256 must be the body's.
// Now and then a loop abandons its connection half-way (closes it with bytes in flight).
// Every minute the core's RSS, open descriptors and tracked connections are sampled. Prints
// the bytes checked, the mismatches (0 expected), the connections still tracked 30 s after
// the end (0 expected) and last soak_rss_growth_ratio: R (the RSS at the end over the RSS
// after the first minute).

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "bench/idle/core_link.h"
#include "tests/interop/dialer/peer.h"

namespace soak_bench {

namespace cl = zup::bench::corelink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBody = size_t{4} << 20;
constexpr double kAbandonShare = 0.05;

// Echoes every connection on its ports until the peer ends it; one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    for (auto& l : listeners_) l.fd = cl::ListenLoopback(&l.port);
    for (auto& l : listeners_) {
      threads_.emplace_back([this, fd = l.fd] { Accept(fd); });
    }
  }
  ~EchoServer() {
    stop_ = true;
    for (auto& l : listeners_) ::shutdown(l.fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (auto& l : listeners_) ::close(l.fd);
    // Connections still open end when their peers go; wait for their threads.
    while (active_.load() > 0) std::this_thread::sleep_for(10ms);
  }
  uint16_t port(int i) const { return listeners_[i].port; }

 private:
  struct Listening {
    int fd = -1;
    uint16_t port = 0;
  };
  void Accept(int fd) {
    while (!stop_) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
        return;
      }
      active_++;
      std::thread([this, c] {
        cl::SetTimeouts(c, 60s);
        std::vector<uint8_t> buf(65536);
        for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
          if (!cl::SendAll(c, buf.data(), size_t(n))) break;
        }
        ::close(c);
        active_--;
      }).detach();
    }
  }
  Listening listeners_[2];
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
};

struct Totals {
  std::atomic<uint64_t> bytesChecked{0}, completed{0}, abandoned{0}, mismatches{0}, failures{0};
  std::atomic<uint64_t> viaSS{0}, direct{0};
};

// The body's bytes, made from a seed as they are needed (xorshift64*).
struct BodyStream {
  uint64_t s;
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      s ^= s >> 12;
      s ^= s << 25;
      s ^= s >> 27;
      p[i] = uint8_t((s * 0x2545F4914F6CDD1DULL) >> 56);
    }
  }
};

class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void Add(const uint8_t* p, size_t n) { EVP_DigestUpdate(c_, p, n); }
  std::array<uint8_t, 32> Done() {
    std::array<uint8_t, 32> d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(c_, d.data(), &len);
    return d;
  }

 private:
  EVP_MD_CTX* c_;
};

enum class Outcome { kChecked, kAbandoned, kMismatch, kFailed };

// One connection: the body written and its echo read at the same time (non-blocking, poll),
// until `stop_at` bytes went out when it is abandoned, else until the whole echo is back.
Outcome OneConnection(uint16_t mixed, uint16_t dst, size_t len, std::optional<size_t> abandon_at, uint64_t seed,
                      uint64_t* checked) {
  int fd = cl::Socks5Connect(mixed, dst);
  if (fd < 0) return Outcome::kFailed;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  BodyStream body{seed | 1};
  Sha256 sent, got;
  std::vector<uint8_t> out(65536), in(65536);
  size_t written = 0, outLen = 0, outOff = 0, received = 0;
  const size_t writeLimit = abandon_at ? *abandon_at : len;
  Outcome result = Outcome::kFailed;
  for (;;) {
    if (abandon_at && written >= writeLimit) {
      result = Outcome::kAbandoned;
      break;
    }
    if (!abandon_at && received == len) {
      result = sent.Done() == got.Done() ? Outcome::kChecked : Outcome::kMismatch;
      *checked = len;
      break;
    }
    if (outOff == outLen && written < writeLimit) {
      outLen = std::min(out.size(), writeLimit - written);
      outOff = 0;
      body.Fill(out.data(), outLen);
      sent.Add(out.data(), outLen);
    }
    pollfd p{fd, short(POLLIN | (outOff < outLen ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 30000) <= 0) break;  // stalled for 30 s
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, out.data() + outOff, outLen - outOff, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) {
        outOff += size_t(n);
        written += size_t(n);
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n == 0) {
        // The echo ended early: fewer bytes than were sent.
        result = Outcome::kMismatch;
        break;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) {
        if (received + size_t(n) > len) {
          result = Outcome::kMismatch;
          break;
        }
        got.Add(in.data(), size_t(n));
        received += size_t(n);
      }
    }
  }
  ::close(fd);
  return result;
}

void ClientLoop(int index, uint16_t mixed, uint16_t directPort, uint16_t ssPort, Clock::time_point until,
                Totals& t) {
  std::mt19937_64 rng(0x5eed0000u + uint64_t(index));
  std::uniform_real_distribution<double> unit(0, 1);
  while (Clock::now() < until) {
    // Log-uniform: as many bodies of 1-10 bytes as of 1-4 MiB's neighbouring decades.
    size_t len = std::clamp<size_t>(size_t(std::exp(unit(rng) * std::log(double(kMaxBody)))), 1, kMaxBody);
    std::optional<size_t> abandon;
    if (unit(rng) < kAbandonShare) abandon = size_t(unit(rng) * double(len));
    const bool ss = rng() & 1;
    uint64_t checked = 0;
    Outcome o = OneConnection(mixed, ss ? ssPort : directPort, len, abandon, rng(), &checked);
    (ss ? t.viaSS : t.direct)++;
    switch (o) {
      case Outcome::kChecked:
        t.completed++;
        t.bytesChecked += checked;
        break;
      case Outcome::kAbandoned:
        t.abandoned++;
        break;
      case Outcome::kMismatch:
        t.mismatches++;
        break;
      case Outcome::kFailed:
        t.failures++;
        break;
    }
  }
}

struct Sample {
  double at = 0;
  long rss = 0, fds = 0, tracked = 0;
};

int Run(int seconds, int loops) {
  namespace d = zup::interop::dialer;
  cl::RaiseFileLimit();
  EchoServer echo;
  cl::Scratch dir("soak");

  const uint16_t ssPort = cl::FreeLoopbackPort();
  std::string why;
  auto ss = d::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "soak-pass", "-m",
                            "aes-128-gcm", "-n", "65535"},
                           "127.0.0.1", ssPort, (dir.path() / "ss-server.log").string(), &why);
  if (!ss) {
    std::fprintf(stderr, "ss-server did not start: %s\n", why.c_str());
    return 1;
  }

  cl::Core core(ZUP_BENCH_VANTIX_CORE, dir.path() / "core");
  if (!core.linked()) {
    std::fprintf(stderr, "VantixCore did not dial back: %s\n", core.Log().c_str());
    return 1;
  }
  const uint16_t mixed = cl::FreeLoopbackPort();
  const uint16_t api = cl::FreeLoopbackPort();
  const std::string yaml = "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
                           std::to_string(api) +
                           "\nallow-lan: false\nbind-address: 127.0.0.1\nlog-level: warning\nipv6: false\n"
                           "proxies:\n  - {name: soak-ss, type: ss, server: 127.0.0.1, port: " +
                           std::to_string(ssPort) +
                           ", cipher: aes-128-gcm, password: soak-pass, udp: false}\n"
                           "rules:\n  - DST-PORT," + std::to_string(echo.port(1)) + ",soak-ss\n  - MATCH,DIRECT\n";
  if (auto err = core.Apply(yaml); !err.empty()) {
    std::fprintf(stderr, "the configuration was not applied: %s\n", err.c_str());
    return 1;
  }

  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  // A sample a minute; a shorter soak samples four times.
  const auto every = seconds >= 120 ? std::chrono::seconds(60) : std::chrono::seconds(std::max(1, seconds / 4));
  auto sample = [&] {
    Sample s;
    s.at = std::chrono::duration<double>(Clock::now() - start).count();
    s.rss = cl::RssKiB(core.pid());
    s.fds = cl::OpenFds(core.pid());
    s.tracked = cl::TrackedConnections(api);
    std::printf("t=%5.0f s  RSS %ld KiB  descriptors %ld  tracked %ld\n", s.at, s.rss, s.fds, s.tracked);
    std::fflush(stdout);
    return s;
  };
  Sample idle = sample();

  Totals totals;
  std::vector<std::thread> clients;
  for (int i = 0; i < loops; i++) {
    clients.emplace_back(ClientLoop, i, mixed, echo.port(0), echo.port(1), until, std::ref(totals));
  }
  std::vector<Sample> samples;
  for (auto next = start + every; next < until + every / 2; next += every) {
    std::this_thread::sleep_until(std::min(next, until));
    samples.push_back(sample());
  }
  for (auto& c : clients) c.join();
  const double ran = std::chrono::duration<double>(Clock::now() - start).count();

  // Every connection has ended on the client side; the core must let go of all of them.
  const auto ended = Clock::now();
  long tracked = cl::TrackedConnections(api);
  while (tracked != 0 && Clock::now() - ended < 30s) {
    std::this_thread::sleep_for(500ms);
    tracked = cl::TrackedConnections(api);
  }
  const double waited = std::chrono::duration<double>(Clock::now() - ended).count();
  Sample last = sample();

  const long first = samples.empty() ? idle.rss : samples.front().rss;
  const long end = samples.empty() ? last.rss : samples.back().rss;
  std::printf("%d loops for %.0f s: %llu connections checked (%llu DIRECT, %llu over ss-server), %llu abandoned, "
              "%llu failed\n",
              loops, ran, (unsigned long long)totals.completed.load(), (unsigned long long)totals.direct.load(),
              (unsigned long long)totals.viaSS.load(), (unsigned long long)totals.abandoned.load(),
              (unsigned long long)totals.failures.load());
  std::printf("bytes checked: %llu (%.1f MiB)\n", (unsigned long long)totals.bytesChecked.load(),
              double(totals.bytesChecked.load()) / (1 << 20));
  std::printf("mismatches: %llu\n", (unsigned long long)totals.mismatches.load());
  std::printf("connections still tracked after the end (watched for up to 30 s, %.1f s taken): %ld\n", waited, tracked);
  std::printf("descriptors: %ld before, %ld after\n", idle.fds, last.fds);
  std::printf("RSS: %ld KiB idle, %ld KiB after the first sample, %ld KiB at the end, %ld KiB after the drain\n",
              idle.rss, first, end, last.rss);
  std::printf("soak_rss_growth_ratio: %.3f\n", first > 0 ? double(end) / double(first) : 0.0);
  return 0;
}

}  // namespace soak_bench

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  int loops = argc > 2 ? std::atoi(argv[2]) : 200;
  return soak_bench::Run(seconds > 0 ? seconds : 600, loops > 0 ? loops : 200);
}

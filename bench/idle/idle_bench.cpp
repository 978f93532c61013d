// Memory per idle relayed connection: N SOCKS5 connections (1000 by default, or the first
// argument) through the optimised VantixCore's mixed port with the rule MATCH,DIRECT to a
// loopback server that echoes one greeting and then holds them, and the same through v2ray
// (socks inbound, freedom outbound), in the same run. Prints each program's RSS before and
// with the connections open, the KiB per connection, and last
// idle_conn_kib_ours_over_v2ray: R.

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "bench/idle/core_link.h"
#include "tests/interop/dialer/peer.h"

namespace idle_bench {

namespace cl = zup::bench::corelink;
using namespace std::chrono_literals;

constexpr size_t kGreeting = 16;
constexpr int kWarmup = 32;

// Accepts, echoes each connection's greeting once and keeps it open until Drop.
class HoldServer {
 public:
  HoldServer() {
    fd_ = cl::ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    Drop();
  }
  uint16_t port() const { return port_; }
  void Drop() {
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      cl::SetTimeouts(c, 10s);
      uint8_t b[kGreeting];
      if (!cl::RecvAll(c, b, sizeof b) || !cl::SendAll(c, b, sizeof b)) {
        ::close(c);
        continue;
      }
      std::lock_guard lock(mu_);
      held_.push_back(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

// Opens a connection through the SOCKS port and has its greeting echoed; -1 on failure.
int OpenEchoed(uint16_t socks, uint16_t server) {
  int fd = cl::Socks5Connect(socks, server);
  if (fd < 0) return -1;
  uint8_t out[kGreeting], in[kGreeting];
  for (size_t i = 0; i < kGreeting; i++) out[i] = uint8_t(i * 7 + 1);
  if (!cl::SendAll(fd, out, sizeof out) || !cl::RecvAll(fd, in, sizeof in) || std::memcmp(in, out, sizeof in) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Figures {
  long before = 0, with = 0, after = 0;  // KiB: settled, with the connections, after closing them
  int opened = 0;
  double PerConn() const { return opened > 0 ? double(with - before) / opened : 0; }
};

// Measures one program: warm-up connections opened and closed, the RSS settled, n connections
// opened and held, the RSS again, then all closed.
Figures Measure(pid_t pid, uint16_t socks, HoldServer& server, int n) {
  Figures f;
  for (int i = 0; i < kWarmup; i++) {
    int fd = OpenEchoed(socks, server.port());
    if (fd >= 0) ::close(fd);
  }
  server.Drop();
  std::this_thread::sleep_for(2s);
  f.before = cl::RssKiB(pid);
  // IDLE_BENCH_PAUSE=<s> holds the settled state and then the idle connections that long, so
  // a memory profiler can be attached to the program and read what the connections add.
  const auto pause = std::chrono::seconds(std::atoi(std::getenv("IDLE_BENCH_PAUSE") ? std::getenv("IDLE_BENCH_PAUSE") : "0"));
  if (pause.count() > 0) {
    std::fprintf(stderr, "pid %d settled; opening in %lld s\n", int(pid), (long long)pause.count());
    std::this_thread::sleep_for(pause);
  }
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = OpenEchoed(socks, server.port());
    if (fd < 0) break;
    fds.push_back(fd);
  }
  f.opened = int(fds.size());
  std::this_thread::sleep_for(2s);
  f.with = cl::RssKiB(pid);
  if (pause.count() > 0) {
    std::fprintf(stderr, "pid %d holds %d connections for %lld s\n", int(pid), f.opened, (long long)pause.count());
    std::this_thread::sleep_for(pause);
  }
  for (int fd : fds) ::close(fd);
  server.Drop();
  std::this_thread::sleep_for(2s);
  f.after = cl::RssKiB(pid);
  return f;
}

void Print(const char* who, const Figures& f) {
  std::printf("%s: RSS %ld KiB settled, %ld KiB with %d idle connections, %ld KiB after closing them: %.2f KiB per "
              "connection\n",
              who, f.before, f.with, f.opened, f.after, f.PerConn());
}

int Run(int n) {
  cl::RaiseFileLimit();
  HoldServer server;

  Figures ours;
  {
    cl::Scratch dir("idle-core");
    cl::Core core(ZUP_BENCH_VANTIX_CORE, dir.path());
    if (!core.linked()) {
      std::fprintf(stderr, "VantixCore did not dial back: %s\n", core.Log().c_str());
      return 1;
    }
    const uint16_t mixed = cl::FreeLoopbackPort();
    const std::string yaml = "mixed-port: " + std::to_string(mixed) +
                             "\nallow-lan: false\nbind-address: 127.0.0.1\nlog-level: warning\nipv6: false\n"
                             "rules:\n  - MATCH,DIRECT\n";
    if (auto err = core.Apply(yaml); !err.empty()) {
      std::fprintf(stderr, "the configuration was not applied: %s\n", err.c_str());
      return 1;
    }
    ours = Measure(core.pid(), mixed, server, n);
    if (ours.opened < n) std::fprintf(stderr, "the core's log:\n%s\n", core.Log().c_str());
  }

  Figures v2;
  {
    namespace d = zup::interop::dialer;
    cl::Scratch dir("idle-v2ray");
    const uint16_t port = cl::FreeLoopbackPort();
    const std::string conf = (dir.path() / "config.json").string();
    std::ofstream(conf) << cl::Json{{"log", {{"loglevel", "warning"}}},
                                    {"inbounds",
                                     {{{"listen", "127.0.0.1"},
                                       {"port", port},
                                       {"protocol", "socks"},
                                       {"settings", {{"auth", "noauth"}, {"udp", false}}}}}},
                                    {"outbounds", {{{"protocol", "freedom"}}}}}
                               .dump();
    std::string why;
    auto peer = d::Peer::Start({"v2ray", "-config", conf}, "127.0.0.1", port, (dir.path() / "v2ray.log").string(), &why);
    if (!peer) {
      std::fprintf(stderr, "v2ray did not start: %s\n", why.c_str());
      return 1;
    }
    v2 = Measure(peer->pid(), port, server, n);
  }

  Print("ours (VantixCore, mixed port, MATCH,DIRECT)", ours);
  Print("v2ray (socks inbound, freedom outbound)", v2);
  if (ours.opened != n || v2.opened != n) {
    std::fprintf(stderr, "not every connection was opened (ours %d, v2ray %d of %d)\n", ours.opened, v2.opened, n);
    return 1;
  }
  std::printf("idle_conn_kib_ours_over_v2ray: %.3f\n", v2.PerConn() > 0 ? ours.PerConn() / v2.PerConn() : 0.0);
  return 0;
}

}  // namespace idle_bench

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  return idle_bench::Run(n > 0 ? n : 1000);
}

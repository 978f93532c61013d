// ./dev bench dns_server
//
// dnsperf against dnsmasq answering from its cache, then against the local DNS server (the
// full handler chain and the resolver's cache), both with unbound behind them and the same
// query list, then dnsmasq again. Each side is warmed so every name is cached before the
// measured run. The last line is the ratio of the two query rates.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/engine/dns/interop/peer.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"

using namespace engine;
using namespace engine::dns;
using namespace std::chrono_literals;

namespace {

constexpr int kNames = 2000;
constexpr int kSeconds = 5;

std::string Zone() {
  std::string out;
  for (int i = 0; i < kNames; i++)
    out += "  local-data: \"h" + std::to_string(i) + ".test. 3600 IN A 192.0.2." + std::to_string(i % 250 + 1) + "\"\n";
  return out;
}

double DnsPerf(uint16_t port, const std::string& data, int seconds) {
  std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + data + " -l " +
                    std::to_string(seconds) + " -c 4 -q 200 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Queries lost:\\s+([0-9]+)")) && m[1] != "0")
    std::fprintf(stderr, "port %u: %s queries lost\n", port, m[1].str().c_str());
  if (std::regex_search(out, m, std::regex("Queries per second:\\s+([0-9.]+)"))) return std::stod(m[1]);
  std::fprintf(stderr, "dnsperf said:\n%s\n", out.c_str());
  return 0;
}

// dnsmasq forwarding to unbound with a cache large enough for every name.
class CachingDnsmasq {
 public:
  explicit CachingDnsmasq(const std::string& upstream_port) {
    port_ = interop::FreePort();
    std::vector<std::string> args = {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                     "--bind-interfaces", "--listen-address=127.0.0.1", "--pid-file=",
                                     "-p", std::to_string(port_), "--server=127.0.0.1#" + upstream_port,
                                     "--cache-size=10000", "--dns-forward-max=1000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ready_ = pid_ > 0 && interop::Answers(port_, std::chrono::seconds(10));
  }
  ~CachingDnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace

int main() {
  interop::Unbound peer("  num-threads: 1\n  msg-cache-size: 64m\n  rrset-cache-size: 64m\n" + Zone());
  if (!peer.Ready()) {
    std::printf("unbound did not start\n");
    return 1;
  }
  CachingDnsmasq dnsmasq(std::to_string(peer.Port()));
  if (!dnsmasq.Ready()) {
    std::printf("dnsmasq did not start\n");
    return 1;
  }
  std::string data = (std::filesystem::temp_directory_path() / ("zup-dnsperf-server-" + std::to_string(getpid()))).string();
  {
    std::ofstream f(data);
    for (int i = 0; i < kNames; i++) f << "h" << i << ".test A\n";
  }

  (void)DnsPerf(dnsmasq.Port(), data, 1);  // fills dnsmasq's cache
  const double before = DnsPerf(dnsmasq.Port(), data, kSeconds);

  Config cfg;
  cfg.NameServer = {NameServer{"", peer.Addr(), nullptr, "", {}, false}};
  auto resolvers = std::make_shared<Resolvers>(NewResolver(cfg));
  auto enhancer = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  const uint16_t port = interop::FreePort();
  double ours = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    ReCreateServer("127.0.0.1:" + std::to_string(port), std::make_shared<InboundListenConfig>(),
                   NewService(newHandler(resolvers, enhancer)));
    for (int i = 0; i < 200 && !(CurrentServer() && CurrentServer()->UDPAddr()); i++) co_await SleepFor(10ms);
  });
  // The engine loop runs as the engine runs it (io_context::run), not one handler at a time.
  std::thread perf([&] {
    (void)DnsPerf(port, data, 1);  // fills the resolver's cache
    ours = DnsPerf(port, data, kSeconds);
    Post([] {
      ReCreateServer("", nullptr, nullptr);
      Loop().stop();
    });
  });
  Loop().restart();
  Loop().run();
  perf.join();

  const double after = DnsPerf(dnsmasq.Port(), data, kSeconds);
  const double theirs = (before + after) / 2;
  std::filesystem::remove(data);
  std::printf("dnsmasq from its cache: %.0f queries/s (%.0f before, %.0f after)\n", theirs, before, after);
  std::printf("local server from its cache: %.0f queries/s\n", ours);
  std::printf("local_server_vs_dnsmasq_cached: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}

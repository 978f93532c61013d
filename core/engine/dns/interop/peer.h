#pragma once
// unbound on a free loopback port with a zone of crafted answers, started and stopped by the
// test that needs it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/interop/dialer/peer.h"

namespace engine::dns::interop {

using zup::interop::dialer::FreePort;

// Asks a fixed query over UDP until an answer comes or the time is up.
inline bool Answers(uint16_t port, std::chrono::milliseconds limit) {
  static const unsigned char q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'o', 'k', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto until = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < until) {
    ::sendto(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    unsigned char buf[512];
    ok = ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return ok;
}

class Unbound {
 public:
  // extra: more "server:" lines (local-zone / local-data).
  explicit Unbound(const std::string& extra) {
    port_ = FreePort();
    dir_ = std::filesystem::temp_directory_path() / ("zup-unbound-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "unbound.conf") << "server:\n"
                                         << "  interface: 127.0.0.1\n  port: " << port_ << "\n"
                                         << "  do-daemonize: no\n  use-syslog: no\n  username: \"\"\n  chroot: \"\"\n"
                                         << "  directory: \"" << dir_.string() << "\"\n  pidfile: \"\"\n"
                                         << "  logfile: \"" << (dir_ / "log").string() << "\"\n"
                                         << "  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
                                         << "  module-config: \"iterator\"\n  do-not-query-localhost: yes\n"
                                         << "  local-zone: \"test.\" static\n  local-data: \"ok.test. 60 IN A 192.0.2.99\"\n"
                                         << extra << "remote-control:\n  control-enable: no\n";
    std::string conf = (dir_ / "unbound.conf").string();
    const char* argv[] = {"unbound", "-d", "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "unbound", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    ready_ = pid_ > 0 && Answers(port_, std::chrono::seconds(10));
  }
  ~Unbound() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::filesystem::path dir_;
};

// dnsmasq on a free loopback port answering fixed addresses, as a second upstream; extra
// options (a forwarding server, a cache size) come after the addresses.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& addresses, const std::vector<std::string>& extra = {}) {
    port_ = FreePort();
    std::vector<std::string> args = {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                     "--bind-interfaces", "--listen-address=127.0.0.1", "--pid-file=",
                                     "-p", std::to_string(port_), "--address=/test/192.0.2.99"};
    for (const auto& a : addresses) args.push_back("--address=" + a);
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ready_ = pid_ > 0 && Answers(port_, std::chrono::seconds(10));
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// Runs dnsperf over the query file for the given seconds (4 clients, 200 queries in flight)
// and returns its "Queries per second" figure; lost queries are reported on stderr.
inline double DnsPerf(uint16_t port, const std::string& data, int seconds) {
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

}  // namespace engine::dns::interop

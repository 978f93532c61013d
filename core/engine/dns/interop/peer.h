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
#include <memory>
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
                                         << "  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
                                         << "  module-config: \"iterator\"\n  do-not-query-localhost: yes\n"
                                         << "  local-zone: \"test.\" static\n  local-data: \"ok.test. 60 IN A 192.0.2.99\"\n"
                                         << extra << "remote-control:\n  control-enable: no\n";
    std::string conf = (dir_ / "unbound.conf").string();
    // Without a log file unbound logs to stderr, which goes to the peer's log.
    peer_ = zup::interop::dialer::Peer::Start(
        {"unbound", "-d", "-c", conf}, [this] { return Answers(port_, std::chrono::milliseconds(100)); },
        "answering on port " + std::to_string(port_), (dir_ / "log").string(), &why_);
  }
  ~Unbound() {
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;
  bool Ready() const { return peer_ != nullptr; }
  // Why it is not ready (a missing program, or its exit or silence with its log's tail).
  const std::string& Why() const { return why_; }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<zup::interop::dialer::Peer> peer_;
  std::string why_;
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
    log_ = (std::filesystem::temp_directory_path() /
            ("zup-dnsmasq-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".log"))
               .string();
    peer_ = zup::interop::dialer::Peer::Start(
        args, [this] { return Answers(port_, std::chrono::milliseconds(100)); },
        "answering on port " + std::to_string(port_), log_, &why_);
  }
  ~Dnsmasq() {
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  bool Ready() const { return peer_ != nullptr; }
  // Why it is not ready (a missing program, or its exit or silence with its log's tail).
  const std::string& Why() const { return why_; }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_ = 0;
  std::string log_;
  std::unique_ptr<zup::interop::dialer::Peer> peer_;
  std::string why_;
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

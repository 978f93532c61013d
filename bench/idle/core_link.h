#pragma once
// The real VantixCore for the memory benchmarks: started against a Unix-socket link that this
// program plays the client of, given a home folder and a configuration (initOrvex,
// setupConfig), and observed from outside: its RSS, its open descriptors, and the connections
// its control API lists. Also the blocking loopback helpers the benchmarks' clients share.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zup::bench::corelink {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Raises the soft descriptor limit to the hard one (children inherit it).
inline void RaiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Resident set of a process in KiB (0 when it is gone).
inline long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

inline long OpenFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return n;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening loopback socket on a port the kernel picks; its port in *port.
inline int ListenLoopback(uint16_t* port, int backlog = 4096) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline uint16_t FreeLoopbackPort() {
  uint16_t port = 0;
  int fd = ListenLoopback(&port, 1);
  if (fd >= 0) ::close(fd);
  return port;
}

// Blocking I/O with a per-call time-out (SO_RCVTIMEO / SO_SNDTIMEO).
inline void SetTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool SendAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    b += w;
    n -= size_t(w);
  }
  return true;
}

inline bool RecvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    b += r;
    n -= size_t(r);
  }
  return true;
}

// A connection through a SOCKS5 server without authentication to 127.0.0.1:dst; -1 on failure.
// The socket is left blocking with the given time-outs.
inline int Socks5Connect(uint16_t proxy, uint16_t dst, std::chrono::milliseconds timeout = 10s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd, timeout);
  sockaddr_in a = Loopback(proxy);
  const uint8_t hello[] = {5, 1, 0};
  uint8_t reply[10];
  uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(dst >> 8), uint8_t(dst)};
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SendAll(fd, hello, sizeof hello) &&
            RecvAll(fd, reply, 2) && reply[0] == 5 && reply[1] == 0 && SendAll(fd, req, sizeof req) &&
            RecvAll(fd, reply, 4) && reply[0] == 5 && reply[1] == 0;
  if (ok) {
    // The bound address: IPv4 (4 + 2 bytes) or IPv6 (16 + 2).
    size_t rest = reply[3] == 4 ? 18 : 6;
    uint8_t tail[18];
    ok = reply[3] != 3 && RecvAll(fd, tail, rest);
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The HTTP body of GET path from 127.0.0.1:port (empty on failure).
inline std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeouts(fd, 10s);
  sockaddr_in a = Loopback(port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (SendAll(fd, req.data(), req.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  auto body = out.find("\r\n\r\n");
  if (out.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return {};
  std::string rest = out.substr(body + 4);
  if (out.find("Transfer-Encoding: chunked") == std::string::npos &&
      out.find("transfer-encoding: chunked") == std::string::npos) {
    return rest;
  }
  std::string plain;
  for (size_t at = 0;;) {
    size_t eol = rest.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t n = std::strtoul(rest.c_str() + at, nullptr, 16);
    if (n == 0) break;
    plain += rest.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return plain;
}

// VantixCore with a home folder of its own, its console output in <home>/core.log.
class Core {
 public:
  Core(const std::string& program, const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "home");
    const std::string sock = (dir_ / "link.sock").string();
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ::unlink(sock.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 1) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (dir_ / "core.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // ZUP_BENCH_CORE_WRAPPER runs the core under a tool (words split at spaces, e.g.
    // "heaptrack -o /tmp/core"); the figures of the process then are the tool's.
    std::vector<std::string> args;
    if (const char* w = std::getenv("ZUP_BENCH_CORE_WRAPPER")) {
      std::string word;
      for (const char* p = w;; ++p) {
        if (*p == ' ' || *p == 0) {
          if (!word.empty()) args.push_back(word);
          word.clear();
          if (*p == 0) break;
        } else {
          word += *p;
        }
      }
    }
    args.push_back(program);
    args.push_back(sock);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Thousands of loopback clients: the loop guard would take a client whose port equals one
    // of the core's own outgoing ports (Linux reuses ports across destinations) for a loop.
    ::setenv("DISABLE_LOOPBACK_DETECTOR", "1", 1);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ <= 0) return;
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 30000) == 1) conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ >= 0) SetTimeouts(conn_, 60s);
  }
  ~Core() {
    if (drain_.joinable()) {
      ::shutdown(conn_, SHUT_RDWR);
      drain_.join();
    }
    if (conn_ >= 0) ::close(conn_);
    if (listen_ >= 0) ::close(listen_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool linked() const { return conn_ >= 0; }
  pid_t pid() const { return pid_; }
  std::string Log() const {
    std::ifstream f(dir_ / "core.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Sends an action and returns its reply's "data" (null on failure).
  Json Call(const std::string& method, const Json& data) {
    const std::string id = std::to_string(++next_id_);
    std::string line = Json{{"id", id}, {"method", method}, {"data", data.dump()}}.dump() + "\n";
    if (!SendAll(conn_, line.data(), line.size())) return nullptr;
    for (;;) {
      auto l = ReadLine();
      if (!l) return nullptr;
      Json j = Json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", "") == id) return j.value("data", Json());
    }
  }

  // initOrvex with the home folder, setupConfig of `yaml`, startListener; the failure text
  // ("" when applied and listening).
  std::string Apply(const std::string& yaml) {
    Json init = Call("initOrvex", Json{{"home-dir", (dir_ / "home").string()}, {"version", 1}});
    if (init != true) return "initOrvex failed: " + init.dump();
    std::ofstream(dir_ / "home" / "config.yaml") << yaml;
    Json r = Call("setupConfig", Json::object());
    if (!r.is_string()) return "setupConfig: " + r.dump();
    if (!r.get<std::string>().empty()) return r.get<std::string>();
    // The listeners run once the client asks for them.
    Json started = Call("startListener", Json::object());
    if (started != true) return "startListener: " + started.dump();
    // From now on the link is only read and dropped: the core pushes an event per connection,
    // and a client that stops reading would have them queue up in the core's memory.
    drain_ = std::thread([fd = conn_] {
      char tmp[65536];
      while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
      }
    });
    return "";
  }

 private:
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      ssize_t n = ::recv(conn_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, size_t(n));
    }
  }

  std::filesystem::path dir_;
  int listen_ = -1, conn_ = -1;
  pid_t pid_ = -1;
  int next_id_ = 0;
  std::string buf_;
  std::thread drain_;
};

// The connections the control API on `port` lists (-1 when it did not answer).
inline long TrackedConnections(uint16_t port) {
  std::string body = HttpGet(port, "/connections");
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return -1;
  const Json& c = j["connections"];
  return c.is_array() ? long(c.size()) : 0;
}

// A fresh folder under the system's temporary one, removed at the end.
class Scratch {
 public:
  explicit Scratch(const std::string& tag) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("zup-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zup::bench::corelink

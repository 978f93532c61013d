#include "tests/interop/dialer/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace zup::interop::dialer {

namespace {

bool MakeAddr(const std::string& host, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

namespace {

bool Binds(const sockaddr_storage& ss, socklen_t len, int type) {
  int fd = socket(ss.ss_family, type, 0);
  if (fd < 0) return false;
  bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// The first port the kernel hands out to outgoing connections and to bind(0).
uint16_t EphemeralLow() {
  FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  unsigned lo = 32768, hi = 60999;
  if (f) {
    if (fscanf(f, "%u %u", &lo, &hi) != 2) lo = 32768;
    fclose(f);
  }
  return static_cast<uint16_t>(lo);
}

}  // namespace

uint16_t FreePort(const std::string& host) {
  sockaddr_storage ss;
  socklen_t len;
  if (!MakeAddr(host, 0, &ss, &len)) return 0;
  // Below the ephemeral range, so no outgoing connection of a parallel test can take the port
  // between this check and the peer's bind; free for TCP and UDP, as DNS and SOCKS peers
  // listen on both.
  const uint16_t high = EphemeralLow();
  const uint16_t low = 10000;
  if (high > low + 100) {
    static std::atomic<uint32_t> next{static_cast<uint32_t>(getpid()) * 7919u};
    for (int attempt = 0; attempt < 500; attempt++) {
      uint16_t port = static_cast<uint16_t>(low + next.fetch_add(4099) % (high - low));
      if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
      else
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
      if (Binds(ss, len, SOCK_STREAM) && Binds(ss, len, SOCK_DGRAM)) return port;
    }
  }
  MakeAddr(host, 0, &ss, &len);
  int fd = socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  close(fd);
  return port;
}

std::string ProgramPath(const std::string& name) {
  // A name with a slash is a path already (a program the test built or wrote).
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string p = dir + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    start = end + 1;
  }
  return {};
}

bool HaveProgram(const std::string& name) { return !ProgramPath(name).empty(); }

std::string SourcePath(const std::string& relative) {
  static const std::string root = [] {
    if (const char* env = std::getenv("ZUP_SOURCE_DIR"); env && *env) return std::string(env);
    std::error_code ec;
    auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      std::ifstream cache(dir / "CMakeCache.txt");
      std::string line;
      while (std::getline(cache, line)) {
        if (line.starts_with("CMAKE_HOME_DIRECTORY:INTERNAL=")) return line.substr(line.find('=') + 1);
      }
    }
    return std::string(".");
  }();
  return (std::filesystem::path(root) / relative).string();
}

std::string CommandOutput(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool Accepts(const std::string& host, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len;
  if (!MakeAddr(host, port, &ss, &len)) return false;
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

namespace peer_detail {

// Peers a program keeps in leaked statics are never destroyed; without this they would
// outlive the program (an orphan server per run, holding its ports and any inherited pipe).
struct LivePeers {
  std::mutex mu;
  std::set<pid_t> pids;
  pid_t owner = getpid();  // a forked child must not stop its parent's peers
};

LivePeers& Live() {
  static auto* live = [] {
    auto* l = new LivePeers();
    std::atexit([] {
      auto& lp = Live();
      std::lock_guard lock(lp.mu);
      if (getpid() != lp.owner) return;
      for (pid_t p : lp.pids) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      lp.pids.clear();
    });
    return l;
  }();
  return *live;
}

void Track(pid_t pid, bool live) {
  auto& lp = Live();
  std::lock_guard lock(lp.mu);
  if (live) {
    lp.pids.insert(pid);
  } else {
    lp.pids.erase(pid);
  }
}

}  // namespace peer_detail

std::unique_ptr<Peer> Peer::Start(const std::vector<std::string>& argv, const std::string& host, uint16_t port,
                                  const std::string& log_file, std::string* why, std::chrono::milliseconds timeout) {
  std::string prog = ProgramPath(argv.at(0));
  if (prog.empty()) {
    *why = argv[0] + " is not installed";
    return nullptr;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *why = "cannot start " + prog + ": " + std::strerror(rc);
    return nullptr;
  }
  peer_detail::Track(pid, true);
  std::unique_ptr<Peer> peer(new Peer(pid));
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Accepts(host, port)) return peer;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      peer_detail::Track(pid, false);
      peer->pid_ = 0;
      *why = prog + " exited before listening (see " + log_file + ")";
      return nullptr;
    }
    // Polling a port the peer has not opened yet; there is no event to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *why = prog + " did not listen on port " + std::to_string(port);
  return nullptr;
}

Peer::~Peer() {
  if (pid_ <= 0) return;
  peer_detail::Track(pid_, false);
  kill(pid_, SIGTERM);
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace zup::interop::dialer

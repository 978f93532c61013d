#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/engine/hub/route/restart.h"
#include "core/engine/hub/route/testutil_test.h"
#include "nlohmann/json.hpp"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

extern char** environ;

namespace engine::hub::route {
namespace {

using zup::interop::dialer::CommandOutput;

// The client's side of the link to a real core: a Unix socket the core dials, and the peer
// check the client makes (the dialling process must be the one it started).
class LinkedCore {
 public:
  // tcp: a loopback port as the client program uses, else a socket file.
  LinkedCore(const std::string& dir, bool tcp) : dir_(dir), tcp_(tcp) {
    if (tcp) {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      path_ = std::to_string(port_);
    } else {
      path_ = dir + "/link.sock";
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
      ::unlink(path_.c_str());
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ::listen(listen_fd_, 4);
    const char* core = std::getenv("ZUP_VANTIX_CORE");
    std::vector<std::string> args{core ? core : "", path_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"HOME=" + dir, "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("ASAN_OPTIONS=") || v.starts_with("UBSAN_OPTIONS=") || v.starts_with("LSAN_OPTIONS="))
        env.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/core.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~LinkedCore() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Accepts the next dial-back; the peer's process id, or -1. Over TCP the peer is the
  // process holding the peer's socket, found as the client finds it (/proc/net/tcp, then
  // /proc/<pid>/fd of the started process).
  pid_t Accept(int timeout_ms = 30000) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    if (conn_ >= 0) ::close(conn_);
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    conn_ = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    buf_.clear();
    if (tcp_) return HoldsSocket(pid_, ntohs(peer.sin_port)) ? pid_ : -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (conn_ < 0 || ::getsockopt(conn_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.pid;
  }
  // Sends one action and waits for its reply's data; none at the end of the link.
  std::optional<nlohmann::json> Call(const std::string& id, const std::string& method, const std::string& data) {
    std::string line = nlohmann::json{{"id", id}, {"method", method}, {"data", data}}.dump() + "\n";
    if (::send(conn_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
    for (;;) {
      auto l = ReadLine();
      if (!l) return std::nullopt;
      auto j = nlohmann::json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", "") == id) return j["data"];
    }
  }
  // True when the link ends within the time-out (lines before the end are skipped).
  bool WaitEnd(int timeout_ms = 30000) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < limit) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(conn_, tmp, sizeof tmp);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char tmp[4096];
      ssize_t n = ::read(conn_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  bool HoldsSocket(pid_t pid, uint16_t peer_port) const {
    std::ifstream in("/proc/net/tcp");
    std::string line, inode;
    char local[64], remote[64];
    while (std::getline(in, line)) {
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), " %*d: %63s %63s %*x %*s %*s %*s %*d %*d %lu", local, remote, &ino) != 3) continue;
      std::string l(local), r(remote);
      auto port_of = [](const std::string& a) { return static_cast<uint16_t>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16)); };
      if (port_of(l) == peer_port && port_of(r) == port_) inode = std::to_string(ino);
    }
    if (inode.empty()) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(fd.path(), lec).string() == "socket:[" + inode + "]") return true;
    }
    return false;
  }

  std::string dir_, path_;
  bool tcp_ = false;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int conn_ = -1;
  pid_t pid_ = -1;
  std::string buf_;
};

std::string Cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RouteRestart, SameProcessDialsBackAfterRestart) {
  const char* core = std::getenv("ZUP_VANTIX_CORE");
  if (!core || !*core) GTEST_SKIP() << "ZUP_VANTIX_CORE is not set";
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "loopback TCP link" : "socket file link");
    route_testing::TestFolder folder;
    std::filesystem::remove_all(folder.path() + "/home");
    const std::string home = folder.path() + "/home";
    std::filesystem::create_directories(home);
    const uint16_t port = zup::interop::dialer::FreePort();
    folder.Write("home/config.yaml", "external-controller: 127.0.0.1:" + std::to_string(port) + "\nsecret: s3cret\n");
    LinkedCore link(folder.path(), tcp);
    ASSERT_GT(link.pid(), 0);
    ASSERT_EQ(link.Accept(), link.pid());
    const std::string init = nlohmann::json{{"home-dir", home}, {"version", 1}}.dump();
    ASSERT_TRUE(link.Call("1", "initOrvex", init).has_value());
    ASSERT_TRUE(link.Call("2", "setupConfig", "{}").has_value());
    const std::string args_before = Cmdline(link.pid());
    const std::string api = "http://127.0.0.1:" + std::to_string(port);
    const std::string auth = " -H 'Authorization: Bearer s3cret' ";
    EXPECT_EQ(CommandOutput("curl -s --max-time 10" + auth + api + "/"), "{\"hello\":\"dravik\"}\n");
    EXPECT_EQ(CommandOutput("curl -s --max-time 10 -o /dev/null -w '%{http_code}'" + auth + api + "/restart"), "405");
    // The reply arrives before the process replaces itself.
    EXPECT_EQ(CommandOutput("curl -s --max-time 10 -X POST" + auth + api + "/restart"), "{\"status\":\"ok\"}\n");
    EXPECT_TRUE(link.WaitEnd());
    // The same process, with the same arguments, dials the client again: a client that admits
    // only the process it started takes this one back.
    EXPECT_EQ(link.Accept(), link.pid());
    EXPECT_EQ(Cmdline(link.pid()), args_before);
    ASSERT_TRUE(link.Call("3", "initOrvex", init).has_value());
    ASSERT_TRUE(link.Call("4", "setupConfig", "{}").has_value());
    EXPECT_EQ(CommandOutput("curl -s --max-time 10" + auth + api + "/"), "{\"hello\":\"dravik\"}\n");
    std::ifstream log(folder.path() + "/core.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("restarting: \\\"" + std::string(core)), std::string::npos) << text.substr(0, 2000);
    std::filesystem::remove(folder.path() + "/core.log");
  }
}

// Hundreds of half-sent requests to the control API of a real core whose descriptors are
// few: each is refused at its head and closed, so the mixed port still relays and an
// authorised request still answers. Held open, they would take every descriptor.
TEST(RouteLimits, HalfSentRequestsLeaveTheProxyAndTheApiWorking) {
  const char* core = std::getenv("ZUP_VANTIX_CORE");
  if (!core || !*core) GTEST_SKIP() << "ZUP_VANTIX_CORE is not set";
  ZUP_NEED_PROGRAMS("curl");
  route_testing::TestFolder folder;
  std::filesystem::remove_all(folder.path() + "/home");
  const std::string home = folder.path() + "/home";
  std::filesystem::create_directories(home);
  const uint16_t api_port = zup::interop::dialer::FreePort(), mixed = zup::interop::dialer::FreePort();
  folder.Write("home/config.yaml", "mode: direct\nmixed-port: " + std::to_string(mixed) +
                                       "\nexternal-controller: 127.0.0.1:" + std::to_string(api_port) +
                                       "\nsecret: s3cret\n");
  LinkedCore link(folder.path(), true);
  ASSERT_GT(link.pid(), 0);
  ASSERT_EQ(link.Accept(), link.pid());
  const std::string init = nlohmann::json{{"home-dir", home}, {"version", 1}}.dump();
  ASSERT_TRUE(link.Call("1", "initOrvex", init).has_value());
  ASSERT_TRUE(link.Call("2", "setupConfig", "{}").has_value());
  ASSERT_TRUE(link.Call("3", "startListener", "").has_value());
  const std::string api = "http://127.0.0.1:" + std::to_string(api_port);
  const std::string auth = " -H 'Authorization: Bearer s3cret' ";
  ASSERT_EQ(CommandOutput("curl -s --max-time 10" + auth + api + "/"), "{\"hello\":\"dravik\"}\n");
  const std::string via_proxy = "curl -sS --max-time 10 -x http://127.0.0.1:" + std::to_string(mixed) + auth + api + "/ 2>&1";
  ASSERT_EQ(CommandOutput(via_proxy), "{\"hello\":\"dravik\"}\n") << [&] {
    std::ifstream log(folder.path() + "/core.log");
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>()).substr(0, 3000);
  }();
  const rlimit few{256, 256};
  ASSERT_EQ(::prlimit(link.pid(), RLIMIT_NOFILE, &few, nullptr), 0);

  const std::string half = "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100000\r\n\r\n{\"mode\":";
  std::vector<int> open;
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(api_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1 && (p.revents & POLLOUT)) (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    open.push_back(fd);  // kept open on this side all along
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(CommandOutput(via_proxy), "{\"hello\":\"dravik\"}\n");
  EXPECT_EQ(CommandOutput("curl -s --max-time 10" + auth + api + "/version").substr(0, 14), "{\"halden\":true");
  int refused = 0;
  for (int fd : open) {
    char buf[64] = {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1 && ::recv(fd, buf, sizeof buf - 1, 0) > 0 &&
        std::string_view(buf).starts_with("HTTP/1.1 401 ")) {
      ++refused;
    }
    ::close(fd);
  }
  EXPECT_EQ(refused, 400);
}

TEST(RouteRestart, ArgumentsQuoted) {
  EXPECT_EQ(QuoteArgs({}), "[]");
  EXPECT_EQ(QuoteArgs({"/tmp/link.sock", "a \"b\""}), "[\"/tmp/link.sock\" \"a \\\"b\\\"\"]");
}

}  // namespace
}  // namespace engine::hub::route

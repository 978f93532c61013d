#pragma once
// A client end of the link for tests: a listening socket (Unix or loopback TCP), the real
// VantixCore started against it, lines written and read with time-outs that fail the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zup::testcore {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string CorePath() {
  const char* p = std::getenv("ZUP_VANTIX_CORE");
  return p ? p : "";
}

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("zup-core-" + std::to_string(getpid()) + "-" +
                                                      std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

struct ExitStatus {
  bool exited = false;
  int code = -1;
  bool signalled = false;
};

class CoreProcess {
 public:
  // Listens on a Unix socket in `dir` (or on loopback TCP with `tcp`), starts the core with
  // the socket's path (or port) as its argument, and accepts its dial-back.
  explicit CoreProcess(const std::filesystem::path& dir, bool tcp = false, std::vector<std::string> extra_args = {}) {
    std::string arg;
    if (tcp) {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      arg = std::to_string(ntohs(sa.sin_port));
    } else {
      arg = (dir / "link.sock").string();
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", arg.c_str());
      ::unlink(arg.c_str());
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ::listen(listen_fd_, 4);
    std::vector<std::string> args{CorePath(), arg};
    for (auto& a : extra_args) args.push_back(a);
    Start(args, dir);
    conn_ = AcceptFor(30s);
  }

  // Starts the core with exactly these arguments (no link).
  CoreProcess(std::vector<std::string> args, const std::filesystem::path& dir) { Start(args, dir); }

  ~CoreProcess() {
    if (conn_ >= 0) ::close(conn_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool linked() const { return conn_ >= 0; }

  void SendLine(const std::string& line) {
    std::string out = line + "\n";
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(conn_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void Send(const std::string& id, const std::string& method, Json data = nullptr) {
    Json j{{"id", id}, {"method", method}, {"data", data}};
    SendLine(j.dump());
  }

  // The next line, or none at the end of the stream or after the time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // The core's console output is drained too, so a full pipe never stalls it.
      pollfd p[2] = {{conn_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
      if (p[1].revents) DrainOutput();
      if (!p[0].revents) continue;
      char tmp[65536];
      ssize_t n = ::recv(conn_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // The next line parsed; events are kept aside when `skip_events`.
  std::optional<Json> Read(std::chrono::milliseconds timeout = 60s, bool skip_events = true) {
    for (;;) {
      auto line = ReadLine(timeout);
      if (!line) return std::nullopt;
      Json j = Json::parse(*line, nullptr, false);
      if (skip_events && j.is_object() && j.value("method", "") == "message") {
        events_.push_back(j["data"]);
        continue;
      }
      return j;
    }
  }

  // The reply with this id (other replies and events are kept aside).
  std::optional<Json> ReplyTo(const std::string& id, std::chrono::milliseconds timeout = 60s) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if ((*it)["id"] == id) {
        Json j = *it;
        replies_.erase(it);
        return j;
      }
    }
    for (;;) {
      auto j = Read(timeout);
      if (!j) return std::nullopt;
      if ((*j)["id"] == id) return j;
      replies_.push_back(*j);
    }
  }
  Json Call(const std::string& id, const std::string& method, Json data = nullptr) {
    Send(id, method, std::move(data));
    auto r = ReplyTo(id);
    EXPECT_TRUE(r.has_value()) << "no reply to " << method;
    return r ? *r : Json();
  }
  // The "data" of the reply, for the many replies that are a JSON string.
  std::string CallText(const std::string& id, const std::string& method, Json data = nullptr) {
    Json r = Call(id, method, std::move(data));
    return r.is_object() && r["data"].is_string() ? r["data"].get<std::string>() : "<not a text: " + r.dump() + ">";
  }

  // Waits for an event of the type for which `match` holds; `match` sees each event once,
  // and the events before the match are dropped.
  std::optional<Json> WaitEvent(const std::string& type, const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds timeout = 60s) {
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["type"] == type && match((*it)["data"])) {
          Json j = *it;
          events_.erase(events_.begin(), it + 1);
          return j;
        }
      }
      events_.clear();
      auto line = ReadLine(timeout);
      if (!line) return std::nullopt;
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "message") {
        events_.push_back(j["data"]);
      } else {
        replies_.push_back(j);
      }
    }
  }

  void CloseLink() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

  // The exit status once the process ended; none after the time-out.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = 60s) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        ExitStatus s;
        s.exited = WIFEXITED(st);
        s.code = s.exited ? WEXITSTATUS(st) : -1;
        s.signalled = WIFSIGNALED(st);
        status_ = s;
        return s;
      }
      // No child event to wait on without a signal handler: poll the pipe of its output.
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) DrainOutput();
    }
    return std::nullopt;
  }

  // Everything the process wrote to its standard output and error so far.
  std::string Output() {
    DrainOutput();
    return output_;
  }

 private:
  void Start(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    int pipefd[2];
    ::pipe2(pipefd, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The core's default home would be the user's: point it at the test's directory.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("XDG_CONFIG_HOME=") || std::string_view(*e).starts_with("HOME=")) continue;
      env_text.emplace_back(*e);
    }
    env_text.push_back("HOME=" + dir.string());
    env_text.push_back("XDG_CONFIG_HOME=" + (dir / "xdg").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    out_fd_ = pipefd[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  }

  int AcceptFor(std::chrono::milliseconds timeout) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  void DrainOutput() {
    char tmp[4096];
    for (;;) {
      ssize_t n = ::read(out_fd_, tmp, sizeof tmp);
      if (n <= 0) break;
      output_.append(tmp, static_cast<size_t>(n));
    }
  }

  int listen_fd_ = -1;
  int conn_ = -1;
  int out_fd_ = -1;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string buf_;
  bool eof_ = false;
  std::string output_;
  std::vector<Json> events_;
  std::vector<Json> replies_;
};

// initOrvex with the directory's "home" as the home directory.
inline void InitHome(CoreProcess& core, const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "home");
  Json params{{"home-dir", dir.file("home")}, {"version", 1}};
  Json r = core.Call("init", "initOrvex", params.dump());
  EXPECT_EQ(r["data"], true);
}

}  // namespace zup::testcore

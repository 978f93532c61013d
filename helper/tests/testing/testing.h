#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zup::helper::testing {

struct RunResult {
  int exit_code = -1;  // -1 when killed for running past its time
  std::string out, err;
};

// Runs a program to its end with the given standard input, reading its output; a run
// past the time-out is killed and reported with exit code -1.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A program that runs beside the test; it is killed and reaped when this is destroyed.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& argv, bool pipe_stdin = false);
  // Forks a process that takes on the user uid (and its group uid, no other groups),
  // runs body with the write end of a pipe, and then waits to be ended. The text body
  // wrote up to its first line end, or until it returned, is put in *report (within the
  // time-out). body may make only async-signal-safe calls.
  static Child AsUser(uid_t uid, const std::function<void(int report_fd)>& body, std::string* report,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Writes to its standard input (when piped) and closes it.
  void CloseInput(const std::string& data = {});
  // Waits for it to end; nullopt when it still runs after the time-out. Its output
  // went to the test's own.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

// The user nobody, who owns none of the test's sockets.
inline constexpr uid_t kNobody = 65534;

// A socket listening on 127.0.0.1 at a free port (close-on-exec); -1 on failure.
int ListenLoopback(uint16_t* port);
// Connects to 127.0.0.1:port; -1 on failure. Async-signal-safe.
int ConnectLoopback(uint16_t port);

// A folder of its own (mode 0700), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the stand-in core into dir under name (mode 0755) and returns its path.
std::string CopyTestCore(const std::string& dir, const std::string& name = "core");
// The SHA-256 of a file as sha256sum reports it.
std::string Sha256Sum(const std::string& path);
// Whether a process with this id still exists (a zombie counts as ended).
bool ProcessAlive(pid_t pid);

}  // namespace zup::helper::testing

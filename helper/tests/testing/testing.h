#pragma once

#include <sys/types.h>

#include <chrono>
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

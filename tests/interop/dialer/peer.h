#pragma once
// A peer program for a test: started on a free loopback port, awaited until it accepts
// connections, and stopped (SIGTERM, then SIGKILL) when the fixture goes away.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zup::interop::dialer {

// A port that was free for TCP and UDP a moment ago on the given loopback host, below the
// range the kernel gives outgoing connections.
uint16_t FreePort(const std::string& host = "127.0.0.1");
// Whether the program is found in PATH (or /usr/sbin).
bool HaveProgram(const std::string& name);
// Runs a shell command line and returns what it printed on stdout (add "2>&1" for stderr);
// `status`, when given, gets the exit status (-1 when it did not exit normally).
std::string CommandOutput(const std::string& cmd, int* status = nullptr);
std::string ProgramPath(const std::string& name);
// A file of the repository, for fixtures and test scripts: under $ZUP_SOURCE_DIR (CTest sets
// it), else under the source folder recorded in the CMakeCache.txt of the build tree that
// holds the running program. Builds carry no absolute source paths, so that a cache serves
// every checkout.
std::string SourcePath(const std::string& relative);

class Peer {
 public:
  // Runs argv with its output in log_file; waits until host:port accepts. Returns null
  // (with the reason in *why) when the program does not start or never listens.
  static std::unique_ptr<Peer> Start(const std::vector<std::string>& argv, const std::string& host, uint16_t port,
                                     const std::string& log_file, std::string* why,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Peer();
  pid_t pid() const { return pid_; }

 private:
  explicit Peer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Whether a TCP connect to host:port succeeds now (blocking, for test set-up only).
bool Accepts(const std::string& host, uint16_t port);

}  // namespace zup::interop::dialer

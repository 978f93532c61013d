#pragma once
// A peer program for a test: started on a free loopback port, awaited until it accepts
// connections, and stopped (SIGTERM, then SIGKILL) when the fixture goes away.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace zup::interop::dialer {

// A port that was free for TCP and UDP a moment ago on the given loopback host, below the
// range the kernel gives outgoing connections, and handed to no other test process of this
// user while this one runs.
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

// The rule for a peer that is not there. A program that is not installed is a skip on a
// developer's machine and a failure in CI (where CI is set: every peer must have been
// installed by scripts/install-deps); an installed program that exits or never gets ready is
// always a failure.
//
// Whether this run is CI's: CI set to anything but "", "0" or "false".
bool InCI();
// The Debian package that brings the program ("" when the table does not know it).
std::string DebianPackage(const std::string& program);
// The reason for the programs that are not installed, each with its Debian package; empty
// when all are there. The reason counts as a missing program for SkipsFor.
std::string MissingPrograms(std::initializer_list<std::string> programs);
// The same for something that is no program on PATH (a Python module, a Perl library): what
// is missing and the Debian package that brings it.
std::string MissingPackage(const std::string& what, const std::string& package);
// Whether /usr/bin/python3 imports the module.
bool HavePythonModule(const std::string& module);
// Whether a peer that did not start for this reason ends its test as a skip: only a missing
// program (a reason from MissingPrograms or Start), and only outside CI.
bool SkipsFor(const std::string& why);
// The last lines of a peer's log, for a failure message ("" when it is empty or unreadable).
std::string LogTail(const std::string& log_file, size_t max_bytes = 2048);
// A start time-out for the machine's load: the base while the one-minute load average is at
// most the core count, stretched with it up to six times (parallel test runs slow every
// peer's start).
std::chrono::milliseconds ScaledTimeout(std::chrono::milliseconds base);

class Peer {
 public:
  // Runs argv with its output in log_file; waits until host:port accepts on a socket of the
  // program's own (ListensIn). Returns null (with the reason in *why) when the program is not
  // installed, exits or never listens; the time-out is stretched by ScaledTimeout, and a
  // failure's reason ends with the log's tail.
  static std::unique_ptr<Peer> Start(const std::vector<std::string>& argv, const std::string& host, uint16_t port,
                                     const std::string& log_file, std::string* why,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same with a readiness check of the caller's own (a DNS answer, a file the peer
  // writes), polled until it holds; `what` says what was awaited, for the reason.
  static std::unique_ptr<Peer> Start(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                                     const std::string& what, const std::string& log_file, std::string* why,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same with a check that is given the program's process (ListensIn, BindsUDPIn).
  static std::unique_ptr<Peer> Start(const std::vector<std::string>& argv, const std::function<bool(pid_t)>& ready,
                                     const std::string& what, const std::string& log_file, std::string* why,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Peer();
  pid_t pid() const { return pid_; }

 private:
  explicit Peer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Whether a TCP connect to host:port succeeds now (blocking, for test set-up only).
bool Accepts(const std::string& host, uint16_t port);
// Whether the process, or a process below it, holds a TCP socket listening on the port in
// this network namespace (a peer that accepts may still be some other program).
bool ListensIn(pid_t pid, uint16_t port);
// The same for a bound UDP socket.
bool BindsUDPIn(pid_t pid, uint16_t port);

}  // namespace zup::interop::dialer

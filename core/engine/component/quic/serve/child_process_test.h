#pragma once
// A peer program run by a QUIC server test: its output (both streams) in a log file, no other
// descriptor of ours, killed if the test ends first, its exit awaited while the loop runs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"

extern char** environ;

namespace engine::component::quic::serve_test {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Our sockets stay ours: a child holding a listener's descriptor would keep its port
    // bound after the test closed it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool Started() const { return pid_ > 0; }
  // Its exit status once it ended (-1: killed by a signal). The loop runs meanwhile.
  awaitable<int> Exit() {
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_ || r < 0) {
        pid_ = -1;
        co_return r > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      co_await SleepFor(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace engine::component::quic::serve_test

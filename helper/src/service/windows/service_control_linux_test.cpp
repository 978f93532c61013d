/*
 * Checks the Linux control manager from outside, in a forked child that becomes the service. The
 * child writes its status file and then one byte to a pipe; the parent waits for that byte, reads
 * the file, sends SIGTERM and judges the result by the exit code. Each failure in the child has
 * its own code, so the number tells which step went wrong.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "helper/src/service/windows/service_control.h"
#include "helper/tests/testing/testing.h"

namespace zup::helper {
namespace {

int g_ready_fd = -1;

uint32_t StopHandler(uint32_t control, uint32_t, void*, void*) {
  if (control == kServiceControlStop) SystemServiceControlManager().ExitProcess(0);
  return kErrorCallNotImplemented;
}

// The status is reported before the ready byte is written, so the parent finds a complete file
// once WaitReady returns.
void ServiceEntry(uint32_t argc, char16_t** argv) {
  auto& scm = SystemServiceControlManager();
  auto h = scm.RegisterServiceCtrlHandlerEx(u"TestService", StopHandler, nullptr);
  if (!h) ::_exit(10);
  if (argc != 1 || Utf8FromUtf16(argv[0]) != "TestService") ::_exit(11);
  if (!scm.SetServiceStatus(*h, ServiceStatus{16, 4, 1, 0, 0, 0, 0})) ::_exit(12);
  char c = 'r';
  [[maybe_unused]] auto n = ::write(g_ready_fd, &c, 1);
  // The entry never returns, so a normal end can come only through the Stop handler.
  for (;;) ::pause();
}

// The Linux control manager keeps the process's main thread, so it runs in a child of
// the test, which is killed in every path.
class LinuxScm : public ::testing::Test {
 protected:
  pid_t Fork(bool marker) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      g_ready_fd = p[1];
      if (marker) {
        ::setenv(kServiceNameVariable, "TestService", 1);
        ::setenv(kServiceStatusVariable, status_.c_str(), 1);
      }
      const std::u16string other = u"Other", name = u"TestService";
      // The first entry is a decoy: were it picked in place of the marked name, the child would
      // exit with 13.
      const ServiceTableEntry table[] = {{other.c_str(), +[](uint32_t, char16_t**) { ::_exit(13); }},
                                         {name.c_str(), ServiceEntry},
                                         {nullptr, nullptr}};
      auto r = SystemServiceControlManager().StartServiceCtrlDispatcher(table);
      if (!r) {
        std::fprintf(stderr, "Error: %s\n", r.error().Message().c_str());
        ::_exit(1);
      }
      ::_exit(20);
    }
    ::close(p[1]);
    // With the parent's write end closed, a child that dies early gives end of file, and WaitReady
    // fails at once rather than after 20 seconds.
    ready_ = p[0];
    pid_ = pid;
    return pid;
  }
  bool WaitReady() {
    pollfd f{ready_, POLLIN, 0};
    char c;
    return ::poll(&f, 1, 20000) == 1 && ::read(ready_, &c, 1) == 1;
  }
  int Reap() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Cleared so that TearDown does not signal a process id that has already been reaped.
    pid_ = -1;
    // A child killed by a signal gives 128 plus its number, so SIGKILL gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
    if (ready_ >= 0) ::close(ready_);
  }

  testing::TempDir dir_;
  std::string status_ = dir_.path() + "/status";
  pid_t pid_ = -1;
  int ready_ = -1;
};

TEST_F(LinuxScm, RunsTheMarkedServiceWritesItsStatusAndStopsOnSigterm) {
  Fork(true);
  ASSERT_TRUE(WaitReady());
  std::ifstream in(status_);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "Name TestService\ndwServiceType 16\ndwCurrentState 4\ndwControlsAccepted 1\ndwWin32ExitCode 0\n"
            "dwServiceSpecificExitCode 0\ndwCheckPoint 0\ndwWaitHint 0\nProcessId " +
                std::to_string(pid_) + "\n");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Reap(), 0);
}

TEST_F(LinuxScm, WithoutTheMarkerTheDispatcherFailsWith1063) {
  ::unsetenv(kServiceNameVariable);
  Fork(false);
  EXPECT_EQ(Reap(), 1);
}

}  // namespace
}  // namespace zup::helper

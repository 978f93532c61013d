/*
 * Starts real programs and forked children for the tests, talks to them through pipes and cleans
 * up after them. Run takes one program from start to collected end in a single call, while Child
 * keeps a process beside the test and ends it in its destructor; both start programs through Spawn
 * and turn a wait status into a number through ExitCode. Trouble in setting up a process throws,
 * whereas the socket helpers return -1.
 */
#include "helper/tests/testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace zup::helper::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings of argv, so the result holds only while argv lives unchanged.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// A negative descriptor leaves that stream shared with the test. The pipes are close-on-exec, but
// dup2 makes copies without that flag, so the program keeps just its streams 0 to 2 and no stray
// pipe end.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid = -1;
  auto args = Argv(argv);
  // Looks the program up on PATH, and returns the error number rather than setting errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void Reap(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// An end by signal gives 128 plus its number, as shells do: SIGKILL (9) reads as 137.
int ExitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // The child's ends are closed here straight after the start: while the test still held out[1] or
  // err[1], the reads below would never see end of file. SIGPIPE is ignored so that a program
  // which ends without reading its input causes a write error and not the end of the test.
  pid_t pid = Spawn(argv, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  RunResult r;
  size_t written = 0;
  int wfd = in[1];
  // With nothing to send, the program finds its input at end of file at once.
  if (input.empty()) {
    ::close(wfd);
    wfd = -1;
  }
  const auto deadline = Clock::now() + timeout;
  int open_reads = 2;
  bool timed_out = false;
  char buf[65536];
  while (open_reads > 0 || wfd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // poll passes over entries with a negative descriptor, so a closed pipe can keep its place in
    // the array as -1.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {wfd, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        (k == 0 ? out[0] : err[0]) = -1;
        --open_reads;
      }
    }
    if (wfd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(wfd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write only ends the input; the run goes on and the program's output and exit code
      // still count.
      if (n < 0 || written == input.size()) {
        ::close(wfd);
        wfd = -1;
      }
    }
  }
  for (int fd : {out[0], err[0], wfd}) {
    if (fd >= 0) ::close(fd);
  }
  // Output read before the time ran out stays in the result.
  if (timed_out) {
    ::kill(pid, SIGKILL);
    Reap(pid);
    r.exit_code = -1;
    return r;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = ExitCode(st);
  return r;
}

Child::Child(const std::vector<std::string>& argv, bool pipe_stdin) {
  int in[2] = {-1, -1};
  if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Without pipe_stdin in[0] is still -1, so the child shares the test's standard input.
  pid_ = Spawn(argv, in[0], -1, -1);
  if (pipe_stdin) {
    ::close(in[0]);
    in_ = in[1];
  }
}

Child Child::AsUser(uid_t uid, const std::function<void(int)>& body, std::string* report,
                    std::chrono::milliseconds timeout) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(p[0]);
    // Groups and group id go first: once the user id is given up, the process no longer has the
    // right to change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(126);
    }
    body(p[1]);
    ::close(p[1]);
    for (;;) ::pause();
  }
  ::close(p[1]);
  // Handing the pid to child before reading means that the process is killed and reaped even if
  // something below throws.
  Child child;
  child.pid_ = pid;
  report->clear();
  const auto deadline = Clock::now() + timeout;
  char buf[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{p[0], POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    report->append(buf, static_cast<size_t>(n));
    if (report->find('\n') != std::string::npos) break;
  }
  ::close(p[0]);
  return child;
}

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // sa's port is still zero here, which asks the kernel for a free one; getsockname then tells
  // which it chose.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The moved-from object is left with -1 in both fields, so its destructor neither closes the pipe
// nor kills the process.
Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)) {}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  // Wait sets pid_ to -1 once it has collected the child, as the system may give that number to
  // another process.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap(pid_);
  }
}

void Child::CloseInput(const std::string& data) {
  if (in_ < 0) return;
  ::signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(in_);
  in_ = -1;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // A pidfd gives the child's end as an event to wait on with a time-out.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pfd < 0) return std::nullopt;
  pollfd p{pfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  ::close(pfd);
  // On a time-out pid_ stays set, so Wait can be called again and the destructor still ends the
  // child.
  if (rc <= 0) return std::nullopt;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return ExitCode(st);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in place, so it
  // needs this writable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zup-helper-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

// FTW_DEPTH visits a folder's contents before the folder, which can only be removed when empty;
// FTW_PHYS removes a symbolic link itself and does not follow it.
TempDir::~TempDir() {
  ::nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string CopyTestCore(const std::string& dir, const std::string& name) {
  std::ifstream src(HELPER_TEST_CORE, std::ios::binary);
  std::stringstream bytes;
  bytes << src.rdbuf();
  const std::string path = dir + "/" + name;
  {
    // The inner scope closes the file before it is used: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream dst(path, std::ios::binary | std::ios::trunc);
    dst << bytes.str();
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string Sha256Sum(const std::string& path) {
  auto r = Run({"sha256sum", path});
  // sha256sum prints 64 hex digits before the file name; a run with no output gives an empty
  // string.
  return r.out.substr(0, 64);
}

bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold ')' or blanks, so the last ')' is
  // the sure mark. The state letter is two places on: "7 (a) b) Z 1" gives 'Z', a zombie.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace zup::helper::testing

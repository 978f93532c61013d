/*
 * Opens a core's executable once, hashes it and runs that same open descriptor, so what was
 * checked is what starts. OpenCoreFile yields the descriptor with its digest, CheckCoreFilePlace
 * judges who may write the file and its directory, and SpawnCore forks and executes it. The
 * returned pid stays a child of the service until TerminateAndWait reaps it, and the error pipe
 * goes to StartStderrReader, which closes it. Failures come back as an empty digest, a refusal
 * text or an error result.
 */
#include <fcntl.h>
#include <linux/close_range.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "helper/src/service/hub/core_process.h"
#include "helper/src/service/hub/state.h"

extern char** environ;

namespace zup::helper {
namespace {

std::string HexDigest(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// An empty result can only mean failure, because even a file of no bytes has a 64-character
// digest.
std::string Sha256OfFd(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return {};
  std::string out;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    unsigned char buf[4096];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) != 1) {
        ok = false;
        break;
      }
      if (n == 0) break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (ok && EVP_DigestFinal_ex(ctx, md, &len) == 1) out = HexDigest(md, len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Mode 0755 owned by root passes; 0775 fails on the group bit. A foreign owner counts as a writer
// even with no write bit set, since an owner can change the mode.
bool OthersMayWrite(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid());
}

std::string OsErrorText(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

CoreFile& CoreFile::operator=(CoreFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    digest_ = std::move(o.digest_);
  }
  return *this;
}

CoreFile::~CoreFile() {
  if (fd_ >= 0) ::close(fd_);
}

CoreFile OpenCoreFile(const std::string& path) {
  // c_str() ends at the first NUL, so such a path would open a different file from the one the
  // string names.
  if (path.find('\0') != std::string::npos) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st;
  // The type is taken from the open descriptor, not the path, so a swap between open and check
  // cannot matter. O_NONBLOCK above keeps the open of a FIFO from hanging before this test is
  // reached.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  std::string digest = Sha256OfFd(fd);
  if (digest.empty()) {
    ::close(fd);
    return {};
  }
  return CoreFile(fd, std::move(digest));
}

std::string CheckCoreFilePlace(const CoreFile& file, const std::string& path) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0 || OthersMayWrite(st)) {
    return "The program requesting execution may be changed by other users: " + path + ".";
  }
  const auto slash = path.rfind('/');
  // "/opt/x/core" gives "/opt/x" and "core" gives ".". "/core" needs its own case because the text
  // before its slash is empty.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool sound = dfd >= 0 && ::fstat(dfd, &st) == 0 && !OthersMayWrite(st);
  if (dfd >= 0) ::close(dfd);
  if (!sound) return "The program requesting execution lies in a directory that other users may write: " + dir + ".";
  return {};
}

engine::Result<SpawnedCore> SpawnCore(const CoreFile& file, const std::string& path, const std::string& arg) {
  if (path.find('\0') != std::string::npos || arg.find('\0') != std::string::npos) {
    return engine::NewError(OsErrorText(EINVAL));
  }
  int err_pipe[2];     // the core's standard error
  int status_pipe[2];  // carries errno when the exec fails; closed by a successful exec
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return engine::NewError(OsErrorText(errno));
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return engine::NewError(OsErrorText(e));
  }
  // Built before the fork, like max_fd: the child of a threaded process may not allocate or take
  // locks.
  const char* argv[] = {path.c_str(), arg.c_str(), nullptr};
  const long max_fd = ::sysconf(_SC_OPEN_MAX);
  const int exec_fd = file.fd();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec. The service blocks its stop
    // signal on every thread; the core must start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // If the service runs with descriptor 2 closed, the pipe itself may land on 2. dup2 onto the
    // same number would leave close-on-exec set and the core would lose its standard error, so the
    // flag is cleared instead.
    if (err_pipe[1] == STDERR_FILENO) {
      ::fcntl(STDERR_FILENO, F_SETFD, 0);
    } else {
      ::dup2(err_pipe[1], STDERR_FILENO);
    }
    // No descriptor of the service (listener, connections, other cores' pipes) may
    // reach the core, whether or not it was opened close-on-exec.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback for a kernel that rejects the call above. The two descriptors spared are still
      // needed for the exec and for reporting its failure; both are close-on-exec already.
      for (long fd = 3; fd < max_fd; ++fd) {
        if (fd != exec_fd && fd != status_pipe[1]) ::close(static_cast<int>(fd));
      }
    }
    ::syscall(SYS_execveat, exec_fd, "", const_cast<char**>(argv), environ, AT_EMPTY_PATH);
    int e = errno;
    // Reached only when the exec failed. _exit skips the service's exit handlers and buffered
    // output, which the child holds copies of.
    [[maybe_unused]] auto w = ::write(status_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved at once, as the closes below may overwrite errno. The parent must drop its write end of
  // the status pipe, or the read below would never see the end of the stream.
  int fork_errno = errno;
  ::close(err_pipe[1]);
  ::close(status_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    ::close(status_pipe[0]);
    return engine::NewError(OsErrorText(fork_errno));
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  // Zero bytes mean the exec closed the pipe, so the core runs. Otherwise the child is exiting and
  // is reaped here, or it would remain a zombie.
  if (n > 0) {
    ::close(err_pipe[0]);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return engine::NewError(OsErrorText(exec_errno));
  }
  return SpawnedCore{pid, err_pipe[0]};
}

// SIGKILL cannot be caught, so the wait does end. A core that ended earlier keeps its pid until it
// is reaped, so the signal cannot hit a stranger as long as nothing else has waited for it.
void TerminateAndWait(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

void StartStderrReader(int fd, std::shared_ptr<LogRing> ring) {
  auto body = [fd, ring = std::move(ring)] {
    LineSplitter splitter;
    auto emit = [&](std::string line) { ring->Append(std::move(line)); };
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An unfinished last line is flushed only at a proper end of stream, not after a read
        // error.
        if (n == 0) splitter.Finish(emit);
        break;
      }
      if (!splitter.Feed(std::string_view(buf, static_cast<size_t>(n)), emit)) break;
    }
    ::close(fd);
  };
  // With no reader the pipe would fill up and the core would block on its next write to standard
  // error.
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "fatal: cannot start the core's output reader: %s\n", e.what());
    std::abort();
  }
}

}  // namespace zup::helper

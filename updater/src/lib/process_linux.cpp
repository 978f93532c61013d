#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "updater/src/lib/process.h"

extern char** environ;

namespace zup::updater {
namespace {

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The image of a process: the file name of its executable, or of its first argument when
// the executable cannot be read (another user's process).
std::string ImageOf(const std::string& pid_dir) {
  char target[4096];
  ssize_t n = ::readlink((pid_dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view exe(target, static_cast<size_t>(n));
    if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
    return BaseName(exe);
  }
  int fd = ::open((pid_dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t r = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (r <= 0) return {};
  buf[r] = '\0';
  return BaseName(buf);
}

class LinuxProcesses final : public Processes {
 public:
  bool is_process_running(std::string_view image_name) override {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
      std::string_view name(e->d_name);
      if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos || name == self) continue;
      std::string image = ImageOf("/proc/" + std::string(name));
      if (!image.empty() && EqualsIgnoringAsciiCase(image, image_name)) {
        found = true;
        break;
      }
    }
    ::closedir(proc);
    return found;
  }

  void kill_pid(uint32_t pid) override {
    if (pid == 0) return;
    auto id = static_cast<pid_t>(pid);
    // The client was started as the leader of its own group, so the group holds what it started.
    bool killed = ::kill(-id, SIGKILL) == 0 || ::kill(id, SIGKILL) == 0;
    // Reap it when it is ours, so its id is not reused while the updater still runs.
    if (killed) {
      while (::waitpid(id, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  engine::Result<uint32_t> Start(const std::filesystem::path& program, const std::filesystem::path& workdir) override {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return engine::SysError("", std::error_code(rc, std::generic_category()));
    return static_cast<uint32_t>(pid);
  }
};

}  // namespace

std::optional<std::filesystem::path> OwnExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::unique_ptr<Processes> NewLinuxProcesses() { return std::make_unique<LinuxProcesses>(); }

}  // namespace zup::updater

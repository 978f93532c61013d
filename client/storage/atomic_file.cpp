/*
 * Replaces a file's content through a temporary file beside it and reads whole files back, using
 * plain POSIX calls. A write holds the lock of its path from start to end, fills and flushes the
 * temporary file, runs the caller's hook and only then renames, so the target keeps its old
 * content until the new bytes are flushed. Failed system calls become exceptions through Fail,
 * which takes the error number as an argument because cleanup may change errno first.
 */
#include "client/storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace zup::storage {

namespace {

[[noreturn]] void Fail(int err, const std::string& step, const std::string& path) {
  throw std::system_error(err, std::generic_category(), step + " " + path);
}

// One lock per path: two writers of one file would share its temporary name.
std::mutex& PathLock(const std::string& path) {
  // This lock guards only the table. The returned reference stays valid after it is released,
  // because entries are never erased and each mutex has its own allocation.
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(table_lock);
  auto& slot = locks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void SyncDirectory(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the working folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename has happened; a failed directory flush only weakens durability
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options) {
  std::lock_guard guard(PathLock(path));
  std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) Fail(ec.value(), "create folder for", path);
  }
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) Fail(errno, "open", tmp);
  auto fail_open = [&](const char* step) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    Fail(err, step, tmp);
  };
  // A temporary file left by a crash may carry another mode.
  if (::fchmod(fd, options.mode) != 0) fail_open("chmod");
  std::size_t done = 0;
  // write may take fewer bytes than asked: if 4 of 10 go out, the next round offers the other 6
  // from offset 4. An interrupted call is simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_open("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail_open("flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    Fail(err, "close", tmp);
  }
  if (options.beforeRename) {
    try {
      options.beforeRename();
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    Fail(err, "rename onto", path);
  }
  // The rename is a change to the folder, so the folder needs its own flush.
  SyncDirectory(target.parent_path());
}

std::string readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(errno, "open", path);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      Fail(err, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zup::storage

/*
 * Implements the updater's file operations with POSIX calls and std::filesystem. Callers reach it
 * through NewLinuxFileSystem, and a file opened for writing comes back as an object that holds the
 * descriptor until it is destroyed. Failures are returned without a step name, which leaves the
 * caller to say what was being done. The file system object keeps no state between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "updater/src/lib/common.h"
#include "updater/src/lib/fs.h"

namespace zup::updater {
namespace {

namespace fs = std::filesystem;

engine::Error Sys(std::error_code ec) { return engine::SysError("", ec); }

class PosixOutFile final : public OutFile {
 public:
  // Takes over the descriptor: the destructor closes it, so the caller must not.
  explicit PosixOutFile(int fd) : fd_(fd) {}
  ~PosixOutFile() override { ::close(fd_); }

  engine::Result<void> Write(std::string_view data) override {
    const char* p = data.data();
    size_t n = data.size();
    // write() may take only part of the data, so the loop moves on by what it took: of 10 bytes
    // with 4 taken, p advances by 4 and n becomes 6. Empty data makes no call.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        // A signal interrupted the call before any byte was written, so it is tried again.
        if (errno == EINTR) continue;
        return ErrnoError("", errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  engine::Result<void> Sync() override {
    if (::fsync(fd_) != 0) return ErrnoError("", errno);
    return {};
  }

 private:
  int fd_;
};

class LinuxFileSystem final : public FileSystem {
 public:
  FileType Type(const fs::path& p) override {
    struct stat st;
    // Any lstat failure counts as kNone, not just a missing entry.
    if (::lstat(p.c_str(), &st) != 0) return FileType::kNone;
    if (S_ISDIR(st.st_mode)) return FileType::kDirectory;
    if (S_ISREG(st.st_mode)) return FileType::kFile;
    return FileType::kOther;
  }

  engine::Result<void> CreateDirectories(const fs::path& p) override {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return Sys(ec);
    return {};
  }

  engine::Result<void> RemoveAll(const fs::path& p) override {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return Sys(ec);
    return {};
  }

  engine::Result<void> RemoveFile(const fs::path& p) override {
    // Unlike in RemoveAll, a missing entry is an error here.
    if (::unlink(p.c_str()) != 0) return ErrnoError("", errno);
    return {};
  }

  engine::Result<void> Rename(const fs::path& from, const fs::path& to) override {
    // rename() replaces an existing file in one step, which ReplaceFileAtomically relies on. It
    // fails when the two paths are on different file systems.
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("", errno);
    return {};
  }

  engine::Result<std::vector<std::string>> List(const fs::path& dir) override {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Sys(ec);
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  engine::Result<void> CopyFile(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return Sys(ec);
    return {};
  }

  engine::Result<std::string> ReadFile(const fs::path& p) override {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("", errno);
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        // close() may change errno, so the read error is kept first.
        int err = errno;
        ::close(fd);
        return ErrnoError("", err);
      }
      if (r == 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return out;
  }

  engine::Result<std::unique_ptr<OutFile>> Create(const fs::path& p, bool executable) override {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the data
    // cannot end up in the link's target.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, executable ? 0755 : 0644);
    if (fd < 0) return ErrnoError("", errno);
    // An existing file keeps its mode through O_TRUNC; the package decides it.
    ::fchmod(fd, executable ? 0755 : 0644);
    return std::unique_ptr<OutFile>(new PosixOutFile(fd));
  }

  engine::Result<std::unique_ptr<OutFile>> OpenAppend(const fs::path& p) override {
    // O_APPEND puts each write at the current end of the file, even if another process has made it
    // longer.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoError("", errno);
    return std::unique_ptr<OutFile>(new PosixOutFile(fd));
  }
};

}  // namespace

std::unique_ptr<FileSystem> NewLinuxFileSystem() { return std::make_unique<LinuxFileSystem>(); }

}  // namespace zup::updater

/*
 * Stores named byte strings as files below one directory. StateStore checks the name and then goes
 * through StateFS, which prefixes the directory and makes the POSIX calls without checking the
 * name again, so a direct user of StateFS must pass valid names. A write builds missing
 * directories, fills and syncs a temporary file, then renames it; a read takes the whole file.
 * Failures carry errno, which lets the store turn a missing file into its own "not found" or, on
 * delete, into success.
 */
#include "core/engine/adapter/outbound/zerotier/statefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/engine/log/log.h"

namespace engine::adapter::outbound::zerotier {

const Error ErrInvalidStateName = NewError("invalid ZeroTier state object name");
const Error ErrStateNotFound = NewError("not found");

namespace {

// Reads errno when called, so call it before close or unlink, which may overwrite it.
Error Errno(std::string_view op, const std::string& path) {
  return SysError(Sprintf("%s %s", std::string(op), path), std::error_code(errno, std::generic_category()));
}

// The directory and every missing one above it, 0700.
Result<void> MakeDirectories(const std::string& path) {
  // The search starts at 1 so that the leading slash of an absolute path gives no empty prefix:
  // "/a/b" makes "/a", then "/a/b" once no slash is left.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    // EEXIST leaves an existing directory's mode alone. A plain file of that name also gives
    // EEXIST; a write below it then fails at open.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", dir);
    if (slash == std::string::npos) return Ok();
  }
}

// With the process id, keeps temporary names apart when several threads or processes write the
// same object.
std::atomic<uint64_t> tempCounter{0};

}  // namespace

bool ValidStateObjectName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  size_t at = 0;
  for (;;) {
    const size_t slash = name.find('/', at);
    const std::string_view part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // For "a/" the last part starts at the end of the name, so it is empty and refused here.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::string StateFS::Path(std::string_view name) const {
  // The platform's separator is "/" here as well.
  return directory_ + "/" + std::string(name);
}

Result<std::string> StateFS::Open(std::string_view name) const {
  const std::string path = Path(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = Errno("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Result<void> StateFS::write(std::string_view name, std::span<const uint8_t> data, mode_t perm) const {
  const std::string path = Path(name);
  // Every missing directory above the object, the state directory's own parents included.
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirectories(path.substr(0, slash)); !r) return r;
  }
  // Beside the target, because rename cannot cross file systems.
  const std::string temp = Sprintf("%s.tmp-%d-%d", path, int(::getpid()), tempCounter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Errno("open", temp);
  auto fail = [&](std::string_view op) {
    auto e = Errno(op, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  // The mode of a new file is masked by the process's umask; the object's is exact.
  if (::fchmod(fd, perm) != 0) return fail("chmod");
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += size_t(n);
  }
  // The bytes must reach the disk before the rename makes the object's name point at them.
  if (::fsync(fd) != 0) return fail("sync");
  // The descriptor is spent even when close fails, so this path must not use fail, which would
  // close it again.
  if (::close(fd) != 0) {
    auto e = Errno("close", temp);
    ::unlink(temp.c_str());
    return e;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto e = Errno("rename", temp);
    ::unlink(temp.c_str());
    return e;
  }
  return Ok();
}

Result<void> StateFS::WriteFile(std::string_view name, std::span<const uint8_t> data, mode_t perm) const {
  auto r = write(name, data, perm);
  if (!r) log::Warnln("[ZeroTier](%s) unable to write state object %s: %v", outbound_, std::string(name), r.error());
  return r;
}

Result<void> StateFS::Remove(std::string_view name) const {
  const std::string path = Path(name);
  if (::unlink(path.c_str()) != 0) return Errno("remove", path);
  return Ok();
}

Result<std::string> StateStore::Get(std::string_view name) const {
  if (!ValidStateObjectName(name)) return ErrInvalidStateName;
  auto r = fs_.Open(name);
  if (!r) {
    // Only a missing file becomes "not found"; a permission or read error is passed on, so it is
    // not mistaken for a fresh state.
    if (IsCode(r.error(), std::errc::no_such_file_or_directory)) return ErrStateNotFound;
    return r.error();
  }
  if (r->empty()) return ErrStateNotFound;
  return r;
}

Result<void> StateStore::Put(std::string_view name, std::string_view data) const {
  if (!ValidStateObjectName(name)) return ErrInvalidStateName;
  return fs_.WriteFile(name, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0600);
}

Result<void> StateStore::Delete(std::string_view name) const {
  if (!ValidStateObjectName(name)) return ErrInvalidStateName;
  auto r = fs_.Remove(name);
  if (!r && IsCode(r.error(), std::errc::no_such_file_or_directory)) return Ok();
  return r;
}

Result<void> StateStore::MakeDirectory() const { return MakeDirectories(fs_.Directory()); }

Result<void> StateStore::SetAsideCollidedIdentity() const {
  auto secret = Get("identity.secret");
  if (!secret) return Is(secret.error(), ErrStateNotFound) ? Result<void>(Ok()) : Result<void>(secret.error());
  // The copy comes first: if it fails, the secret is still under its own name.
  if (auto r = Put("identity.secret.saved_after_collision", *secret); !r) return r;
  if (auto r = Delete("identity.secret"); !r) return r;
  return Delete("identity.public");
}

}  // namespace engine::adapter::outbound::zerotier

#pragma once
// Checking, starting and ending the core. The platform side lives in
// core_process_linux.cpp.

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "core/engine/common/errors/errors.h"

namespace zup::helper {

class LogRing;

// A core file opened once for both the check and the start: the digest is of these
// bytes and the started process runs this open file, so a file renamed over the path
// after the check is never run.
class CoreFile {
 public:
  CoreFile() = default;
  CoreFile(int fd, std::string digest) : fd_(fd), digest_(std::move(digest)) {}
  CoreFile(CoreFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), digest_(std::move(o.digest_)) {}
  CoreFile& operator=(CoreFile&& o) noexcept;
  ~CoreFile();

  int fd() const { return fd_; }
  // Lower-case hexadecimal SHA-256; empty when the file could not be opened or read.
  const std::string& digest() const { return digest_; }

 private:
  int fd_ = -1;
  std::string digest_;
};

// Opens path for reading and hashes it in reads of at most 4096 bytes. Anything but a
// readable regular file (a FIFO or a device would block or never end) gives an empty
// digest.
CoreFile OpenCoreFile(const std::string& path);

// The refusal text when users other than the owner may change the file, or may write
// the directory it lies in (where they could plant files the core loads); empty when
// the place is sound. The owner must be the service's own user or root.
std::string CheckCoreFilePlace(const CoreFile& file, const std::string& path);

struct SpawnedCore {
  pid_t pid;
  int stderr_fd;  // read end of the core's standard-error pipe
};

// Starts the opened file with path as its program name and arg as its one argument.
// The core inherits the service's environment, working directory, standard input and
// output; its standard error is a new pipe. A failure carries the platform's
// description ("No such file or directory (os error 2)").
engine::Result<SpawnedCore> SpawnCore(const CoreFile& file, const std::string& path, const std::string& arg);

// Ends the process (a failure, as for a core that already ended, is ignored) and waits
// without a time limit until it has ended.
void TerminateAndWait(pid_t pid);

// Starts the thread of its own that reads one core's standard error into the ring,
// line by line, and closes fd when the stream ends. Nobody waits for it. When the
// system refuses a new thread the helper ends at once.
void StartStderrReader(int fd, std::shared_ptr<LogRing> ring);

}  // namespace zup::helper

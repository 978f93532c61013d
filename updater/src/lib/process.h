#pragma once
// The process table as the updater needs it: whether a program of a given image name runs,
// ending a process it started, and starting the client detached.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace zup::updater {

class Processes {
 public:
  virtual ~Processes() = default;
  // Whether a process whose image (executable file name) is `image_name`, ignoring ASCII
  // case, runs now.
  virtual bool is_process_running(std::string_view image_name) = 0;
  // Ends the process (and what it started with it) at once; failures are ignored.
  virtual void kill_pid(uint32_t pid) = 0;
  // Starts `program` with no arguments in `workdir`, handing on the standard streams, and
  // does not wait for it: the process outlives the updater. Gives its process id.
  virtual engine::Result<uint32_t> Start(const std::filesystem::path& program, const std::filesystem::path& workdir) = 0;
};

// Whether the CSV output of `tasklist /FI "IMAGENAME eq <name>" /NH /FO CSV` lists the image:
// the first field of a line, quotes removed, equal to the name ignoring ASCII case. The
// tool's "no tasks" notice has no such field.
bool TasklistListsImage(std::string_view output, std::string_view image_name);

// Text decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string DecodeUtf8Lossy(std::string_view bytes);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The path of the running program's executable, when the system can tell it.
std::optional<std::filesystem::path> OwnExecutablePath();

// The Linux table: /proc for the lookup, signals to end, posix_spawn in a new session to start.
std::unique_ptr<Processes> NewLinuxProcesses();

}  // namespace zup::updater

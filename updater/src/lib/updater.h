#pragma once
// The updater's entry point and the install sequence: manifest, process wait, recovery,
// verification, writability probe, extraction, build decisions, journaled replace, relaunch,
// health wait, and the result file the client reads at its next start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "updater/src/lib/clock.h"
#include "updater/src/lib/fs.h"
#include "updater/src/lib/process.h"

namespace zup::updater {

inline constexpr std::string_view kInstalledBuildName = ".zup-installed-build";

struct Timing {
  std::chrono::milliseconds process_wait{60000};
  std::chrono::milliseconds process_poll{300};
  std::chrono::milliseconds health_wait{45000};
  std::chrono::milliseconds health_poll{200};
  std::chrono::milliseconds kill_grace{2000};
};

// What the program runs on. The real program passes the Linux layers, the built-in release
// key and its own executable's path; tests pass fakes where they need them.
struct Env {
  FileSystem& fs;
  Processes& processes;
  Clock& clock;
  std::string release_key;                       // Base64 of the Ed25519 release public key
  std::optional<std::filesystem::path> own_exe;  // none when it cannot be determined
  std::ostream& err;                             // standard error
  Timing timing;
};

// Runs one install; gives the exit code (0, 1 or 2).
int updater_main(const std::vector<std::string>& args, Env& env);

// The manifest path: the argument after the first one that is exactly "--manifest".
std::optional<std::string> FindManifestArg(const std::vector<std::string>& args);

// Whether two folders are the same after making each canonical where that is possible.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

struct PreflightError {
  enum class Kind : uint8_t { InstallDirMissing, NotWritable };
  Kind kind;
  std::string text;  // the system's error text for NotWritable
};
std::optional<PreflightError> probe_writable(FileSystem& fs, const std::filesystem::path& dir);

void log_line(FileSystem& fs, Clock& clock, const std::filesystem::path& log, std::string_view message);
// `backup_kept` adds "backup_kept":true: a roll-back could not put every entry back, and the
// earlier version waits in the backup folder for the next run.
engine::Result<void> write_last_result(FileSystem& fs, const std::filesystem::path& updates_dir,
                                       std::string_view status, uint64_t build, bool backup_kept = false);
std::optional<uint64_t> read_installed_build(FileSystem& fs, const std::filesystem::path& dir);
bool write_installed_build(FileSystem& fs, const std::filesystem::path& dir, uint64_t build);

}  // namespace zup::updater

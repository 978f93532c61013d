#pragma once
// The engine's self-update and the external dashboard's download, behind POST /upgrade and
// POST /upgrade/ui.
//
// A self-update takes the newest version of a release channel, downloads the package for
// this platform beside the executable, checks its release signature, unpacks the new
// executable from the checked copy, moves the running one into a backup folder and copies
// the new one into place. The UI updater fetches a ZIP or tar.gz archive, unpacks it into a
// temporary folder (no entry may leave it, links are not made) and moves the files into the
// dashboard folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::hub::route {

// Build settings of the self-update; tests point them at a local host.
struct CoreUpdateSettings {
  std::string release_url;  // channel folder addresses, each ending in "/"
  std::string alpha_url;
  std::string release_key;  // Base64 Ed25519 release public key; empty fails every check
  std::string version;      // the running version
  int64_t package_limit = 32 << 20;
  // Tests: the executable to replace (empty: the running one) and the restart that follows
  // a successful update (empty: the real restart).
  std::string executable_path;
  std::function<void(std::string path)> restart;
};
CoreUpdateSettings& CoreUpdateKnobs();

class CoreUpdater {
 public:
  // One update at a time; a second waits for the first to end.
  awaitable<Result<void>> Update(std::string current_exe_path, std::string channel, bool force);

 private:
  AsyncMutex mu_;
};
CoreUpdater& DefaultCoreUpdater();

// The text is a plain version token (digits, letters, ".", "-", "+"), safe in a file name.
bool IsPlainVersion(std::string_view v);
// <0, 0, >0 as a is older, equal or newer than b; nullopt when either is no dotted number
// (with an optional leading "v" and a "-" or "+" suffix).
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// The engine's own GET of a whole body, bounded in time and size; "attempted to read more
// than %d bytes" when the body reaches the limit. zero_trust: only the built-in roots.
awaitable<Result<std::string>> FetchBounded(std::string url, Duration timeout, int64_t limit, bool zero_trust);

class UIUpdater {
 public:
  UIUpdater() = default;
  UIUpdater(std::string url, std::string path, bool auto_download, std::string refusal = {})
      : externalUIURL(std::move(url)), externalUIPath(std::move(path)), autoDownloadUI(auto_download),
        refusal_(std::move(refusal)) {}

  awaitable<void> AutoDownloadUI();
  awaitable<Result<void>> DownloadUI();

  std::string externalUIURL;
  std::string externalUIPath;
  bool autoDownloadUI = false;

 private:
  awaitable<Result<void>> downloadUI();

  AsyncMutex mutex_;
  // Set when the folder may not be emptied (the home directory, a safe-path root or a
  // parent of one): every download fails with it and touches nothing.
  std::string refusal_;
};
using UIUpdaterPtr = std::shared_ptr<UIUpdater>;

std::shared_ptr<UIUpdater> NewUiUpdater(std::string externalUI, std::string externalUIURL, std::string externalUIName);
UIUpdaterPtr DefaultUiUpdater();
void SetDefaultUiUpdater(UIUpdaterPtr u);

// The archive of limit for the dashboard download.
inline constexpr size_t kUIArchiveLimit = 64u << 20;

// Archive handling, exposed for tests and the fuzz target.
enum class compressionType { unknown = 0, zip = 1, targz = 2 };
std::string_view ToString(compressionType t);
compressionType detectCompressionType(std::string_view data);
Result<void> extract(std::string_view data, const std::string& dest);
// The target is inside the destination by lexical rules, with the Windows rules too (no
// ":", no reserved device names, either separator).
bool inDest(const std::string& target, const std::string& dest);
Result<void> cleanup(const std::string& dir);
Result<void> moveDir(const std::string& src, const std::string& dst);

// The self-update's unpack step on an open package (a ZIP: the first entry by its last
// name element), giving the target path.
Result<std::string> zipFileUnpack(int package_fd, const std::string& update_dir, unsigned mode);
Result<std::string> gzFileUnpack(int package_fd, const std::string& package_name, const std::string& update_dir,
                                 unsigned mode);

namespace updaters_internal {
// The file helpers both updaters use.
Error Errno(std::string_view op, int err);
Result<void> WriteAll(int fd, const char* p, size_t n);
}  // namespace updaters_internal

}  // namespace engine::hub::route

// The client's side of the hand-over to the updater program, which it meets only through
// files: the install manifest "install.json", the updater's "last_result.json", the
// health marker "healthy.json" (the update folder) and the installed-build record
// ".zup-installed-build" (the installation folder).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/values.h"
#include "client/updater/update_models.h"

namespace zup::appupdate {

struct UpdaterResult {
  std::string status;
  std::optional<std::int64_t> build;  // at least 1
  bool operator==(const UpdaterResult&) const = default;
};

inline constexpr const char* kInstallManifestFile = "install.json";
inline constexpr const char* kLastResultFile = "last_result.json";
inline constexpr const char* kHealthyFile = "healthy.json";
inline constexpr const char* kInstalledBuildFile = ".zup-installed-build";

// The updater program beside the client ("updater.exe" on Windows).
std::string updaterProgramName();
// The core's image name as the system writes it ("VantixCore.exe" on Windows).
std::string coreImageName();

// The manifest's ten keys in order.
Json installManifest(const std::string& exeName, std::int64_t fromBuild, const std::string& installDir,
                     const std::string& packagePath, const AppUpdateInfo& release,
                     const std::vector<std::string>& waitProcesses, const std::string& updatesDir);

// Starts a program detached with an argument list; false when it could not start.
using DetachedStarter = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;
bool startDetachedProcess(const std::string& program, const std::vector<std::string>& args);

class DesktopInstaller {
 public:
  explicit DesktopInstaller(std::string updatesDir, DetachedStarter starter = startDetachedProcess)
      : updatesDir_(std::move(updatesDir)), starter_(std::move(starter)) {}

  // Raises std::runtime_error when the manifest cannot be written, or names a build that is
  // not above the running one (only a tampered cache offers such a release).
  QCoro::Task<void> writeInstallManifest(std::string exeName, std::int64_t fromBuild, std::string installDir,
                                         std::string packagePath, AppUpdateInfo release,
                                         std::vector<std::string> waitProcesses);
  // True once the updater was started with "--manifest" and the manifest's path.
  QCoro::Task<bool> launchUpdater(std::string updaterPath);

  static QCoro::Task<std::optional<UpdaterResult>> consumeUpdateResult(std::string updatesDir);
  static QCoro::Task<void> writeHealthyMarker(std::string updatesDir, std::int64_t build);
  static QCoro::Task<void> repairInstalledBuildRecord(std::int64_t build, std::string installDir);

  const std::string& updatesDir() const { return updatesDir_; }
  std::string manifestPath() const;

 private:
  std::string updatesDir_;
  DetachedStarter starter_;
};

// The failure policy of updater results: only an unhealthy roll-back stops automatic
// offers of that build.
bool stopsAutoRetry(const std::string& status);

}  // namespace zup::appupdate

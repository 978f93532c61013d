// The process's update coordinator: made once, on first request, from the running build,
// the update target and the home directory; none when the build does not update itself or
// after the checks were stopped (the shell stops them when the application root goes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/updater/platform_info.h"
#include "client/updater/update_api.h"
#include "client/updater/update_coordinator.h"

namespace zup::appupdate {

// The folder "updates" in the home directory.
std::string updateFolderOf(const std::string& homeDir);

struct AppUpdatesEnvironment {
  std::optional<UpdateTarget> target = currentUpdateTarget();
  std::function<std::int64_t()> currentBuild;
  std::function<QCoro::Task<std::string>()> homeDir;
  CheckFunction check;
  common::Clock* clock = nullptr;
};

class AppUpdates {
 public:
  explicit AppUpdates(AppUpdatesEnvironment environment) : env_(std::move(environment)) {}

  // The process's; its environment is set once at start-up.
  static AppUpdates& process();
  static void configureProcess(AppUpdatesEnvironment environment);

  QCoro::Task<std::shared_ptr<UpdateCoordinator>> coordinator();
  void stop();
  bool isStopped() const { return stopped_; }

 private:
  QCoro::Task<std::shared_ptr<UpdateCoordinator>> build();

  AppUpdatesEnvironment env_;
  std::optional<common::Future<std::shared_ptr<UpdateCoordinator>>> cached_;
  bool stopped_ = false;
};

QCoro::Task<std::shared_ptr<UpdateCoordinator>> appUpdateCoordinator();
void stopAppUpdateChecks();

}  // namespace zup::appupdate

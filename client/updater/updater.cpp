/*
 * Builds one shared UpdateCoordinator on the first request and gives the same one to later
 * requests through a cached future. Requests that arrive while the build is running wait on that
 * future instead of starting a second build. An environment without a target, check function, home
 * directory function or positive build number yields a null coordinator, and so does a request
 * made after stop(). Configure the process before the first request, because configuring replaces
 * the whole AppUpdates object together with its cache.
 */
#include "client/updater/updater.h"

#include "client/common/detached.h"

namespace zup::appupdate {

std::string updateFolderOf(const std::string& homeDir) { return homeDir + "/updates"; }

namespace {

std::unique_ptr<AppUpdates>& processUpdates() {
  static std::unique_ptr<AppUpdates> updates = std::make_unique<AppUpdates>(AppUpdatesEnvironment{});
  return updates;
}

// Carries the build's outcome, value or exception, into the completer, so that whoever waits on
// the cached future sees a failure too.
QCoro::Task<void> completeCoordinatorBuild(QCoro::Task<std::shared_ptr<UpdateCoordinator>> build,
                                           common::Completer<std::shared_ptr<UpdateCoordinator>> done) {
  try {
    done.complete(co_await std::move(build));
  } catch (...) {
    done.completeError(std::current_exception());
  }
}

// Waits for a build that is still running, so a coordinator finished after stop() is disposed as
// well; a failed build leaves nothing to dispose.
QCoro::Task<void> disposeWhenBuilt(common::Future<std::shared_ptr<UpdateCoordinator>> pending) {
  try {
    auto coordinator = co_await pending;
    if (coordinator) coordinator->dispose();
  } catch (...) {
  }
}

}  // namespace

AppUpdates& AppUpdates::process() { return *processUpdates(); }

void AppUpdates::configureProcess(AppUpdatesEnvironment environment) {
  processUpdates() = std::make_unique<AppUpdates>(std::move(environment));
}

// A null result counts as a successful build and stays cached; only an exception, for example from
// homeDir, lets a later call build again.
QCoro::Task<std::shared_ptr<UpdateCoordinator>> AppUpdates::build() {
  if (!env_.target || !env_.check || !env_.homeDir) co_return std::shared_ptr<UpdateCoordinator>();
  const std::int64_t build = env_.currentBuild ? env_.currentBuild() : 0;
  if (build <= 0) co_return std::shared_ptr<UpdateCoordinator>();
  const std::string home = co_await env_.homeDir();
  // stop() may have run while the home directory was awaited.
  if (stopped_) co_return std::shared_ptr<UpdateCoordinator>();
  UpdateCoordinatorOptions options;
  options.check = env_.check;
  options.prefs = std::make_shared<UpdaterPrefsStore>(updateFolderOf(home) + "/" + kUpdaterPrefsFile);
  options.currentBuild = build;
  options.platform = env_.target->platform;
  options.arch = env_.target->arch;
  options.clock = env_.clock;
  co_return std::make_shared<UpdateCoordinator>(std::move(options));
}

QCoro::Task<std::shared_ptr<UpdateCoordinator>> AppUpdates::coordinator() {
  if (stopped_) co_return std::shared_ptr<UpdateCoordinator>();
  if (!cached_) {
    common::Completer<std::shared_ptr<UpdateCoordinator>> done;
    // Cached before the build starts, so a second caller finds the future even while homeDir is
    // pending.
    cached_ = done.future();
    completeCoordinatorBuild(build(), done);
  }
  // A copy, since another waiter may reset `cached_` while this one is suspended.
  common::Future<std::shared_ptr<UpdateCoordinator>> pending = *cached_;
  try {
    auto coordinator = co_await pending;
    co_return coordinator;
  } catch (...) {
  }
  // A failed build is forgotten, so a later call builds again.
  if (cached_ && cached_->isCompleted()) cached_.reset();
  co_return std::shared_ptr<UpdateCoordinator>();
}

void AppUpdates::stop() {
  stopped_ = true;
  if (cached_) common::runDetached(disposeWhenBuilt(*cached_), "dispose update coordinator");
}

QCoro::Task<std::shared_ptr<UpdateCoordinator>> appUpdateCoordinator() { return AppUpdates::process().coordinator(); }

void stopAppUpdateChecks() { AppUpdates::process().stop(); }

}  // namespace zup::appupdate

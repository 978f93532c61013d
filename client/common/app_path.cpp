/*
 * Turns the per-user home folder, the downloads folder and the executable's folder into the paths
 * of single files. The two platform lookups run while the process instance is being made and leave
 * a result or an error in futures. The coroutine getters await one of these and append fixed
 * names, while the program paths are plain joins that work even when a lookup failed. Nothing here
 * creates the folders it names.
 */
#include "client/common/app_path.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QStandardPaths>

#include "client/common/utils.h"

namespace zup::common {
namespace {

Future<std::string> LookUp(QStandardPaths::StandardLocation location, const char* what) {
  Completer<std::string> c;
  QString path = QStandardPaths::writableLocation(location);
  if (path.isEmpty()) {
    // Qt gives an empty path when it finds no location. Storing the error instead of throwing lets
    // the instance be made; each await rethrows it.
    c.completeError(std::make_exception_ptr(std::runtime_error(std::string("no ") + what + " folder")));
  } else {
    c.complete(path.toStdString());
  }
  return c.future();
}

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path().string();
  return exe.parent_path().string();
}

}  // namespace

// Adds a separator only when base is non-empty and lacks one: "/a" and "/a/" with "b" both give
// "/a/b", an empty base gives "b".
std::string joinPath(std::string_view base, std::string_view part) {
  std::string out(base);
  if (!out.empty() && out.back() != kPathSeparator) out += kPathSeparator;
  out += part;
  return out;
}

AppPath& AppPath::instance() {
  // Qt derives AppDataLocation from the application and organization names, so set these before
  // the first call; the lookup is not repeated.
  static AppPath path(LookUp(QStandardPaths::AppDataLocation, "application support"),
                      LookUp(QStandardPaths::DownloadLocation, "downloads"), ExecutableDir());
  return path;
}

AppPath::AppPath(Future<std::string> homeLookup, Future<std::string> downloadsLookup, std::string executableDir)
    : home_(std::move(homeLookup)), downloads_(std::move(downloadsLookup)), executableDir_(std::move(executableDir)) {}

QCoro::Task<std::string> AppPath::homeDirPath() const { co_return co_await home_; }

QCoro::Task<std::string> AppPath::profilesPath() const {
  std::string home = co_await home_;
  co_return joinPath(home, "profiles");
}

// The id is taken by value because the coroutine may suspend and outlive the caller's string. The
// AppPath itself is not copied and must outlive the pending task.
QCoro::Task<std::string> AppPath::getProfilePath(std::string id) const {
  std::string home = co_await home_;
  co_return joinPath(joinPath(home, "profiles"), id + ".yaml");
}

QCoro::Task<std::string> AppPath::getProvidersRootPath() const {
  std::string home = co_await home_;
  co_return joinPath(joinPath(home, "profiles"), "providers");
}

QCoro::Task<std::string> AppPath::getProvidersDirPath(std::string id) const {
  std::string home = co_await home_;
  co_return joinPath(joinPath(joinPath(home, "profiles"), "providers"), id);
}

QCoro::Task<std::string> AppPath::configFilePath() const {
  std::string home = co_await home_;
  co_return joinPath(home, "config.yaml");
}

QCoro::Task<std::string> AppPath::validateFilePath() const {
  std::string home = co_await home_;
  co_return joinPath(joinPath(home, "temp"), "validate" + utils().id() + ".yaml");
}

QCoro::Task<std::string> AppPath::sharedPreferencesPath() const {
  std::string home = co_await home_;
  co_return joinPath(home, "shared_preferences.json");
}

QCoro::Task<std::string> AppPath::lockFilePath() const {
  std::string home = co_await home_;
  co_return joinPath(home, "Vantix.lock");
}

QCoro::Task<std::string> AppPath::downloadDirPath() const { co_return co_await downloads_; }

std::string_view AppPath::executableExtension() {
#ifdef _WIN32
  return ".exe";
#else
  return "";
#endif
}

std::string AppPath::corePath() const {
  // A path that was set is returned as it is, without folder or extension; an empty one means the
  // default.
  if (!corePath_.empty()) return corePath_;
  return joinPath(executableDir_, "VantixCore" + std::string(executableExtension()));
}

std::string AppPath::helperPath() const {
  return joinPath(executableDir_, "VantixHelperService" + std::string(executableExtension()));
}

}  // namespace zup::common

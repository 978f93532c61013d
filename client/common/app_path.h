// The one place that forms the paths of the client's files. The home directory (the
// per-user application-support folder, also the core's home) holds everything the client
// and the core persist; the installation directory (the running executable's folder) holds
// the programs shipped with the client.
#pragma once

#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"

namespace zup::common {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Joins path parts with the platform's separator.
std::string joinPath(std::string_view base, std::string_view part);

class AppPath {
 public:
  // The process-wide instance, made on first use with the platform's folder lookups.
  static AppPath& instance();

  // The pending home and downloads lookups; executableDir is the installation directory.
  AppPath(Future<std::string> homeLookup, Future<std::string> downloadsLookup, std::string executableDir);

  // Home-directory paths wait for the home lookup; a failed lookup fails them all, and
  // keeps failing them.
  QCoro::Task<std::string> homeDirPath() const;
  QCoro::Task<std::string> profilesPath() const;
  QCoro::Task<std::string> getProfilePath(std::string id) const;
  QCoro::Task<std::string> getProvidersRootPath() const;
  QCoro::Task<std::string> getProvidersDirPath(std::string id) const;
  QCoro::Task<std::string> configFilePath() const;
  // A new name on every call: "validate" + a fresh id + ".yaml" in the "temp" folder.
  QCoro::Task<std::string> validateFilePath() const;
  QCoro::Task<std::string> sharedPreferencesPath() const;
  QCoro::Task<std::string> lockFilePath() const;
  QCoro::Task<std::string> downloadDirPath() const;

  // Installation-directory paths need no lookup.
  const std::string& executableDirPath() const { return executableDir_; }
  // ".exe" on Windows; Linux programs carry no extension.
  static std::string_view executableExtension();
  std::string corePath() const;
  // Another core program than the one beside the executable (a build tree's, a test's);
  // set before the core is first started.
  void setCorePath(std::string path) { corePath_ = std::move(path); }
  std::string helperPath() const;

 private:
  std::string corePath_;
  Future<std::string> home_;
  Future<std::string> downloads_;
  std::string executableDir_;
};

}  // namespace zup::common

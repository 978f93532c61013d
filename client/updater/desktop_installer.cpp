/*
 * Writes the install manifest for a newer build, starts the updater on it as a separate process,
 * and later reads back the result the updater left. The manifest has to be written before the
 * launch, because launchUpdater passes on only its path and does not check that the file exists. A
 * failure to write the manifest reaches the awaiting caller, while launching, reading the result
 * and writing the two small records turn errors into false, no value or silence.
 */
#include "client/updater/desktop_installer.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QProcess>
#include <QStringList>

#include "client/common/app_path.h"
#include "client/storage/atomic_file.h"

namespace zup::appupdate {

namespace stdfs = std::filesystem;

std::string updaterProgramName() { return std::string("updater") + std::string(common::AppPath::executableExtension()); }
std::string coreImageName() { return std::string("VantixCore") + std::string(common::AppPath::executableExtension()); }

Json installManifest(const std::string& exeName, std::int64_t fromBuild, const std::string& installDir,
                     const std::string& packagePath, const AppUpdateInfo& release,
                     const std::vector<std::string>& waitProcesses, const std::string& updatesDir) {
  Json j = Json::object();
  j["schema"] = 1;
  j["package_zip"] = packagePath;
  j["package_sha256"] = release.package.sha256;
  j["signature"] = release.package.signature;
  j["install_dir"] = installDir;
  j["exe_name"] = exeName;
  j["wait_processes"] = waitProcesses;
  j["to_build"] = release.build;
  j["from_build"] = fromBuild;
  j["updates_dir"] = updatesDir;
  return j;
}

bool startDetachedProcess(const std::string& program, const std::vector<std::string>& args) {
  QStringList list;
  // Each argument stays its own list entry, so a manifest path with spaces reaches the program as
  // one argument without quoting.
  for (const auto& a : args) list << QString::fromStdString(a);
  return QProcess::startDetached(QString::fromStdString(program), list);
}

std::string DesktopInstaller::manifestPath() const { return common::joinPath(updatesDir_, kInstallManifestFile); }

QCoro::Task<void> DesktopInstaller::writeInstallManifest(std::string exeName, std::int64_t fromBuild,
                                                         std::string installDir, std::string packagePath,
                                                         AppUpdateInfo release,
                                                         std::vector<std::string> waitProcesses) {
  // An equal build is refused too: with build 120 running, a release 120 throws and 121 passes.
  // Nothing has been written at that point, so an earlier manifest stays as it was.
  if (release.build <= fromBuild) {
    throw std::runtime_error("refusing a manifest for build " + std::to_string(release.build) +
                             " over the running build " + std::to_string(fromBuild));
  }
  const Json manifest =
      installManifest(exeName, fromBuild, installDir, packagePath, release, waitProcesses, updatesDir_);
  storage::writeFileAtomically(manifestPath(), manifest.dump());
  co_return;
}

QCoro::Task<bool> DesktopInstaller::launchUpdater(std::string updaterPath) {
  std::error_code ec;
  // With the error code, a path that cannot be queried gives false instead of an exception, and a
  // directory is refused as well.
  if (!stdfs::is_regular_file(updaterPath, ec)) co_return false;
  try {
    co_return starter_(updaterPath, {"--manifest", manifestPath()});
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<std::optional<UpdaterResult>> DesktopInstaller::consumeUpdateResult(std::string updatesDir) {
  const std::string path = common::joinPath(updatesDir, kLastResultFile);
  try {
    std::error_code ec;
    if (!stdfs::exists(path, ec)) co_return std::nullopt;
    const Json decoded = Json::parse(storage::readWholeFile(path));
    // The result is removed before its fields are checked, so a parsable file is reported at most
    // once even when its status is unusable. Text that does not parse jumps to the catch first and
    // stays on disk.
    stdfs::remove(path, ec);
    if (!decoded.is_object() || !decoded.contains("status") || !decoded["status"].is_string()) co_return std::nullopt;
    UpdaterResult result;
    result.status = decoded["status"].get<std::string>();
    if (decoded.contains("build") && decoded["build"].is_number_integer()) {
      const Json& b = decoded["build"];
      // An unsigned number may exceed the signed range, so it is converted first and tested
      // afterwards: 18446744073709551615 becomes -1 and is dropped by the test below. The status
      // is still returned, just without a build.
      if (b.is_number_unsigned() || b.get<std::int64_t>() >= 1) {
        const std::int64_t value = b.get<std::int64_t>();
        if (value >= 1) result.build = value;
      }
    }
    co_return result;
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<void> DesktopInstaller::writeHealthyMarker(std::string updatesDir, std::int64_t build) {
  // Failing to write the marker must not disturb the running client, so the caller gets no sign of
  // it.
  try {
    Json j = Json::object();
    j["build"] = build;
    storage::writeFileAtomically(common::joinPath(updatesDir, kHealthyFile), j.dump());
  } catch (...) {
  }
  co_return;
}

QCoro::Task<void> DesktopInstaller::repairInstalledBuildRecord(std::int64_t build, std::string installDir) {
  if (build <= 0) co_return;
  const std::string path = common::joinPath(installDir, kInstalledBuildFile);
  try {
    std::error_code ec;
    if (stdfs::exists(path, ec)) {
      std::string text = storage::readWholeFile(path);
      const auto first = text.find_first_not_of(" \t\r\n\f\v");
      const auto last = text.find_last_not_of(" \t\r\n\f\v");
      // Trims surrounding white space: for " 120\n" first is 1 and last is 3, which leaves the
      // three characters "120". A blank file becomes an empty text and is rewritten below.
      text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
      // The order matters: only digits, and at most 18 of them, reach std::stoll, so it can
      // neither reject the text nor overflow. A record that already matches is left untouched;
      // anything else is replaced.
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 19 &&
          std::stoll(text) == build) {
        co_return;
      }
    }
    storage::writeFileAtomically(path, std::to_string(build), storage::AtomicWriteOptions{0644, {}});
  } catch (...) {
  }
}

bool stopsAutoRetry(const std::string& status) { return status == "unhealthy_rolled_back"; }

}  // namespace zup::appupdate

// `DownloadManager`: one per update folder. It fetches a release's package into
// "download/<N>.part" (resuming an earlier part whose identity file names the same build
// and digest), walks the package URL and its mirrors, verifies the SHA-256 digest and the
// Ed25519 signature over it, and moves the verified file to "ready/<N>". Only a verified
// file reaches "ready", and a file found there is verified again before it is reused.
// One fetch runs at a time; later callers join it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/updater/package_downloader.h"
#include "client/updater/update_flow_state.h"
#include "client/updater/update_models.h"

namespace zup::appupdate {

// The build's release public key (Base64 of 32 bytes; empty verifies nothing).
std::string builtInReleaseKey();

// The package's file name: "<build>-" and the URL's last path segment with every
// character outside A-Z a-z 0-9 . _ - replaced by "_" ("package" when there is none).
std::string fileNameFor(std::int64_t build, const std::string& url);

struct DownloadManagerOptions {
  std::string folder;
  DownloadFunction download;  // required
  std::string releaseKey = builtInReleaseKey();
  common::Clock* clock = nullptr;  // the process clock when none
  // Free bytes of the folder's volume, none when unknown.
  std::function<std::optional<std::int64_t>(const std::string&)> freeDiskSpace;
};

using StateListener = std::function<void(const UpdateFlowState&)>;

class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
 public:
  explicit DownloadManager(DownloadManagerOptions options);

  // The process's manager of the folder, made on first use with the process downloader.
  static std::shared_ptr<DownloadManager> forDir(const std::string& folder);
  // The downloader the process's managers use (set once at start-up).
  static void setProcessDownloader(DownloadFunction download);

  // Always ends with a ready or failed state; never fails.
  QCoro::Task<UpdateFlowState> fetchPackage(StateListener onState, AppUpdateInfo release);
  bool cancel();
  // Deletes the files of other builds in "download" and "ready".
  void cleanupStale(std::int64_t build);

  const std::string& folder() const { return options_.folder; }
  const UpdateFlowState& lastState() const { return last_; }
  bool isFetching() const { return inFlight_.has_value(); }

  std::string partPath(const AppUpdateInfo& release) const;
  std::string identityPath(const AppUpdateInfo& release) const;
  std::string readyPath(const AppUpdateInfo& release) const;
  std::string statePath() const;

 private:
  QCoro::Task<UpdateFlowState> doFetch(AppUpdateInfo release);
  QCoro::Task<UpdateFlowState> fetchSteps(AppUpdateInfo release);
  UpdateFlowState fail(const AppUpdateInfo& release, UpdateFailReason reason, std::optional<std::string> detail,
                       bool keepPart);
  std::int64_t resumableOffset(const AppUpdateInfo& release);
  void writeRadu(const AppUpdateInfo& release, const std::optional<std::string>& etag);
  void writeState(const std::string& state, const AppUpdateInfo& release, const std::optional<std::string>& packagePath,
                  const std::optional<std::string>& reason);
  // None when good, else why not.
  QCoro::Task<std::optional<UpdateFailReason>> verifyFile(std::string path, AppUpdateInfo release);
  QCoro::Task<std::optional<std::string>> sha256Stream(std::string path);
  void emitState(const UpdateFlowState& state);

  DownloadManagerOptions options_;
  bool cancelled_ = false;
  std::optional<common::Future<UpdateFlowState>> inFlight_;
  std::vector<StateListener> listeners_;
  UpdateFlowState last_;
};

// The identity file's entity tag when it is a non-empty text.
std::optional<std::string> readRaduEtag(const std::string& identityPath);

}  // namespace zup::appupdate

// The update flow the application controller runs: at start-up it reports the updater's
// last result, repairs the installed-build record, checks and starts the 6 h checks; it
// writes the health marker once the core is connected; it prompts for an offer, runs the
// download behind the progress dialog (the package hosts bypass the proxy meanwhile),
// offers a retry or the manual download after a failure, asks before installing, hands
// over to the updater and exits. Every step leaves a line in the update log.
//
// The controller reaches the window, the settings and the process through `UpdateFlowHost`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/enum/enums.h"
#include "client/updater/desktop_installer.h"
#include "client/updater/download_manager.h"
#include "client/updater/update_coordinator.h"
#include "client/updater/update_log.h"
#include "client/updater/update_progress_model.h"
#include "client/updater/update_prompt_options.h"

namespace zup::appupdate {

struct UpdateMessage {
  std::string title;
  std::string body;  // rich text; values from the panel are escaped into it
  std::string confirmText;
  std::optional<std::string> cancelText;
  bool cancelable = true;
  bool dismissible = true;
};

class UpdateFlowHost {
 public:
  virtual ~UpdateFlowHost() = default;
  // The controller's init finished its core start-up.
  virtual bool isInitialised() const = 0;
  // The application root's window still exists.
  virtual bool isMounted() const = 0;
  // The localised message of a key.
  virtual std::string text(const std::string& key) const { return updateTextOrKey(key); }
  // true: confirmed, false: cancel button, none: dismissed.
  virtual QCoro::Task<std::optional<bool>> showMessage(UpdateMessage message) = 0;
  // Shows the progress dialog over the model, not dismissible; completes when it closed.
  virtual common::Future<bool> showProgressDialog(std::shared_ptr<UpdateProgressModel> model) = 0;
  // The global state's openUrl, which opens http and https only.
  virtual QCoro::Task<void> openUrl(std::string url) = 0;
  virtual bool isProxyRunning() const = 0;
  // Rebuilds and applies the engine configuration (the direct rules of the authorised hosts first).
  virtual QCoro::Task<void> setupOrvexConfig() = 0;
  virtual QCoro::Task<void> handleExit() = 0;
  virtual bool isCoreConnected() const = 0;
  virtual bool autoCheckUpdateSetting() const = 0;
  // The theme's error colour as "#rrggbb".
  virtual std::string errorColor() const { return "#b3261e"; }
  // The client log.
  virtual void log(const std::string& line, enums::LogLevel level) = 0;

  static std::string updateTextOrKey(const std::string& key);
};

struct UpdateFlowOptions {
  UpdateFlowHost* host = nullptr;  // required
  std::function<QCoro::Task<std::shared_ptr<UpdateCoordinator>>()> coordinator;
  std::function<QCoro::Task<std::string>()> homeDir;
  std::function<std::shared_ptr<DownloadManager>(const std::string& folder)> managerFor = DownloadManager::forDir;
  std::int64_t build = 0;
  std::string version;
  // The running executable's resolved path.
  std::string executablePath;
  common::Clock* clock = nullptr;  // the process clock when none
  DetachedStarter starter = startDetachedProcess;
  // The HTTP overrides' update download hosts.
  std::function<void(const std::string& primary, const std::vector<std::string>& mirrors)> registerDownloadHosts;
  std::function<void()> clearDownloadHosts;
  std::function<std::size_t()> downloadHostCount;
};

using FollowUp = std::function<QCoro::Task<void>()>;

class UpdateFlow : public std::enable_shared_from_this<UpdateFlow> {
 public:
  explicit UpdateFlow(UpdateFlowOptions options);

  QCoro::Task<void> startUpdateChecks();
  QCoro::Task<void> writeUpdateHealthyMarker();
  QCoro::Task<void> autoCheckUpdate(bool isShowCheck = false);
  QCoro::Task<void> handleUpdateDecision(UpdateDecision decision, bool manual);
  QCoro::Task<void> showUpdateDialog(UpdateDecision decision);
  QCoro::Task<void> startInAppDownload(UpdateDecision decision);
  QCoro::Task<std::optional<FollowUp>> runInAppDownload(UpdateDecision decision);
  QCoro::Task<bool> installDesktopFlow(std::string packagePath, AppUpdateInfo release);
  QCoro::Task<std::optional<UpdateDecision>> checkForRetryRefresh();
  QCoro::Task<void> applyUpdateBypass(AppUpdateInfo release, bool onlyIfNewHosts = false);
  QCoro::Task<void> revokeUpdateBypass();
  QCoro::Task<bool> surfaceUpdaterResult(std::string updatesDir);
  QCoro::Task<bool> surfaceUpdaterFailure(std::string status, std::optional<std::int64_t> build);
  QCoro::Task<UpdateLog*> upgradeLog();

  // The prompt's body: version and build as the headline, the mandatory notice, the notes.
  std::string promptBody(const AppUpdateInfo& update, bool mandatory) const;
  std::string installDir() const;
  std::string executableName() const;

 private:
  QCoro::Task<std::string> updatesDir();
  std::string t(const std::string& key) const { return options_.host->text(key); }
  bool canShow() const { return options_.host->isInitialised() && options_.host->isMounted(); }
  common::Clock& clock() const;

  UpdateFlowOptions options_;
  std::unique_ptr<UpdateLog> log_;
};

// Escapes text for the rich-text body (never markup).
std::string escapeRichText(const std::string& text);
// The prompt's rich body: "<version> (<build>)" as the headline, the mandatory notice in the
// error colour, the release notes; every text from the panel escaped.
std::string updatePromptBody(const AppUpdateInfo& update, bool mandatory, const std::string& errorColor,
                             const std::string& mandatoryTip);

}  // namespace zup::appupdate

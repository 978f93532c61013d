/*
 * Leads the user through an update: reports what the updater left from the last run, prompts for a
 * new build, downloads it, and hands the package to the updater program. Decisions come from the
 * coordinator, at launch, from its periodic timer or from a manual check, and meet in
 * `handleUpdateDecision`. The download registers its hosts for a bypass that is revoked when the
 * download part ends, whatever its outcome; a step that must come after that is returned as a
 * `FollowUp`. Coroutines keep the flow alive through a shared pointer, while callbacks that are
 * stored hold a weak one.
 */
#include "client/updater/update_flow.h"

#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <variant>

#include <QString>

#include "client/common/app_path.h"
#include "client/common/detached.h"
#include "client/updater/update_retry.h"
#include "client/updater/update_texts.h"
#include "client/l10n/text_keys.h"

namespace zup::appupdate {

namespace stdfs = std::filesystem;

std::string UpdateFlowHost::updateTextOrKey(const std::string& key) { return updateText(key); }

// Escaping comes first, or the `<br>` tags added afterwards would be escaped too. Windows line
// ends are reduced to one newline so that each gives one break: "a<b\r\nc" becomes "a&lt;b<br>c".
std::string escapeRichText(const std::string& text) {
  QString escaped = QString::fromStdString(text).toHtmlEscaped();
  escaped.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  return escaped.toStdString();
}

namespace {

// The results that `surfaceUpdaterResult` treats as a failed update. A status outside this set is
// only logged, except "reinstall_required", which is handled before the set is asked.
const std::set<std::string>& updaterFailureStatuses() {
  static const std::set<std::string> kStatuses = {
      "install_timeout", "verify_failed",    "preflight_failed",  "extract_failed",  "bad_package",
      "bad_manifest",    "package_mismatch", "downgrade_refused", "replace_failed",  "unhealthy_rolled_back"};
  return kStatuses;
}

std::string buildText(const std::optional<std::int64_t>& build) { return build ? std::to_string(*build) : "?"; }

// Rethrows the exception to find its type. The pointer must not be null, as
// `std::rethrow_exception` requires.
std::string errorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Options left empty get defaults that act on the static host list of `HttpOverrides`, so the
// three must be replaced together: a count taken from another list would mislead
// `applyUpdateBypass` and `revokeUpdateBypass`.
UpdateFlow::UpdateFlow(UpdateFlowOptions options) : options_(std::move(options)) {
  if (!options_.registerDownloadHosts) {
    options_.registerDownloadHosts = [](const std::string& primary, const std::vector<std::string>& mirrors) {
      http::HttpOverrides::registerUpdateDownloadHosts(primary, mirrors);
    };
  }
  if (!options_.clearDownloadHosts) options_.clearDownloadHosts = [] { http::HttpOverrides::clearUpdateDownloadHosts(); };
  if (!options_.downloadHostCount) {
    options_.downloadHostCount = [] { return http::HttpOverrides::updateDownloadHosts().size(); };
  }
}

common::Clock& UpdateFlow::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

QCoro::Task<std::string> UpdateFlow::updatesDir() {
  const std::string home = co_await options_.homeDir();
  co_return common::joinPath(home, "updates");
}

std::string UpdateFlow::installDir() const {
  std::error_code ec;
  // Links are followed, so a link in one folder to a program in another gives the program's own
  // folder. If the path can't be resolved, it is used as given.
  stdfs::path exe = stdfs::canonical(options_.executablePath, ec);
  if (ec) exe = stdfs::path(options_.executablePath);
  return exe.parent_path().string();
}

std::string UpdateFlow::executableName() const { return stdfs::path(options_.executablePath).filename().string(); }

QCoro::Task<UpdateLog*> UpdateFlow::upgradeLog() {
  if (!log_) {
    const std::string dir = co_await updatesDir();
    // Tested again because another caller may have made the log during the await. Replacing it
    // would destroy the object whose plain pointer that caller holds.
    if (!log_) {
      // Only the clock is captured, not the flow, so the clock must outlive the log.
      common::Clock* c = &clock();
      log_ = std::make_unique<UpdateLog>(dir, [c] { return c->now().millisecondsSinceEpoch(); });
    }
  }
  co_return log_.get();
}

std::string updatePromptBody(const AppUpdateInfo& update, bool mandatory, const std::string& errorColor,
                             const std::string& mandatoryTip) {
  // The parts put into the markup pass through `escapeRichText`, so tags in release notes show as
  // text.
  std::string body = "<p style=\"font-size:large; font-weight:600\">" +
                     escapeRichText(update.version + " (" + std::to_string(update.build) + ")") + "</p>";
  if (mandatory) {
    body += "<p style=\"color:" + escapeRichText(errorColor) + "\">" + escapeRichText(mandatoryTip) + "<br><br></p>";
  }
  body += "<p>" + escapeRichText(update.releaseNotes) + "</p>";
  return body;
}

std::string UpdateFlow::promptBody(const AppUpdateInfo& update, bool mandatory) const {
  return updatePromptBody(update, mandatory, options_.host->errorColor(), t(l10n::key::mandatoryUpdateTip));
}

// The order matters: the result of the last run is reported first, and if that counts as shown,
// the check at launch is left out so that a second dialog doesn't follow. The next automatic check
// is then the first periodic one. An error in any step goes to the host's log and doesn't reach
// the caller, but the steps after it, including the periodic checks, don't run.
QCoro::Task<void> UpdateFlow::startUpdateChecks() {
  auto self = shared_from_this();
  try {
    const std::string dir = co_await updatesDir();
    const bool shown = co_await surfaceUpdaterResult(dir);
    auto coordinator = co_await options_.coordinator();
    if (!coordinator) co_return;
    UpdateLog* log = co_await upgradeLog();
    log->trimIfNeeded();
    log->write("launch: build=" + std::to_string(options_.build) + " version=" + options_.version);
    co_await DesktopInstaller::repairInstalledBuildRecord(options_.build, installDir());
    if (!shown) co_await autoCheckUpdate(false);
    // The coordinator stores these callbacks. The weak pointer keeps it from holding the flow, but
    // `host` is a plain pointer and must outlive the periodic checks.
    std::weak_ptr<UpdateFlow> weak = self;
    UpdateFlowHost* host = options_.host;
    coordinator->startPeriodic(
        [weak](UpdateDecision decision) {
          if (auto s = weak.lock()) common::runDetached(s->handleUpdateDecision(std::move(decision), false), "update prompt");
        },
        [host] { return host->autoCheckUpdateSetting(); });
  } catch (...) {
    options_.host->log("update check init failed: " + errorText(std::current_exception()), enums::LogLevel::info);
  }
}

// Writes nothing while the core isn't connected or when the build number is below 1. Errors are
// dropped, so the caller can't tell whether the marker was written.
QCoro::Task<void> UpdateFlow::writeUpdateHealthyMarker() {
  try {
    if (!options_.host->isCoreConnected() || options_.build < 1) co_return;
    const std::string dir = co_await updatesDir();
    co_await DesktopInstaller::writeHealthyMarker(dir, options_.build);
  } catch (...) {
  }
}

// The return value tells `startUpdateChecks` whether to leave out its check at launch. No stored
// result, a status that is only logged, and a reinstall notice that can't be shown give false, so
// the check still runs.
QCoro::Task<bool> UpdateFlow::surfaceUpdaterResult(std::string dir) {
  auto self = shared_from_this();
  auto result = co_await DesktopInstaller::consumeUpdateResult(dir);
  if (!result) co_return false;
  UpdateLog* log = co_await upgradeLog();
  log->write("updater last result: " + result->status + " (build " + buildText(result->build) + ")");
  if (result->status == "reinstall_required") {
    if (!canShow()) co_return false;
    std::string url;
    auto coordinator = co_await options_.coordinator();
    if (coordinator) {
      // The check is made for its fallback address, which `check` fills in before it looks at
      // builds, so it is there even when the decision is `upToDate`. After a failed check it is
      // empty and the message below has only an OK button.
      UpdateDecision d = co_await coordinator->check(true);
      url = d.fallbackDownloadUrl;
    }
    UpdateMessage m;
    m.title = t(l10n::key::discoverNewVersion);
    m.body = escapeRichText(t(l10n::key::reinstallRequiredTip));
    m.confirmText = url.empty() ? t(l10n::key::ok) : t(l10n::key::redownloadInstall);
    m.cancelable = !url.empty();
    auto answer = co_await options_.host->showMessage(std::move(m));
    if (answer == true && !url.empty()) co_await options_.host->openUrl(url);
    co_return true;
  }
  if (updaterFailureStatuses().count(result->status) != 0) {
    const bool shown = co_await surfaceUpdaterFailure(result->status, result->build);
    co_return shown;
  }
  co_return false;
}

// Stores the failure before telling the user, so the same build isn't offered automatically again
// even if the message can't be shown or the app ends while it is open. The deferral lasts 6 h; a
// status for which `stopsAutoRetry` is true also marks the build as skipped, which has no end
// time.
QCoro::Task<bool> UpdateFlow::surfaceUpdaterFailure(std::string status, std::optional<std::int64_t> build) {
  auto self = shared_from_this();
  options_.host->log("updater reported failure: " + status + " (build " + buildText(build) + ")",
                     enums::LogLevel::warning);
  auto coordinator = co_await options_.coordinator();
  std::optional<UpdateDecision> d;
  if (coordinator) d = co_await coordinator->check(true);
  std::optional<std::int64_t> b = build;
  // A result without a build number is charged to the build the server offers now. If the check
  // gives none either, nothing is deferred.
  if (!b && d && d->update) b = d->update->build;
  if (b && coordinator) {
    co_await coordinator->deferBuild(*b);
    if (stopsAutoRetry(status)) co_await coordinator->skipBuild(*b);
  }
  if (canShow()) {
    const std::string url = d ? d->fallbackDownloadUrl : std::string();
    UpdateMessage m;
    m.title = t(l10n::key::discoverNewVersion);
    m.body = escapeRichText(t(l10n::key::updateFailedTip));
    m.confirmText = url.empty() ? t(l10n::key::ok) : t(l10n::key::redownloadInstall);
    m.cancelable = !url.empty();
    auto answer = co_await options_.host->showMessage(std::move(m));
    if (answer == true && !url.empty()) co_await options_.host->openUrl(url);
  }
  // True even when `canShow` was false, so the launch check is left out after any failure handled
  // here.
  co_return true;
}

QCoro::Task<void> UpdateFlow::autoCheckUpdate(bool isShowCheck) {
  auto self = shared_from_this();
  // The setting holds back automatic checks only; a check the user asked for runs regardless.
  if (!isShowCheck && !options_.host->autoCheckUpdateSetting()) co_return;
  auto coordinator = co_await options_.coordinator();
  if (!coordinator) co_return;
  UpdateDecision decision = co_await coordinator->check(isShowCheck);
  co_await handleUpdateDecision(std::move(decision), isShowCheck);
}

// Logs the decision even when no window can show it. An automatic check speaks up only for an
// available build; a manual one also tells the user that the version is current or that the check
// failed. The held, skipped and deferred kinds don't come from a manual `check`, so they need no
// text here.
QCoro::Task<void> UpdateFlow::handleUpdateDecision(UpdateDecision decision, bool manual) {
  auto self = shared_from_this();
  std::string line = std::string("check(") + (manual ? "manual" : "auto") + ") -> " + std::string(kindName(decision.kind));
  if (decision.update) line += " build=" + std::to_string(decision.update->build);
  if (decision.mandatory) line += " mandatory";
  UpdateLog* log = co_await upgradeLog();
  log->write(line);
  if (!canShow()) co_return;
  if (decision.kind == UpdateDecisionKind::available && decision.update) {
    co_await showUpdateDialog(std::move(decision));
  } else if (manual && (decision.kind == UpdateDecisionKind::upToDate || decision.kind == UpdateDecisionKind::error)) {
    UpdateMessage m;
    m.title = t(l10n::key::checkUpdate);
    m.body = escapeRichText(t(decision.kind == UpdateDecisionKind::upToDate ? l10n::key::alreadyLatestVersion : l10n::key::updateCheckFailed));
    m.confirmText = t(l10n::key::ok);
    m.cancelable = false;
    co_await options_.host->showMessage(std::move(m));
  }
}

QCoro::Task<void> UpdateFlow::showUpdateDialog(UpdateDecision decision) {
  auto self = shared_from_this();
  if (!decision.update) co_return;
  const AppUpdateInfo u = *decision.update;
  const UpdatePromptOptions options = updatePromptOptions(decision.fallbackDownloadUrl, decision.mandatory, u.package.url);
  UpdateMessage m;
  m.title = t(l10n::key::discoverNewVersion);
  m.body = promptBody(u, decision.mandatory);
  m.confirmText = t(l10n::key::updateNow);
  // The second button has two meanings: "later" if that is offered, otherwise the manual download
  // if there is one. An answer of false must therefore be read together with these options.
  if (options.showLater) {
    m.cancelText = t(l10n::key::updateLater);
  } else if (options.hasManual) {
    m.cancelText = t(l10n::key::redownloadInstall);
  }
  m.cancelable = options.dismissible;
  m.dismissible = options.dismissible;
  std::optional<bool> answer = co_await options_.host->showMessage(std::move(m));
  UpdateLog* log = co_await upgradeLog();
  // The answer has three values: true for the confirm button, false for the second button, and
  // empty when the dialog was closed without either.
  const char* outcome = answer == true ? "update-now" : answer == false ? "later" : "dismissed";
  log->write("prompt build=" + std::to_string(u.build) + " -> " + outcome);
  if (answer == true) {
    co_await startInAppDownload(std::move(decision));
    co_return;
  }
  // A mandatory update returns before the deferral below, so the next automatic check offers it
  // again.
  if (decision.mandatory) {
    if (answer == false && options.hasManual) co_await options_.host->openUrl(options.manualUrl);
    co_return;
  }
  auto coordinator = co_await options_.coordinator();
  // Automatic checks in this run now answer `deferredByUser` for this build, while a manual check
  // still offers it. The value isn't stored, so a restart ends the deferral.
  if (coordinator) coordinator->runDeferredBuild = u.build;
  log->write("dismissed build=" + std::to_string(u.build) + " for this session (" +
             (answer == false ? "later" : "backdrop/back") + ")");
}

// An exception is kept and thrown again after the revocation, because C++ doesn't allow `co_await`
// inside a catch block. The follow-up runs last: it may open the prompt and start a download with
// a bypass of its own, which a later revocation would take away.
QCoro::Task<void> UpdateFlow::startInAppDownload(UpdateDecision decision) {
  auto self = shared_from_this();
  std::optional<FollowUp> followUp;
  std::exception_ptr failure;
  try {
    followUp = co_await runInAppDownload(std::move(decision));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await revokeUpdateBypass();
  if (failure) std::rethrow_exception(failure);
  if (followUp && *followUp) co_await (*followUp)();
}

// Downloads the package, repeating on request, and returns what is to run once the bypass is
// revoked, or nothing. `decision.update` must be set; it is read without a test, and
// `showUpdateDialog` has tested it.
QCoro::Task<std::optional<FollowUp>> UpdateFlow::runInAppDownload(UpdateDecision decision) {
  auto self = shared_from_this();
  std::weak_ptr<UpdateFlow> weak = self;
  AppUpdateInfo u = *decision.update;
  co_await applyUpdateBypass(u, false);
  UpdateLog* log = co_await upgradeLog();
  log->write("download start build=" + std::to_string(u.build) + " size=" + std::to_string(u.package.size) +
             " sha256=" + u.package.sha256 + " url=" + redactUrl(u.package.url));
  const std::string dir = co_await updatesDir();
  std::shared_ptr<DownloadManager> manager = options_.managerFor(dir);
  UpdateFlowHost* host = options_.host;

  // The captures of a coroutine lambda live in the function object, not in the coroutine's frame.
  // The returned `FollowUp` must therefore exist until its task ends, as it does in
  // `startInAppDownload`, which awaits it while holding it.
  auto promptAgain = [weak](UpdateDecision d) -> FollowUp {
    return [weak, d]() -> QCoro::Task<void> {
      if (auto s = weak.lock()) co_await s->showUpdateDialog(d);
    };
  };

  while (true) {
    // Worked out anew in each round, as is the progress model, because a retry may have replaced
    // the decision and the package address.
    const UpdatePromptOptions options = updatePromptOptions(decision.fallbackDownloadUrl, decision.mandatory, u.package.url);
    auto model = std::make_shared<UpdateProgressModel>(
        releaseLabel(u.version, u.build), [manager] { manager->cancel(); },
        [host](const std::string& key) { return host->text(key); });
    common::Future<bool> closed = host->showProgressDialog(model);
    auto onState = [model](const UpdateFlowState& state) { model->setState(state); };
    UpdateFlowState final = co_await manager->fetchPackage(onState, u);
    model->setState(final);
    try {
      // Waits for the progress dialog to close, so that the next message doesn't open on top of
      // it. An error from the dialog is dropped, as it says nothing about the download.
      co_await closed;
    } catch (...) {
    }
    log->write("download -> " + std::string(flowKindName(final.kind)));

    if (final.kind == UpdateFlowKind::ready) {
      const bool handedOver = co_await installDesktopFlow(final.packagePath, u);
      // A mandatory update that was declined or couldn't be handed over brings the prompt back; an
      // optional one just ends here.
      if (decision.mandatory && !handedOver) co_return promptAgain(decision);
      co_return std::nullopt;
    }
    // A cancelled download isn't reported as a failure. Only the failures that remain reach the
    // message with the retry button.
    if (final.kind != UpdateFlowKind::failed || final.reason == UpdateFailReason::cancelled) {
      if (decision.mandatory) co_return promptAgain(decision);
      co_return std::nullopt;
    }
    std::string reasonText;
    switch (final.reason) {
      case UpdateFailReason::network: reasonText = t(l10n::key::failReasonNetwork); break;
      case UpdateFailReason::diskFull: reasonText = t(l10n::key::failReasonDisk); break;
      // A wrong hash and a wrong signature share one text for the user; the log line below keeps
      // the exact reason.
      case UpdateFailReason::hashMismatch:
      case UpdateFailReason::signatureInvalid: reasonText = t(l10n::key::failReasonVerify); break;
      default: reasonText = t(l10n::key::failReasonUnknown); break;
    }
    log->write("download failed: " + std::string(reasonName(final.reason)) +
               " (manualExit=" + (options.hasManual ? "true" : "false") + ")");
    UpdateMessage m;
    m.title = t(l10n::key::discoverNewVersion);
    m.body = escapeRichText(t(l10n::key::updateFailedTip) + "\n" + reasonText);
    m.confirmText = t(l10n::key::retry);
    if (options.hasManual) m.cancelText = t(l10n::key::redownloadInstall);
    m.cancelable = options.dismissible;
    m.dismissible = options.dismissible;
    std::optional<bool> answer = co_await host->showMessage(std::move(m));
    if (answer == true) {
      // The release may have changed since the prompt, so the server is asked again before the
      // retry. The outcome is either another attempt, perhaps with a new package address, or a
      // changed decision that ends this download.
      std::optional<UpdateDecision> fresh = co_await checkForRetryRefresh();
      RetryRefreshOutcome outcome = retryRefreshOutcome(u, fresh);
      if (auto* abort = std::get_if<AbortRetry>(&outcome)) {
        log->write("release changed during retry -> " + std::string(kindName(abort->decision.kind)));
        UpdateDecision changed = abort->decision;
        // Handled as a manual check, so the user who pressed retry also hears that there is
        // nothing newer or that the check failed.
        FollowUp handle = [weak, changed]() -> QCoro::Task<void> {
          if (auto s = weak.lock()) co_await s->handleUpdateDecision(changed, true);
        };
        co_return handle;
      }
      auto& retry = std::get<RetryWithUpdate>(outcome);
      // A decision comes with the retry only if the package was refreshed. Its hosts are then
      // added to those already registered, and the running configuration is set up again only if
      // the host count changed. Otherwise the old decision stays in force.
      if (retry.decision) {
        log->write("retry with refreshed package url build=" + std::to_string(retry.update.build) +
                   " url=" + redactUrl(retry.update.package.url));
        co_await applyUpdateBypass(retry.update, true);
        decision = *retry.decision;
      }
      u = retry.update;
      continue;
    }
    // The second button opens the manual download; closing the message does nothing. Both end the
    // download, also for a mandatory update.
    if (answer == false && options.hasManual) co_await host->openUrl(options.manualUrl);
    co_return std::nullopt;
  }
}

// Returns true only after the updater has started and the host has carried out its exit. False
// means that the user declined or the start failed, which lets the caller prompt again for a
// mandatory update.
QCoro::Task<bool> UpdateFlow::installDesktopFlow(std::string packagePath, AppUpdateInfo release) {
  auto self = shared_from_this();
  UpdateMessage ask;
  ask.title = t(l10n::key::discoverNewVersion);
  ask.body = escapeRichText(t(l10n::key::updateReadyTip));
  ask.confirmText = t(l10n::key::installAndRestart);
  ask.cancelable = true;
  auto answer = co_await options_.host->showMessage(std::move(ask));
  if (answer != true) co_return false;

  const std::string dir = installDir();
  const std::string exe = executableName();
  const std::vector<std::string> processes = {exe, coreImageName()};
  const std::string updaterPath = common::joinPath(dir, updaterProgramName());
  bool started = false;
  try {
    UpdateLog* log = co_await upgradeLog();
    log->write("handoff to updater: " + std::to_string(options_.build) + " -> " + std::to_string(release.build) +
               " installDir=" + redactPath(dir) + " exe=" + exe);
    const std::string folder = co_await updatesDir();
    DesktopInstaller installer(folder, options_.starter);
    // The manifest is written before the launch, and an error while writing it skips the launch,
    // so the updater isn't started without it.
    co_await installer.writeInstallManifest(exe, options_.build, dir, packagePath, release, processes);
    started = co_await installer.launchUpdater(updaterPath);
  } catch (...) {
    started = false;
  }
  // An exception and a launch that returned false meet here. The app keeps running in both cases,
  // since the exit below is reached only after a successful start.
  if (!started) {
    UpdateMessage m;
    m.title = t(l10n::key::tip);
    m.body = escapeRichText(t(l10n::key::installFailedTip));
    m.confirmText = t(l10n::key::ok);
    m.cancelable = true;
    co_await options_.host->showMessage(std::move(m));
    co_return false;
  }
  co_await options_.host->handleExit();
  co_return true;
}

// Asks as a manual check, so a build the user has already accepted isn't held back by roll-out,
// skip or deferral. Empty means no coordinator or an exception; a failed request comes back as an
// `error` decision instead.
QCoro::Task<std::optional<UpdateDecision>> UpdateFlow::checkForRetryRefresh() {
  auto self = shared_from_this();
  try {
    auto coordinator = co_await options_.coordinator();
    if (!coordinator) co_return std::nullopt;
    UpdateDecision d = co_await coordinator->check(true);
    co_return d;
  } catch (...) {
    co_return std::nullopt;
  }
}

// Registers the hosts first, so they are in the list when the configuration is set up. New hosts
// are detected by the count alone: with `onlyIfNewHosts`, 2 before and 2 after leaves the
// configuration as it is, while 3 after sets it up again. If the setup fails, this is logged and
// the download still goes on.
QCoro::Task<void> UpdateFlow::applyUpdateBypass(AppUpdateInfo release, bool onlyIfNewHosts) {
  auto self = shared_from_this();
  const std::size_t before = options_.downloadHostCount();
  options_.registerDownloadHosts(release.package.url, release.package.mirrors);
  const bool changed = options_.downloadHostCount() != before;
  if ((!onlyIfNewHosts || changed) && options_.host->isProxyRunning()) {
    try {
      co_await options_.host->setupOrvexConfig();
    } catch (...) {
      options_.host->log("apply update bypass rules failed: " + errorText(std::current_exception()),
                         enums::LogLevel::warning);
    }
  }
}

// Does nothing when no host is registered, which spares the running proxy a needless setup. The
// list is cleared even when the proxy is stopped, so a later start doesn't find the old hosts in
// it.
QCoro::Task<void> UpdateFlow::revokeUpdateBypass() {
  auto self = shared_from_this();
  if (options_.downloadHostCount() == 0) co_return;
  options_.clearDownloadHosts();
  if (!options_.host->isProxyRunning()) co_return;
  try {
    co_await options_.host->setupOrvexConfig();
  } catch (...) {
    options_.host->log("revoke update bypass rules failed: " + errorText(std::current_exception()),
                       enums::LogLevel::warning);
  }
}

}  // namespace zup::appupdate

/*
 * Assembles the update subsystem and adapts the global state and the shell's callbacks to the host
 * interface of the update flow. configureAppUpdates() makes the API, the downloader, the
 * coordinator's environment, the host and finally the flow, and keeps them in one static struct,
 * since the flow holds only a raw pointer to its host. Later calls return the existing flow and
 * ignore their arguments. The global state and the overrides are kept by address, so both must
 * outlive these parts.
 */
#include "client/updater/wiring/app_update_wiring.h"

#include <QCoreApplication>
#include <QObject>

#include "client/common/app_path.h"
#include "client/common/common_print.h"
#include "client/pannel/http_service.h"
#include "client/updater/package_downloader.h"
#include "client/updater/update_api.h"
#include "client/updater/updater.h"

namespace zup::appupdate {

GlobalStateUpdateHost::GlobalStateUpdateHost(state::GlobalState& global, AppUpdateShell shell)
    : global_(global), shell_(std::move(shell)) {}

// A missing callback reads as false here but as true in isMounted(), so a host with an empty shell
// counts as mounted and not yet initialised.
bool GlobalStateUpdateHost::isInitialised() const { return shell_.isInitialised && shell_.isInitialised(); }

bool GlobalStateUpdateHost::isMounted() const { return !shell_.isMounted || shell_.isMounted(); }

QCoro::Task<std::optional<bool>> GlobalStateUpdateHost::showMessage(UpdateMessage message) {
  state::MessageRequest request;
  request.text = std::move(message.body);
  request.title = std::move(message.title);
  request.confirmText = std::move(message.confirmText);
  request.cancelText = std::move(message.cancelText);
  request.cancelable = message.cancelable;
  request.dismissible = message.dismissible;
  std::optional<bool> answer = co_await global_.showMessage(std::move(request));
  co_return answer;
}

common::Future<bool> GlobalStateUpdateHost::showProgressDialog(std::shared_ptr<UpdateProgressModel> model) {
  if (shell_.showProgress) return shell_.showProgress(std::move(model));
  auto closed = std::make_shared<common::Completer<bool>>();
  UpdateProgressModel* raw = model.get();
  // The model is both sender and context, so the handler goes away with it. It captures the raw
  // pointer because a shared one would let the model keep itself alive through its own connection.
  QObject::connect(raw, &UpdateProgressModel::stateChanged, raw, [raw, closed] {
    // Further state changes may follow the finished one, and the completer must be completed only
    // once.
    if (raw->finished() && !closed->isCompleted()) closed->complete(true);
  });
  return closed->future();
}

QCoro::Task<void> GlobalStateUpdateHost::openUrl(std::string url) { co_await global_.openUrl(std::move(url)); }

bool GlobalStateUpdateHost::isProxyRunning() const { return global_.isStart(); }

QCoro::Task<void> GlobalStateUpdateHost::setupOrvexConfig() {
  if (shell_.setupOrvexConfig) co_await shell_.setupOrvexConfig();
}

QCoro::Task<void> GlobalStateUpdateHost::handleExit() {
  if (shell_.handleExit) co_await shell_.handleExit();
}

bool GlobalStateUpdateHost::isCoreConnected() const { return shell_.isCoreConnected && shell_.isCoreConnected(); }

bool GlobalStateUpdateHost::autoCheckUpdateSetting() const {
  // Without a loaded config the automatic check counts as switched on.
  return !global_.hasConfig() || global_.config().appSetting().autoCheckUpdate();
}

std::string GlobalStateUpdateHost::errorColor() const {
  return shell_.errorColor ? shell_.errorColor() : UpdateFlowHost::errorColor();
}

void GlobalStateUpdateHost::log(const std::string& line, enums::LogLevel level) { common::commonPrint().log(line, level); }

namespace {

// Members are destroyed in reverse order, so this reference to the flow is dropped before the host
// that the flow points to.
struct ProcessUpdates {
  std::unique_ptr<UpdateApi> api;
  std::unique_ptr<PackageDownloader> downloader;
  std::unique_ptr<GlobalStateUpdateHost> host;
  std::shared_ptr<UpdateFlow> flow;
};

ProcessUpdates& processUpdateParts() {
  static ProcessUpdates parts;
  return parts;
}

}  // namespace

std::shared_ptr<UpdateFlow> configureAppUpdates(state::GlobalState& global, const http::HttpOverrides& overrides,
                                                AppUpdateShell shell) {
  ProcessUpdates& parts = processUpdateParts();
  if (parts.flow) return parts.flow;
  state::GlobalState* g = &global;
  auto userAgent = [g] { return g->ua(); };

  UpdateApiOptions api;
  // Runs when the API asks for the origin, not during configuration; the panel context has to
  // finish initialising before its base URL is read.
  api.origin = []() -> QCoro::Task<std::string> {
    auto context = pannel::PanelContext::process();
    pannel::InitFuture ready = context->initialize();
    co_await ready;
    std::string origin = context->baseUrl();
    co_return origin;
  };
  api.overrides = &overrides;
  api.userAgent = userAgent;
  parts.api = std::make_unique<UpdateApi>(std::move(api));

  PackageDownloaderOptions download;
  download.overrides = &overrides;
  download.userAgent = userAgent;
  parts.downloader = std::make_unique<PackageDownloader>(std::move(download));
  DownloadManager::setProcessDownloader(parts.downloader->function());

  auto homeDir = []() -> QCoro::Task<std::string> {
    std::string home = co_await common::AppPath::instance().homeDirPath();
    co_return home;
  };
  // `target` keeps its default, the result of currentUpdateTarget(), and `clock` stays null.
  AppUpdatesEnvironment env;
  env.currentBuild = [g] { return g->buildNumber; };
  env.homeDir = homeDir;
  env.check = parts.api->function();
  AppUpdates::configureProcess(std::move(env));

  parts.host = std::make_unique<GlobalStateUpdateHost>(global, std::move(shell));
  UpdateFlowOptions flow;
  flow.host = parts.host.get();
  // Goes through the process-wide AppUpdates configured above, so no coordinator is built until
  // the flow first asks for one.
  flow.coordinator = [] { return appUpdateCoordinator(); };
  flow.homeDir = homeDir;
  // Copied now, whereas env.currentBuild reads the number on each call, so the build number and
  // package info must be filled in before this function runs.
  flow.build = global.buildNumber;
  flow.version = global.packageInfo.version;
  // Needs the QCoreApplication object to exist already.
  flow.executablePath = QCoreApplication::applicationFilePath().toStdString();
  parts.flow = std::make_shared<UpdateFlow>(std::move(flow));
  return parts.flow;
}

}  // namespace zup::appupdate

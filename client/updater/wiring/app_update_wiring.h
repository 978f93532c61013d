// The process's update subsystem: `configureAppUpdates` makes the check call on the
// process's panel origin, the package downloader, the coordinator's environment and the
// update flow whose host is the global state (messages, URLs, settings, build and user
// agent) and the controller's operations given here. The controller runs the flow's
// `writeUpdateHealthyMarker` and `startUpdateChecks` in its init.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/http/http_overrides.h"
#include "client/state/global_state.h"
#include "client/updater/update_flow.h"

namespace zup::appupdate {

struct AppUpdateShell {
  // The controller's init finished its core start-up.
  std::function<bool()> isInitialised;
  // The application root's window still exists (true when none is given).
  std::function<bool()> isMounted;
  // The core link is connected.
  std::function<bool()> isCoreConnected;
  std::function<QCoro::Task<void>()> setupOrvexConfig;
  std::function<QCoro::Task<void>()> handleExit;
  // Shows the progress dialog (not dismissible) over the model; completes when it closed.
  // None: no dialog, the flow goes on once the download ends.
  std::function<common::Future<bool>(std::shared_ptr<UpdateProgressModel>)> showProgress;
  // The theme's error colour ("#rrggbb").
  std::function<std::string()> errorColor;
};

// The flow's host over the global state and the shell's operations.
class GlobalStateUpdateHost : public UpdateFlowHost {
 public:
  GlobalStateUpdateHost(state::GlobalState& global, AppUpdateShell shell);

  bool isInitialised() const override;
  bool isMounted() const override;
  QCoro::Task<std::optional<bool>> showMessage(UpdateMessage message) override;
  common::Future<bool> showProgressDialog(std::shared_ptr<UpdateProgressModel> model) override;
  QCoro::Task<void> openUrl(std::string url) override;
  bool isProxyRunning() const override;
  QCoro::Task<void> setupOrvexConfig() override;
  QCoro::Task<void> handleExit() override;
  bool isCoreConnected() const override;
  bool autoCheckUpdateSetting() const override;
  std::string errorColor() const override;
  void log(const std::string& line, enums::LogLevel level) override;

 private:
  state::GlobalState& global_;
  AppUpdateShell shell_;
};

// Configures the process's update checks and downloads once and gives its flow.
std::shared_ptr<UpdateFlow> configureAppUpdates(state::GlobalState& global, const http::HttpOverrides& overrides,
                                                AppUpdateShell shell);

}  // namespace zup::appupdate

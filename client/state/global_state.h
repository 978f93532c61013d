// `GlobalState`: the one process-wide object of the client. It holds the settings record
// and the application state, the sign-in fields, the start time and update tasks of a
// running proxy, and offers the start-up steps, the sweep of unreferenced profile files,
// messages and notices, sign-in and sign-out, URL opening, the setup state of a profile,
// the start and stop of the proxy's listeners, and the engine configuration build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "client/common/app_path.h"
#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/common/utils.h"
#include "client/controller/core_controller.h"
#include "client/models/app_state.h"
#include "client/models/config.h"
#include "client/prefs/preferences.h"
#include "client/script/override_script.h"
#include "client/state/seams.h"

namespace zup::state {

using common::Json;

// The signed-in state for the panel screens.
class LoginState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)

 public:
  bool loggedIn() const { return loggedIn_; }
  void set(bool value) {
    if (value == loggedIn_) return;
    loggedIn_ = value;
    emit loggedInChanged(value);
  }

 signals:
  void loggedInChanged(bool loggedIn);

 private:
  bool loggedIn_ = false;
};

using UpdateTask = std::function<QCoro::Task<void>()>;
using UpdateTasks = std::vector<UpdateTask>;

inline constexpr std::int64_t kBuildNumber = 20261122;
inline constexpr std::uint32_t kFallbackAccentColor = 0xFFD8C0C3;

struct GlobalStateOptions {
  prefs::Preferences* preferences = nullptr;       // required
  controller::CoreController* core = nullptr;      // required
  const common::AppPath* paths = nullptr;          // the process-wide paths when none
  common::Clock* clock = nullptr;                  // the process clock when none
  common::PackageInfo packageInfo{};
  // The expected digest of the shipped core (64 lower-case hexadecimal characters).
  std::string coreSha256{};
  std::string defaultPanelBaseUrl{};
  std::shared_ptr<SystemAppearance> appearance = std::make_shared<PortalAppearance>();
  std::shared_ptr<UrlOpener> urlOpener = std::make_shared<XdgUrlOpener>();
  std::shared_ptr<WindowPreparation> window{};
  std::shared_ptr<DialogHost> dialogs{};
  std::shared_ptr<Localisation> localisation{};
  std::shared_ptr<SessionExpiryHandler> sessionExpiry{};
  script::ScriptLimits scriptLimits{};
};

class GlobalState {
 public:
  // The process-wide instance over the process-wide preferences, core controller and
  // paths, made on first use.
  static GlobalState& instance();

  explicit GlobalState(GlobalStateOptions options);
  GlobalState(const GlobalState&) = delete;
  GlobalState& operator=(const GlobalState&) = delete;

  // Start-up.
  QCoro::Task<void> initApp(std::int64_t osVersion);
  QCoro::Task<void> init();
  QCoro::Task<void> migrateOldData();
  QCoro::Task<void> shakingStore();
  QCoro::Task<void> initDynamicColor();

  // The settings and the application state. Setting either keeps the HTTP overrides'
  // view of the proxy (running, mixed port) current.
  const models::Config& config() const;
  void setConfig(models::Config config);
  const models::AppState& appState() const;
  void setAppState(models::AppState state);
  bool hasConfig() const { return config_.has_value(); }

  models::SetupState getSetupState(const std::optional<std::string>& profileId) const;

  // The proxy's listeners and the update-task loop: passes of the tasks with 1 s from the
  // end of one pass to the start of the next, one pass at a time.
  QCoro::Task<void> handleStart(std::optional<UpdateTasks> tasks = std::nullopt);
  QCoro::Task<void> handleStop();
  QCoro::Task<void> startUpdateTasks(std::optional<UpdateTasks> tasks = std::nullopt);
  QCoro::Task<void> executorUpdateTask();
  void stopUpdateTasks();
  bool isUpdateTimerPending() const;
  bool isStart() const;
  const std::optional<common::DateTime>& startTime() const { return startTime_; }

  // Sign-in.
  void login(std::string token);
  void logout();
  bool isLoggedIn() const { return isLoggedIn_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  LoginState& loginState() { return loginState_; }
  // The hooks handed to the panel's sign-in-expiry handler.
  SessionExpiryHooks sessionExpiryHooks();

  // Hands http and https URLs to the system; any other is refused with a log line.
  QCoro::Task<void> openUrl(std::string url);
  // The window's dialog host, installed once the window exists (none: no messages).
  void setDialogs(std::shared_ptr<DialogHost> dialogs) { options_.dialogs = std::move(dialogs); }
  QCoro::Task<std::optional<bool>> showMessage(MessageRequest request);
  void showNotifier(std::string text, std::optional<models::MessageActionState> action = std::nullopt);

  // Writes the bytes to the path in a worker (through a temporary file); raises the error's text.
  QCoro::Task<void> genValidateFileFormBytes(std::string path, std::string bytes);

  // The engine configuration build. Overlapping calls run one after another, in call order.
  QCoro::Task<std::string> setupConfig(models::OrvexConfig settings, models::SetupState state,
                                       std::function<void()> preloadInvoke = {});
  QCoro::Task<models::SetupParams> getSetupParams();
  QCoro::Task<Json> makeRealConfig(models::OrvexConfig settings, models::SetupState state);
  QCoro::Task<Json> getProfileConfig(std::string profileId);
  QCoro::Task<Json> handleEvaluate(std::string script, Json config);

  // The user agent: "Zup/v<version>+<build> Platform/windows".
  std::string ua() const;

  // Fields of the field table.
  bool isPre = true;
  std::string coreSha256;
  common::PackageInfo packageInfo;
  std::uint32_t accentColor = kFallbackAccentColor;
  bool hasAccentColor = false;
  UpdateTasks updateTasks;
  AppControllerSeam* appController = nullptr;
  bool hasAppController = false;
  bool isCoreRestarting = false;
  bool isService = false;
  std::string panelBaseUrl;
  std::optional<models::SetupState> lastSetupState;
  std::int64_t buildNumber = 0;

 private:
  const common::AppPath& paths() const;
  common::Clock& clock() const;
  void publishProxyState() const;
  void armUpdateTimer();

  GlobalStateOptions options_;
  std::optional<models::Config> config_;
  std::optional<models::AppState> appState_;
  std::optional<common::DateTime> startTime_;
  std::unique_ptr<common::Timer> updateTimer_;
  bool passRunning_ = false;
  // Raised by every stop, so that a pass that was running when the loop stopped arms no timer.
  std::uint64_t loopGeneration_ = 0;
  bool isLoggedIn_ = false;
  std::optional<std::string> accessToken_;
  LoginState loginState_;
  // The end of the last setupConfig call; the next one starts after it.
  common::Future<bool> setupQueue_;
};

}  // namespace zup::state

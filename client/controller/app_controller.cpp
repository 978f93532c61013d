// Start-up, the core connection, the running state, the exit and the guarded runner.
#include "client/controller/app_controller.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "client/common/app_path.h"
#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/controller/core_controller.h"
#include "client/prefs/preferences.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"
#include "client/l10n/text_keys.h"

namespace zup::controller {

namespace app_controller_detail {

// Rethrows the stored exception to reach its type, so the pointer must not be null. Anything not
// derived from std::exception gives "unknown error".
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Completes after the delay on the clock.
QCoro::Task<void> waitFor(common::Clock& clock, common::Milliseconds delay) {
  common::Completer<bool> done;
  std::unique_ptr<common::Timer> timer = clock.startTimer(delay, [done]() mutable { done.complete(true); });
  common::Future<bool> f = done.future();
  co_await f;
}

// Seeds statusQueue_, so the first updateStatus finds a finished predecessor and runs without
// waiting.
common::Future<bool> completedFuture() {
  common::Completer<bool> c;
  c.complete(true);
  return c.future();
}

}  // namespace app_controller_detail

// Starts a detached thread that runs the action, or ends the process if there is none, once the
// delay has passed. It does not depend on the event loop, so it works while that loop is blocked;
// if the process ends earlier, the thread ends with it.
void armExitWatchdog(std::chrono::milliseconds delay, std::function<void()> action) {
  std::thread([delay, action = std::move(action)] {
    // A plain wait that nothing wakes: the thread's only job is to outlast a hung exit.
    std::mutex m;
    std::condition_variable never;
    std::unique_lock lock(m);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting until the full
    // delay is over.
    never.wait_for(lock, delay, [] { return false; });
    if (action) {
      action();
    } else {
      ::_exit(0);
    }
  }).detach();
}

// debouncer_ reads options_.clock, so options_ must be declared before it in the class. Desktop
// and appearance get default objects when absent; container, global and core do not and must be
// set by the caller.
AppController::AppController(AppControllerOptions options)
    : options_(std::move(options)), debouncer_(options_.clock), statusQueue_(app_controller_detail::completedFuture()) {
  if (!options_.desktop) options_.desktop = std::make_shared<DesktopSeam>();
  if (!options_.appearance) options_.appearance = std::make_shared<state::PortalAppearance>();
}

// Suspended coroutines may outlive the controller. They keep a weak pointer to alive_ and test it
// after a wait; the flag is set to false first, so the test fails even while someone else holds a
// locked copy of the pointer.
AppController::~AppController() {
  *alive_ = false;
  watches_.clear();
}

common::Clock& AppController::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

prefs::Preferences& AppController::preferences() const {
  return options_.preferences != nullptr ? *options_.preferences : prefs::Preferences::instance();
}

const common::AppPath& AppController::paths() const {
  return options_.paths != nullptr ? *options_.paths : common::AppPath::instance();
}

void AppController::runLater(QCoro::Task<void> task, const char* what) {
  common::runDetached(std::move(task), what);
}

void AppController::startLoading() { options_.container->notifier(providers::loadingProvider)->start(); }

void AppController::stopLoading() { options_.container->notifier(providers::loadingProvider)->stop(); }

// Takes the exception by value because the coroutine may still need it long after the catch block
// has ended. Without a title the log line starts with the word null, as in "null===> text".
QCoro::Task<void> AppController::reportFailure(std::exception_ptr failure, SafeRunOptions options) {
  const std::string text = app_controller_detail::errorText(failure);
  common::commonPrint().log(options.title.value_or("null") + "===> " + text, enums::LogLevel::warning);
  if (options.silence) {
    options_.global->showNotifier(text);
    co_return;
  }
  state::MessageRequest request;
  request.title = options_.text ? options_.text(l10n::key::tip) : std::string("tip");
  request.text = text;
  co_await options_.global->showMessage(std::move(request));
}

// Makes the void operation return true, so that the optional from safeRun has a value to carry
// when the operation ran to its end.
QCoro::Task<bool> AppController::safeRunVoid(std::function<QCoro::Task<void>()> operation, SafeRunOptions options) {
  std::function<QCoro::Task<bool>()> wrapped = [operation]() -> QCoro::Task<bool> {
    co_await operation();
    co_return true;
  };
  std::optional<bool> done = co_await safeRun<bool>(std::move(wrapped), std::move(options));
  co_return done.has_value();
}

// Tray and profile updates run detached; the other steps wait for one another: preferences, core
// connection, core set-up, then running state. Each wait is followed by a check of alive, as the
// controller may be destroyed while the coroutine is suspended. initProvider turns true only if no
// step returned early.
QCoro::Task<void> AppController::init() {
  std::weak_ptr<bool> alive = alive_;
  if (options_.installErrorHook) options_.installErrorHook();
  runLater(updateTray(), "updateTray");
  runLater(autoUpdateProfiles(), "autoUpdateProfiles");
  const models::AppSettingProps& app = options_.global->config().appSetting();
  desktop().updateAutoLaunch(app.autoLaunch());
  // Without a tray a silent launch still shows the window, since there would be no tray icon to
  // bring it up from.
  if (app.silentLaunch() && desktop().hasTray()) {
    desktop().hideWindow();
  } else {
    desktop().showWindow();
  }
  co_await handlePreference();
  if (gone(alive)) co_return;
  co_await connectCore();
  if (gone(alive)) co_return;
  if (options_.writeUpdateHealthyMarker) co_await options_.writeUpdateHealthyMarker();
  if (gone(alive)) co_return;
  co_await initCore();
  if (gone(alive)) co_return;
  // A missing geo database ended the start: its message closes the client, so nothing may
  // start the core or the system proxy meanwhile.
  if (options_.core->geoStopped()) co_return;
  co_await initStatus();
  if (gone(alive)) co_return;
  options_.container->notifier(providers::initProvider)->setValue(true);
  if (options_.startUpdateChecks) options_.startUpdateChecks();
}

QCoro::Task<void> AppController::handlePreference() {
  std::weak_ptr<bool> alive = alive_;
  const bool opened = co_await preferences().isInit();
  if (opened || gone(alive)) co_return;
  state::MessageRequest request;
  request.title = options_.text ? options_.text(l10n::key::tip) : std::string("tip");
  request.text = options_.text ? options_.text(l10n::key::cacheCorrupt) : std::string("The cache is corrupt. Do you want to clear it?");
  std::optional<bool> answer = co_await options_.global->showMessage(std::move(request));
  if (gone(alive)) co_return;
  // Only a clear yes removes the file; a no and an unanswered message both leave it. All three
  // then lead to the exit.
  if (answer == std::optional<bool>(true)) {
    const std::string path = co_await paths().sharedPreferencesPath();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (gone(alive)) co_return;
  }
  co_await handleExit();
}

// preload reports by text: empty means connected, anything else is shown to the user and sets
// disconnected. The task returns nothing, so callers learn the outcome from coreStatusProvider.
QCoro::Task<void> AppController::connectCore() {
  auto status = options_.container->notifier(providers::coreStatusProvider);
  status->setValue(enums::CoreStatus::connecting);
  std::weak_ptr<bool> alive = alive_;
  auto preload = options_.core->preload();
  std::string error;
  if (options_.global->isService) {
    error = co_await std::move(preload);
  } else {
    // A connect that never flashes by: the status shows "connecting" for at least 300 ms.
    auto pause = app_controller_detail::waitFor(clock(), kMinConnectTime);
    error = co_await std::move(preload);
    co_await std::move(pause);
  }
  if (gone(alive)) co_return;
  if (error.empty()) {
    status->setValue(enums::CoreStatus::connected);
    co_return;
  }
  status->setValue(enums::CoreStatus::disconnected);
  options_.global->showNotifier(error);
}

QCoro::Task<void> AppController::initCore() {
  std::weak_ptr<bool> alive = alive_;
  const bool ready = co_await options_.core->isInit();
  if (gone(alive)) co_return;
  if (!ready) {
    const std::int64_t version = options_.global->appState().version();
    co_await options_.core->init(version);
    if (gone(alive)) co_return;
    // A geo database the installation lacks ends the start (the failure handler says so).
    if (options_.core->geoStopped()) co_return;
  }
  co_await applyProfile(false);
}

QCoro::Task<void> AppController::initStatus() {
  state::GlobalState& g = *options_.global;
  // A start time in the past counts as already running; one at or after the present moment does
  // not.
  const bool started = g.startTime().has_value() && g.startTime()->microsecondsSinceEpoch() < clock().now().microsecondsSinceEpoch();
  const bool wanted = started || g.config().appSetting().autoRun();
  std::weak_ptr<bool> alive = alive_;
  co_await updateStatus(wanted);
  if (!wanted && !gone(alive)) addCheckIpNumDebounce();
}

// Each call puts its own turn at the tail of statusQueue_ and waits for the turn that was there
// before. A stop that arrives during a start thus waits for the start's turn to complete and then
// runs.
QCoro::Task<void> AppController::updateStatus(bool running) {
  // Calls run one after another in call order.
  auto turn = std::make_shared<common::Completer<bool>>();
  // Reading the old tail and storing the new one must both happen before the first wait; a
  // suspension between them would let two calls wait for the same turn and run together.
  common::Future<bool> previous = statusQueue_;
  statusQueue_ = turn->future();
  std::weak_ptr<bool> alive = alive_;
  if (!previous.isCompleted()) co_await previous;
  std::exception_ptr failure;
  try {
    if (!gone(alive)) co_await runStatus(running);
  } catch (...) {
    failure = std::current_exception();
  }
  // The turn completes even when runStatus threw or was skipped, or later calls would wait
  // forever; the exception goes on to the caller only afterwards.
  turn->complete(true);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AppController::runStatus(bool running) {
  if (running) {
    co_await startStatus();
  } else {
    co_await stopStatus();
  }
}

QCoro::Task<void> AppController::startStatus() {
  // The global state keeps the tasks beyond this controller's life.
  std::weak_ptr<bool> alive = alive_;
  co_await tryStartCore();
  if (gone(alive)) co_return;
  // The engine would only log a port it cannot bind and run on without it; a start from
  // stopped (its listeners closed) over a port another program holds is a failure shown.
  if (options_.takenPort && !options_.global->startTime()) {
    // Skipped while a start time is set, as the core's own listeners may then hold these ports. A
    // taken port returns before handleStart, so the tasks below are not handed over.
    if (std::optional<TakenPort> taken = options_.takenPort(options_.global->config().patchOrvexConfig())) {
      const std::string message = takenPortMessage(*taken);
      common::commonPrint().log("start refused: " + message, enums::LogLevel::warning);
      state::MessageRequest request;
      request.title = options_.text ? options_.text(l10n::key::tip) : std::string("tip");
      request.text = message;
      request.cancelable = false;
      co_await options_.global->showMessage(std::move(request));
      co_return;
    }
  }
  state::UpdateTasks tasks;
  tasks.push_back([this, alive]() -> QCoro::Task<void> {
    // Members are touched only after the flag shows the controller alive: lock gives null once
    // alive_ is gone, and the flag is false during destruction.
    if (auto a = alive.lock(); a && *a) updateRunTime();
    co_return;
  });
  tasks.push_back([this, alive]() -> QCoro::Task<void> {
    auto a = alive.lock();
    if (!a || !*a) co_return;
    co_await updateTraffic();
  });
  co_await options_.global->handleStart(std::move(tasks));
  if (gone(alive)) co_return;
  const models::Config& config = options_.global->config();
  const models::SetupState current = options_.global->getSetupState(config.currentProfileId());
  if (current.needSetup(options_.global->lastSetupState)) {
    applyProfileDebounce(false);
  } else {
    addCheckIpNumDebounce();
  }
}

// The figures are cleared after handleStop has finished, as updates arriving during the stop could
// fill them again. The run time is emptied, not set to zero.
QCoro::Task<void> AppController::stopStatus() {
  std::weak_ptr<bool> alive = alive_;
  co_await options_.global->handleStop();
  if (gone(alive)) co_return;
  options_.core->resetTraffic();
  options_.container->notifier(providers::trafficsProvider)->clear();
  options_.container->notifier(providers::totalTrafficProvider)->setValue(models::Traffic());
  options_.container->notifier(providers::runTimeProvider)->setValue(std::nullopt);
  addCheckIpNumDebounce();
}

// The target is read from isStart when this is called, not when its turn in the queue comes.
void AppController::updateStart() { runLater(updateStatus(!options_.global->isStart()), "updateStatus"); }

// Shared by tryStartCore and restartCore. If the global state already counts as started,
// handleStart is called again, without new tasks, for the newly connected core.
QCoro::Task<void> AppController::reconnectCore() {
  std::weak_ptr<bool> alive = alive_;
  co_await connectCore();
  if (gone(alive)) co_return;
  co_await initCore();
  if (gone(alive)) co_return;
  options_.container->notifier(providers::initProvider)->setValue(true);
  if (options_.global->isStart()) co_await options_.global->handleStart();
}

QCoro::Task<void> AppController::tryStartCore() {
  if (options_.core->isCompleted()) co_return;
  options_.global->isCoreRestarting = true;
  co_await reconnectCore();
}

QCoro::Task<void> AppController::restartCore() {
  if (options_.restartCore) {
    co_await options_.restartCore();
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  options_.global->isCoreRestarting = true;
  co_await options_.core->shutdown();
  if (gone(alive)) co_return;
  co_await reconnectCore();
}

// The watchdog is armed before anything can hang. exitProcess is copied to a local because the
// controller may be gone by the time it is called.
QCoro::Task<void> AppController::handleExit() {
  armExitWatchdog(options_.exitWatchdogDelay, options_.lastResortExit);
  std::weak_ptr<bool> alive = alive_;
  std::function<void()> exitProcess = options_.exitProcess;
  std::exception_ptr failure;
  try {
    co_await savePreferences();
    if (!gone(alive)) desktop().stopSystemProxy();
    if (!gone(alive)) co_await options_.core->destroy();
    common::commonPrint().log("exit");
  } catch (...) {
    // An error while saving or closing must not keep the client open, so it is held here, the exit
    // is requested, and only then is it rethrown.
    failure = std::current_exception();
  }
  if (exitProcess) {
    exitProcess();
  } else {
    // Queued, so exit runs from the event loop; a direct call before the loop has started would
    // have no effect.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AppController::handleBackOrExit() {
  if (options_.global->appState().backBlock()) co_return;
  // Hiding needs a tray to return from; without one the client exits even if the setting is on.
  if (options_.global->config().appSetting().minimizeOnExit() && desktop().hasTray()) {
    std::weak_ptr<bool> alive = alive_;
    co_await savePreferences();
    if (!gone(alive)) desktop().hideWindow();
    co_return;
  }
  co_await handleExit();
}

QCoro::Task<void> AppController::savePreferences() {
  common::commonPrint().log("save preferences");
  co_await preferences().saveConfig(options_.global->config());
}

void AppController::savePreferencesDebounce() {
  std::weak_ptr<bool> alive = alive_;
  debouncer_.call(
      enums::FunctionTag::savePreferences,
      [this, alive] {
        // The debounced call may fire after the controller is gone, so the flag is checked before
        // any member is used.
        auto a = alive.lock();
        if (a && *a) runLater(savePreferences(), "savePreferences");
      },
      kSavePreferencesDelay);
}

// Takes the id by value, as the coroutine may outlive the caller's string. The profile file is
// removed here, the providers directory through the core.
QCoro::Task<void> AppController::clearEffect(std::string profileId) {
  std::weak_ptr<bool> alive = alive_;
  const std::string profilePath = co_await paths().getProfilePath(profileId);
  if (gone(alive)) co_return;
  const std::string providersPath = co_await paths().getProvidersDirPath(profileId);
  // The file may be large and the disk slow: the removal runs off the UI thread.
  auto removeFile = [profilePath] {
    std::error_code ignored;
    std::filesystem::remove(profilePath, ignored);
    return true;
  };
  // The job owns a copy of the path and touches no member, so it can finish even if the controller
  // is destroyed meanwhile.
  QFuture<bool> job = QtConcurrent::run(std::move(removeFile));
  co_await job;
  if (gone(alive)) co_return;
  co_await options_.core->deleteFile(providersPath);
}

void AppController::clearUserSession() {
  for (const auto& step : options_.clearUserSessionSteps) {
    if (step) step();
  }
}

// Asks for authorisation only when switching from off to on. Code none keeps the wish, error turns
// it into success(false), and success restarts the core and returns an error with empty text,
// without setting realTunEnableProvider here.
QCoro::Task<models::Result<bool>> AppController::requestAdmin(bool wanted) {
  auto realTun = options_.container->notifier(providers::realTunEnableProvider);
  const bool current = options_.global->appState().realTunEnable();
  if (wanted != current && !current) {
    enums::AuthorizeCode code = enums::AuthorizeCode::none;
    std::weak_ptr<bool> alive = alive_;
    if (options_.authorizeCore) code = co_await options_.authorizeCore();
    if (gone(alive)) co_return models::Result<bool>::error("");
    if (code == enums::AuthorizeCode::error) {
      wanted = false;
    } else if (code == enums::AuthorizeCode::success) {
      co_await restartCore();
      co_return models::Result<bool>::error("");
    }
  }
  // The setter: still reaches the global state when the holder went during the wait.
  realTun->setValue(wanted);
  co_return models::Result<bool>::success(wanted);
}

}  // namespace zup::controller

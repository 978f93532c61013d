// The client program. `zup` starts the window: the start-up log, the global state's
// initialisation, the HTTP overrides and the main window, each step logged; a failed step
// shows the boot failure window instead (after resetting settings that cannot be read).
// `zup --service` runs the same logic without a window. With "--screenshot <file>" the first
// rendered frame of whichever window opened is saved as PNG and the program exits, which is
// how the shell is checked under a virtual display.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QImageReader>
#include <QJSEngine>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSslSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "client/bridge/state_bridge.h"
#include "client/common/app_path.h"
#include "client/common/common_print.h"
#include "client/common/debouncer.h"
#include "client/common/detached.h"
#include "client/controller/app_controller_wiring.h"
#include "client/controller/core_controller.h"
#include "client/core/core_events.h"
#include "client/desktop/desktop_layer.h"
#include "client/helper_client/helper_service.h"
#include "client/http/http_overrides.h"
#include "client/pannel/dedicated/dedicated_wiring.h"
#include "client/pannel/support/support_wiring.h"
#include "client/manager/application.h"
#include "client/manager/shell_controller.h"
#include "client/manager/ui_probe.h"
#include "client/pages/account/account_pages_wiring.h"
#include "client/pages/login/account_wiring.h"
#include "client/pages/purchase/order_wiring.h"
#include "client/prefs/preferences.h"
#include "client/providers/account_state.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/detection_state.h"
#include "client/providers/first_connect.h"
#include "client/startup/scene_graph.h"
#include "client/startup/session_bus.h"
#include "client/startup/startup.h"
#include "client/state/global_state.h"
#include "client/views/dashboard/dashboard_logic.h"
#include "client/views/proxies/proxies_view_model.h"
#include "client/theme/texts.h"
#include "client/updater/update_progress_model.h"
#include "client/updater/updater.h"
#include "client/updater/wiring/app_update_wiring.h"
#include "client/views/config/settings_store.h"

#if defined(__SANITIZE_ADDRESS__)
// Leak reports the sanitizer build should not raise: allocations the desktop libraries
// under Qt (D-Bus, fontconfig, the Mesa renderer) keep until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libLLVM-15.so\n"
         "leak:swrast_dri.so\n"
         "leak:libGLX_mesa.so\n"
         // The scene graph's texture of a shown image (its pixmap, texture and the
         // texture factory's guard), which Qt Quick keeps until the process ends.
         "leak:libQt6Quick.so\n"
         "leak:QImageData::create\n"
         "leak:createPlatformPixmap\n"
         "leak:ExternalRefCountData::getAndRef\n";
}
#endif

namespace {

using namespace zup;

constexpr int kScreenshotTimeoutMs = 30000;

void PrintStamp(const char* what) {
  std::fprintf(stderr, "%s-steady-ns: %lld\n", what,
               static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

// For the start-up benchmark (ZUP_FIRST_FRAME_STAMP): when a step on the way to the first
// frame ended, so the time before it can be told apart.
void StampStep(const char* step) {
  static const bool stamp = qEnvironmentVariableIsSet("ZUP_FIRST_FRAME_STAMP");
  if (!stamp) return;
  std::fprintf(stderr, "start-step %s-steady-ns: %lld\n", step,
               static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

// The item named `name` under `item`, or none.
QQuickItem* FindItem(QQuickItem* item, const QString& name) {
  if (item == nullptr || item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = FindItem(child, name)) return found;
  }
  return nullptr;
}

// For the start-up benchmark: waits until the home page and its first page, the dashboard,
// are made (they are made after the first frame, between frames), prints when the next
// frame, the first that shows them, was presented, then quits with `code`.
void StampHomeFrame(QCoreApplication& app, QQuickWindow* window, int code) {
  auto* poll = new QTimer(&app);
  QObject::connect(poll, &QTimer::timeout, &app, [&app, window, poll, code] {
    QQuickItem* loader = FindItem(window->contentItem(), QStringLiteral("homeLoader"));
    // QQuickLoader::Ready
    if (loader == nullptr || loader->property("status").toInt() != 1) return;
    if (FindItem(loader, QStringLiteral("dashboardPage")) == nullptr) return;
    poll->deleteLater();
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&app, code] {
      PrintStamp("home-frame");
      QMetaObject::invokeMethod(&app, [&app, code] { app.exit(code); }, Qt::QueuedConnection);
    }, Qt::SingleShotConnection);
    window->update();
  });
  poll->start(5);
}

// Saves the first frame the window presents, then quits with 0, or 1 on failure.
void CaptureFirstFrame(QCoreApplication& app, QQuickWindow* window, const QString& path) {
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &app,
      [&app, window, path] {
        // The start-up benchmark reads when the first frame was presented.
        const bool stamp = qEnvironmentVariableIsSet("ZUP_FIRST_FRAME_STAMP");
        if (stamp) PrintStamp("first-frame");
        // Grab outside the render pass that emitted the signal.
        QTimer::singleShot(0, &app, [&app, window, path, stamp] {
          QImage image = window->grabWindow();
          bool saved = !image.isNull() && image.save(path, "PNG");
          if (!saved) std::fprintf(stderr, "zup: could not save the screenshot to %s\n", qPrintable(path));
          if (stamp && saved) {
            StampHomeFrame(app, window, 0);
          } else {
            app.exit(saved ? 0 : 1);
          }
        });
      },
      Qt::SingleShotConnection);
  QTimer::singleShot(kScreenshotTimeoutMs, &app, [&app] {
    std::fprintf(stderr, "zup: the window presented no frame\n");
    app.exit(1);
  });
}

// The image readers' plugins, loaded on a worker while the first frame is made: the first
// image the home page shows asks for the list of formats, which loads every plugin and the
// libraries under it, tens of milliseconds on the window's thread otherwise.
void WarmImageFormats() {
  QThreadPool::globalInstance()->start([] { QImageReader::supportedImageFormats(); });
}

// The TLS backend (its plugin and the OpenSSL libraries it resolves), loaded on a worker
// while the settings are read: the trust roots are parsed with it on the window's thread
// before the window is made, 5 to 20 ms there otherwise.
void WarmTlsBackend() {
  QThreadPool::globalInstance()->start([] { (void)QSslSocket::supportsSsl(); });
}

// The font database (fontconfig's configuration and the list of the system's fonts), built on
// a worker while the settings are read: the first font asked for builds it otherwise, on the
// QML loader's thread while the main window's types load, which the first frame waits for.
void WarmFontDatabase() {
  QThreadPool::globalInstance()->start([] { (void)QFontDatabase::families(); });
}

// The windows of the program and the optional screenshot of the first one shown.
struct Shell {
  QApplication* app = nullptr;
  QString screenshot;
  // The desktop test's view of the windows (ZUP_UI_PROBE); none in normal use.
  manager::UiProbe* probe = nullptr;
  // The root outlives the engine, whose bindings read it until they are gone.
  std::unique_ptr<providers::Container> container;
  // The screens' view of the container (`import Zup.State`); it outlives the engine too.
  std::unique_ptr<bridge::StateBridge> bridge;
  // The application controller; it ends before the container it reads.
  std::unique_ptr<controller::AppController> controller;
  std::shared_ptr<analytics::OperationsService> operations;
  // The update checks and the update flow, once the HTTP overrides are installed.
  std::shared_ptr<appupdate::UpdateFlow> updates;
  std::unique_ptr<manager::Application> application;
  std::unique_ptr<QQmlApplicationEngine> engine;
  std::unique_ptr<desktop::DesktopLayer> desktop;
  // The orderly end has begun; later requests join it.
  bool exiting = false;
  // The process's status once the orderly end is done. Static: the exit watchdog's thread
  // reads it and may do so while main returns.
  static inline std::atomic<int> exitCode{0};

  ~Shell() {
    state::GlobalState::instance().setDialogs(nullptr);
    config::setProcessSettingsContainer(nullptr);
    views::proxies::installProxiesEnvironment({});
  }

  QQuickWindow* load(const QUrl& url, const std::function<void(QQmlContext*)>& setUp = {}) {
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    manager::Application::logToolkitErrors(*engine);
    if (setUp) setUp(engine->rootContext());
    engine->load(url);
    if (engine->rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().constFirst());
    if (window != nullptr && !screenshot.isEmpty()) CaptureFirstFrame(*app, window, screenshot);
    if (probe != nullptr) probe->watch(window);
    return window;
  }
};

QCoro::Task<bool> ResetProcessPreferences() {
  const common::AppPath& paths = common::AppPath::instance();
  std::string profiles;
  std::string preferences;
  try {
    profiles = co_await paths.profilesPath();
    preferences = co_await paths.sharedPreferencesPath();
  } catch (const std::exception& e) {
    startup::bootLog(std::string("preferences reset failed: ") + e.what());
    co_return false;
  }
  // Named first: GCC 12 frees a braced temporary inside a co_await expression twice.
  startup::ResetOptions options{.preferences = &prefs::Preferences::instance(),
                                .profilesPath = profiles,
                                .preferencesPath = preferences,
                                .log = &startup::bootLogFile()};
  co_return co_await startup::tryResetCorruptPreferences(std::move(options));
}

// The tray and system-proxy states from the settings and the application state, until the
// application controller's derived states drive the desktop layer.
models::TrayState DesktopTrayState(state::GlobalState& global) {
  const models::Config& config = global.config();
  return models::TrayState({.mode = config.patchOrvexConfig().mode(),
                            .port = config.patchOrvexConfig().mixedPort(),
                            .autoLaunch = config.appSetting().autoLaunch(),
                            .systemProxy = config.networkProps().systemProxy(),
                            .tunEnable = config.patchOrvexConfig().tun().enable(),
                            .isStart = global.isStart(),
                            .locale = config.appSetting().locale()});
}

models::ProxyState DesktopProxyState(state::GlobalState& global) {
  const models::Config& config = global.config();
  return models::ProxyState({.isStart = global.isStart(),
                             .systemProxy = config.networkProps().systemProxy(),
                             .bassDomain = config.networkProps().bypassDomain(),
                             .port = config.patchOrvexConfig().mixedPort()});
}

void RefreshDesktop(Shell* shell) {
  state::GlobalState& global = state::GlobalState::instance();
  if (!shell->desktop || !global.hasConfig()) return;
  shell->desktop->updateTray(DesktopTrayState(global));
  shell->desktop->onProxyState(DesktopProxyState(global));
}

// Leaves the event loop once it runs (an exit asked before it starts would be lost).
void QuitSoon(int code) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

// The orderly end: with the window, the root's disposal in order (start-up steps still
// queued return at once, the core is stopped, the controller saves and exits); without it
// the proxy stopped and the system proxy put back. The event loop ends after it, so nothing
// runs on it once it has stopped.
QCoro::Task<void> ExitClient(Shell* shell) {
  if (shell->application) {
    co_await shell->application->dispose();
  } else {
    state::GlobalState& global = state::GlobalState::instance();
    if (global.hasConfig() && global.isStart()) co_await global.handleStop();
    if (shell->desktop) shell->desktop->stopSystemProxy();
  }
  QuitSoon(shell->exitCode);
}

// Every way out (tray, termination signal, the window's close, the controller's own exit)
// comes here; the first starts the end, the others join it.
void BeginExit(Shell* shell) {
  if (shell->exiting) return;
  shell->exiting = true;
  common::runDetached(ExitClient(shell), "exit");
}

// An installation without its geo databases cannot start: the message stays until the user
// closes it, and the process ends with status 1 whichever way the window goes.
QCoro::Task<void> ShowGeoFailure(Shell* shell, std::string text) {
  shell->exitCode = 1;
  // A named request: GCC 12 frees a temporary that is handed to a coroutine inside co_await twice.
  state::MessageRequest request{.text = std::move(text), .title = "Zup cannot start", .confirmText = "Close",
                                .cancelText = std::nullopt, .cancelable = false, .dismissible = true};
  co_await state::GlobalState::instance().showMessage(std::move(request));
  BeginExit(shell);
}

std::unique_ptr<desktop::DesktopLayer> MakeDesktop(Shell* shell, std::string home) {
  state::GlobalState& global = state::GlobalState::instance();
  auto changeConfig = [shell, &global](const std::function<models::Config(const models::Config&)>& change) {
    global.setConfig(change(global.config()));
    common::debouncer().call(enums::FunctionTag::savePreferences, [&global] {
      common::runDetached([](models::Config c) -> QCoro::Task<void> {
        co_await prefs::Preferences::instance().saveConfig(std::move(c));
      }(global.config()), "save settings");
    }, common::Milliseconds(3000));
    RefreshDesktop(shell);
  };
  desktop::DesktopActions actions;
  actions.changeMode = [changeConfig](enums::Mode mode) {
    changeConfig([mode](const models::Config& c) {
      return c.copyWith({.patchOrvexConfig = c.patchOrvexConfig().copyWith({.mode = mode})});
    });
  };
  actions.updateMode = [changeConfig] {
    changeConfig([](const models::Config& c) {
      // rule, global, direct, then rule again.
      const enums::Mode m = c.patchOrvexConfig().mode();
      const enums::Mode next = m == enums::Mode::rule     ? enums::Mode::global
                               : m == enums::Mode::global ? enums::Mode::direct
                                                          : enums::Mode::rule;
      return c.copyWith({.patchOrvexConfig = c.patchOrvexConfig().copyWith({.mode = next})});
    });
  };
  actions.updateTun = [changeConfig] {
    changeConfig([](const models::Config& c) {
      const models::OrvexConfig& e = c.patchOrvexConfig();
      return c.copyWith({.patchOrvexConfig = e.copyWith({.tun = e.tun().copyWith({.enable = !e.tun().enable()})})});
    });
  };
  actions.updateSystemProxy = [changeConfig] {
    changeConfig([](const models::Config& c) {
      return c.copyWith({.networkProps = c.networkProps().copyWith({.systemProxy = !c.networkProps().systemProxy()})});
    });
  };
  actions.updateAutoLaunch = [changeConfig, shell] {
    changeConfig([](const models::Config& c) {
      return c.copyWith({.appSetting = c.appSetting().copyWith({.autoLaunch = !c.appSetting().autoLaunch()})});
    });
    shell->desktop->updateAutoLaunch(state::GlobalState::instance().config().appSetting().autoLaunch());
  };
  actions.handleBackOrExit = [shell]() -> QCoro::Task<void> {
    state::GlobalState& g = state::GlobalState::instance();
    // Hidden without a tray, the window could never come back: the close ends the client.
    if (g.hasConfig() && g.config().appSetting().minimizeOnExit() && shell->desktop->hasTray()) {
      shell->desktop->hideWindow();
      co_return;
    }
    BeginExit(shell);
  };
  actions.windowProps = [] { return state::GlobalState::instance().config().windowProps(); };
  actions.storeWindowProps = [changeConfig](models::WindowProps props) {
    changeConfig([props](const models::Config& c) { return c.copyWith({.windowProps = props}); });
  };
  actions.connectivityChanged = [shell](const std::vector<desktop::ConnectionType>& types) {
    std::string names;
    bool vpn = false;
    for (desktop::ConnectionType t : types) {
      names += (names.empty() ? "" : ",") + desktop::connectionTypeName(t);
      vpn = vpn || t == desktop::ConnectionType::vpn;
    }
    common::commonPrint().log("connectivity changed: " + names);
    if (shell->application) {
      shell->application->root().connectivityChanged(vpn);
      return;
    }
    state::GlobalState& g = state::GlobalState::instance();
    // Connections of the old network would hang; a VPN coming or going keeps them.
    if (!vpn && g.hasConfig() && g.isStart()) controller::CoreController::instance().closeConnections();
  };
  // The question opens in the window's own dialog host once the window is there, with the
  // address underlined in the theme's primary colour; before that a desktop message box.
  actions.links.showMessage = [shell](state::MessageRequest request) -> QCoro::Task<std::optional<bool>> {
    if (shell->application) co_return co_await state::GlobalState::instance().showMessage(std::move(request));
    co_return co_await desktop::askInMessageBox(std::move(request));
  };
  actions.links.linkColor = [shell]() -> std::string {
    return shell->application ? shell->application->primaryColor().name().toStdString() : std::string();
  };
  actions.links.addProfile = [](std::string url) -> QCoro::Task<void> {
    // Adding a profile is the application controller's (addProfileFormURL).
    common::commonPrint().log("install-config confirmed for " + desktop::linkForLog(QString::fromStdString(url)) +
                                  "; adding profiles is not available in this build",
                              enums::LogLevel::warning);
    co_return;
  };
  // The controller carries these out once it exists (start and stop, the switches with the
  // live TUN update, the link's profile); until then the setting changes above serve.
  controller::useControllerForDesktop(actions, [shell] { return shell->controller.get(); },
                                      [shell] { RefreshDesktop(shell); });
  // The end goes through the root, whose last step is the controller's exit.
  actions.handleExit = [shell]() -> QCoro::Task<void> {
    BeginExit(shell);
    co_return;
  };
  desktop::DesktopOptions options;
  options.home = std::move(home);
  options.executable = QCoreApplication::applicationFilePath().toStdString();
  options.actions = std::move(actions);
  return std::make_unique<desktop::DesktopLayer>(std::move(options));
}

// The controller's options that come from the shell: texts, the window, the deep links and
// the account. The account's notifiers exist once panel access is configured.
controller::AppControllerOptions ShellControllerOptions(Shell* shell) {
  controller::AppControllerOptions o;
  o.text = [](const std::string& key) { return theme::lookupText(QString::fromStdString(key)).toStdString(); };
  o.hasRootContext = [shell] { return shell->application && shell->application->hasContext(); };
  // The controller's exit (its back-or-exit, a cleared cache, the update) ends through the
  // root's disposal; inside that disposal it is the last step, and the end is under way.
  o.exitProcess = [shell] { BeginExit(shell); };
  // An end that hangs is cut short with the status the end was for (1 after a start that
  // could not go on), not with 0.
  o.lastResortExit = [] { ::_exit(Shell::exitCode.load()); };
  o.initLink = [shell] {
    if (shell->desktop) shell->desktop->initLink();
  };
  o.popToFirstRoute = [shell] {
    if (shell->application) shell->application->popToFirstRoute();
  };
  o.subscription = []() -> std::optional<pannel::UserSubscribe> {
    pannel::UserSubscribeNotifier* s = login::processAccount().subscription;
    if (s == nullptr) return std::nullopt;
    return s->state().subscription;
  };
  providers::Container* container = shell->container.get();
  o.reportProfileFetchFailure = [container] {
    container->notifier(providers::firstConnectStateProvider)->reportProfileFetchFailure();
  };
  o.writeUpdateHealthyMarker = [shell]() -> QCoro::Task<void> {
    if (std::shared_ptr<appupdate::UpdateFlow> flow = shell->updates) co_await flow->writeUpdateHealthyMarker();
  };
  // In a turn of its own: the checks read and write their files as they begin, and the
  // start-up's end, the links and the prompts follow in the turns after.
  o.startUpdateChecks = [shell] {
    common::runDetached([](Shell* s) -> QCoro::Task<void> {
      co_await common::nextTurn();
      if (std::shared_ptr<appupdate::UpdateFlow> flow = s->updates) co_await flow->startUpdateChecks();
    }(shell), "update checks");
  };
  o.clearUserSessionSteps = {
      [] {
        if (auto* info = login::processAccount().userInfo) info->clearUserInfo();
      },
      [] {
        if (auto* s = login::processAccount().subscription) s->clearSubscription();
      },
      // The support chat forgets the user's conversation, then the unread flag and its time.
      [] { pannel::support::resetProcessSupportChat(); },
      [] { pannel::support::clearProcessSupportUnread(); },
      // The dedicated machines' state, then the watches and updates owed for them.
      [] { pannel::dedicated::resetProcessDedicatedNotifier(); },
      [] { pannel::dedicated::resetProcessDedicatedSync(); },
      // The kept order list belongs to the account that signed out.
      purchase::clearOrdersStep(),
  };
  return o;
}

constexpr const char* kUpdateProgressDialog = "qrc:/qt/qml/Zup/Updater/UpdateProgressDialog.qml";

// Shows the download's progress in the window until the dialog closes itself; without a
// window to show it in, waits for the download's end.
QCoro::Task<void> ShowUpdateProgress(Shell* shell, std::shared_ptr<appupdate::UpdateProgressModel> model,
                                     common::Completer<bool> closed) {
  QVariant value;
  if (shell->application && shell->application->hasContext()) {
    QJSEngine::setObjectOwnership(model.get(), QJSEngine::CppOwnership);
    QVariantMap properties{{"model", QVariant::fromValue<QObject*>(model.get())}};
    value = co_await shell->application->showDialog(QUrl(kUpdateProgressDialog), std::move(properties), false);
  }
  if (!value.isValid() && !model->finished()) {
    common::Completer<bool> finished;
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(model.get(), &appupdate::UpdateProgressModel::stateChanged, model.get(),
                                   [m = model.get(), finished, connection]() mutable {
                                     if (!m->finished()) return;
                                     QObject::disconnect(*connection);
                                     finished.complete(true);
                                   });
    common::Future<bool> end = finished.future();
    co_await end;
  }
  closed.complete(true);
}

// The update flow's view of the shell: the controller's state and operations, the window.
appupdate::AppUpdateShell UpdateShell(Shell* shell) {
  appupdate::AppUpdateShell s;
  s.isInitialised = [] {
    state::GlobalState& g = state::GlobalState::instance();
    return g.hasConfig() && g.appState().isInit();
  };
  s.isMounted = [shell] { return shell->application && shell->application->hasContext(); };
  s.isCoreConnected = [] { return controller::CoreController::instance().isCompleted(); };
  s.setupOrvexConfig = [shell]() -> QCoro::Task<void> {
    if (auto* c = shell->controller.get()) co_await c->setupOrvexConfig();
  };
  s.handleExit = [shell]() -> QCoro::Task<void> {
    if (auto* c = shell->controller.get()) co_await c->handleExit();
  };
  s.showProgress = [shell](std::shared_ptr<appupdate::UpdateProgressModel> model) {
    common::Completer<bool> closed;
    common::runDetached(ShowUpdateProgress(shell, std::move(model), closed), "update progress");
    return closed.future();
  };
  return s;
}

// The account in the running client: the forms' environment with the controller's profile
// operations, the subscription's figures for the root and the first-connect flow's calls.
// After panel access is configured.
void InstallAccount(Shell* shell) {
  state::GlobalState& global = state::GlobalState::instance();
  login::ProcessAccount account = login::installProcessAccount(
      global, [shell] { return static_cast<pannel::AccountController*>(shell->controller.get()); });
  providers::Container* container = shell->container.get();
  if (container == nullptr || account.subscription == nullptr) return;
  auto publish = [container, subscription = account.subscription] {
    std::optional<providers::SubscriptionUsage> usage;
    if (const auto& s = subscription->state().subscription) {
      usage = providers::SubscriptionUsage(
          {.u = s->u, .d = s->d, .transferEnable = s->transferEnable, .expiredAt = s->expiredAt});
    }
    container->notifier(providers::subscriptionUsageProvider)->set(std::move(usage));
  };
  QObject::connect(account.subscription, &pannel::UserSubscribeNotifier::stateChanged, account.subscription, publish);
  publish();
  providers::FirstConnectServices services;
  services.fetchSubscription = [subscription = account.subscription]() -> QCoro::Task<providers::SubscriptionFetchOutcome> {
    pannel::SubscriptionFetch result = co_await subscription->fetchSubscription();
    if (std::holds_alternative<pannel::FetchResultOk<std::optional<pannel::UserSubscribe>>>(result)) {
      co_return providers::SubscriptionFetchOutcome::success;
    }
    if (std::holds_alternative<pannel::FetchResultAuthInvalid>(result)) co_return providers::SubscriptionFetchOutcome::authInvalid;
    if (std::holds_alternative<pannel::FetchResultMalformed>(result)) co_return providers::SubscriptionFetchOutcome::malformed;
    co_return providers::SubscriptionFetchOutcome::transient;
  };
  services.addProfileFromSubscription = [shell]() -> QCoro::Task<bool> {
    if (shell->controller == nullptr) co_return false;
    co_return co_await shell->controller->autoAddProfileFromURL();
  };
  container->notifier(providers::firstConnectStateProvider)->setServices(std::move(services));
  auto controller = [shell] { return static_cast<pannel::AccountController*>(shell->controller.get()); };
  purchase::installProcessOrders(global, account.userInfo, account.subscription, controller);
  accountpages::installAccountPages(global, [shell] { return shell->controller.get(); });
}

// The bytes of a file the user picks through the root's picker; none when nothing was
// picked. A file over the picker's limit or unreadable is an error the screen reports.
QCoro::Task<std::optional<QByteArray>> PickFile(Shell* shell) {
  if (!shell->application) co_return std::nullopt;
  std::optional<manager::PickedFile> file = co_await shell->application->pickerFile();
  if (!file) co_return std::nullopt;
  co_return QByteArray::fromStdString(file->bytes);
}

// The screens' reach into the process: the state bridge, the proxies screen's controller
// and picker, the memory card's core readings.
void InstallScreens(Shell* shell, providers::Container* container) {
  shell->bridge = std::make_unique<bridge::StateBridge>(*container);
  bridge::registerStateBridge(shell->bridge.get());
  views::proxies::ProxiesEnvironment proxies;
  proxies.container = container;
  proxies.controller = [shell] { return shell->controller.get(); };
  proxies.pickFile = [shell] { return PickFile(shell); };
  views::proxies::installProxiesEnvironment(std::move(proxies));
  dashboard::MemorySources memory = dashboard::memorySources();
  memory.coreConnected = [] { return controller::CoreController::instance().isCompleted(); };
  memory.coreMemory = [](std::function<void(std::int64_t)> done) {
    common::runDetached([](std::function<void(std::int64_t)> d) -> QCoro::Task<void> {
      d(co_await controller::CoreController::instance().getMemory());
    }(std::move(done)), "core memory");
  };
  memory.requestGc = [] {
    common::runDetached(controller::CoreController::instance().requestGc(), "core gc");
  };
  dashboard::setMemorySources(std::move(memory));
}

// The root of the interface over the process's state: the managers, the reminders and the
// start-up after the first frame. The controller's operations that exist are wired; the
// others do nothing until the application controller has them.
std::unique_ptr<manager::Application> MakeApplication(Shell* shell) {
  state::GlobalState& global = state::GlobalState::instance();
  shell->container = std::make_unique<providers::Container>(global);
  providers::Container* container = shell->container.get();
  // The engine and network settings screens write through the process's notifiers.
  config::setProcessSettingsContainer(container);
  InstallScreens(shell, container);
  manager::ApplicationOptions options;
  options.container = container;
  options.isPre = global.isPre;
  options.services.makeController = [shell, container]() -> std::shared_ptr<manager::RootController> {
    // A fresh application controller each time: the root builds one again after the first frame.
    std::shared_ptr<controller::DesktopSeam> seam(std::shared_ptr<void>(), shell->desktop.get());
    state::GlobalState& g = state::GlobalState::instance();
    g.appController = nullptr;
    shell->controller =
        controller::makeProcessAppController(*container, shell->desktop ? seam : nullptr, ShellControllerOptions(shell));
    g.appController = shell->controller.get();
    g.hasAppController = true;
    shell->controller->watchEngineSettings();
    // The hooks reach whichever controller is current when they run.
    auto current = [shell] { return shell->controller.get(); };
    manager::ShellControllerHooks hooks;
    hooks.init = [current]() -> QCoro::Task<bool> {
      if (auto* c = current()) co_await c->init();
      // A missing geo database stopped the start; its message ends the client.
      co_return !controller::CoreController::instance().geoStopped();
    };
    hooks.autoUpdateProfiles = [current]() -> QCoro::Task<void> {
      if (auto* c = current()) co_await c->autoUpdateProfiles();
    };
    hooks.savePreferencesDebounce = [current] {
      if (auto* c = current()) c->savePreferencesDebounce();
    };
    hooks.savePreferences = [current]() -> QCoro::Task<void> {
      if (auto* c = current()) co_await c->savePreferences();
    };
    hooks.handleExit = [current]() -> QCoro::Task<void> {
      if (auto* c = current()) co_await c->handleExit();
    };
    hooks.updateGroupsDebounce = [current] {
      if (auto* c = current()) c->updateGroupsDebounce();
    };
    hooks.addCheckIpNumDebounce = [current] {
      if (auto* c = current()) c->addCheckIpNumDebounce();
    };
    hooks.initLink = [current] {
      if (auto* c = current()) c->initLink();
    };
    hooks.showReloginPrompt = [current](std::string message) {
      if (auto* c = current()) common::runDetached(c->showReloginPromptIfNeeded(std::move(message)), "relogin prompt");
    };
    hooks.resetReloginPrompt = [current] {
      if (auto* c = current()) c->resetReloginPrompt();
    };
    hooks.updateViewSize = [current](models::Size size) {
      if (auto* c = current()) c->updateViewSize(size);
    };
    hooks.updateLocalIp = [current] {
      if (auto* c = current()) common::runDetached(c->updateLocalIp(), "updateLocalIp");
    };
    return std::make_shared<manager::ShellController>(*container, std::move(hooks));
  };
  // The About page's check: shown, so an answer (up to date, failed, a new release) is told.
  options.checkUpdate = [shell](bool shown) -> QCoro::Task<void> {
    if (auto updates = shell->updates) co_await updates->autoCheckUpdate(shown);
  };
  options.coreEvents = &core::CoreEventManager::instance();
  options.coreHooks.startLog = [] { controller::CoreController::instance().startLog(); };
  options.coreHooks.stopLog = [] { controller::CoreController::instance().stopLog(); };
  options.coreHooks.shutdown = [] { common::runDetached([]() -> QCoro::Task<void> {
    co_await controller::CoreController::instance().shutdown();
  }(), "core shutdown"); };
  options.coreHooks.refreshProvider = [container](const std::string& name) {
    common::runDetached([](providers::Container* c, std::string n) -> QCoro::Task<void> {
      auto provider = co_await controller::CoreController::instance().getExternalProvider(n);
      c->notifier(providers::providersProvider)->setProvider(provider);
    }(container, name), "provider refresh");
  };
  options.appearance = std::make_shared<state::PortalAppearance>();
  options.startDetection = [] { providers::detectionState().startCheck(); };
  options.tryDetection = [] { providers::detectionState().tryStartCheck(); };
  options.services.closeConnections = [] {
    // Only a running proxy has connections to close.
    state::GlobalState& g = state::GlobalState::instance();
    if (g.hasConfig() && g.isStart()) controller::CoreController::instance().closeConnections();
  };
  options.services.destroyLinks = [shell] {
    if (shell->desktop) shell->desktop->destroyLinks();
  };
  options.services.stopUpdateChecks = [] { appupdate::stopAppUpdateChecks(); };
  options.services.destroyCore = []() -> QCoro::Task<void> { co_await controller::CoreController::instance().destroy(); };
  options.services.updateStatus = [shell](bool running) {
    if (shell->controller) common::runDetached(shell->controller->updateStatus(running), "updateStatus");
  };
  // The support chat: the window's foreground test and the overrides the PUT trusts.
  pannel::support::configureProcessSupport(
      {.overrides = controller::processHttpOverrides(),
       .foreground = {.lifecycle = []() -> std::optional<Qt::ApplicationState> { return qGuiApp->applicationState(); },
                      .windowShown = [shell] {
                        QQuickWindow* w = shell->application ? shell->application->window() : nullptr;
                        return w != nullptr && w->isVisible() && w->visibility() != QWindow::Minimized;
                      }}});
  options.services.startSupportUnread = [] {
    if (auto* unread = pannel::support::processSupportUnread()) unread->start();
  };
  options.services.stopSupportUnread = [] {
    if (auto* unread = pannel::support::processSupportUnread()) unread->stop();
  };
  // The dedicated machines poll under the chat's foreground test and update the
  // subscription profile through the controller once a machine's change arrived.
  pannel::dedicated::configureProcessDedicated(
      {.foreground = []() -> QCoro::Task<bool> {
         std::function<QCoro::Task<bool>()> foreground = pannel::support::processSupportForeground();
         if (!foreground) co_return true;
         co_return co_await foreground();
       },
       .userInfo = [] { return login::processAccount().userInfo; },
       .subscription = [] { return login::processAccount().subscription; },
       .profiles = [shell]() -> std::optional<pannel::dedicated::SubscriptionProfileOps> {
         if (shell->controller == nullptr) return std::nullopt;
         pannel::dedicated::SubscriptionProfileOps ops;
         ops.hasProfile = [](const std::string& url) {
           for (const auto& p : state::GlobalState::instance().config().profiles()) {
             if (p.url() == url) return true;
           }
           return false;
         };
         ops.update = [shell](std::string url) -> QCoro::Task<void> {
           for (const auto& p : state::GlobalState::instance().config().profiles()) {
             if (p.url() != url || shell->controller == nullptr) continue;
             models::Profile profile = p;
             co_await shell->controller->updateProfile(std::move(profile));
             co_return;
           }
         };
         ops.add = [shell](std::string url) -> QCoro::Task<bool> {
           if (shell->controller == nullptr) co_return false;
           co_return co_await shell->controller->addProfileFormURL(std::move(url), false,
                                                                   enums::ReplaceScope::subscriptionOnly);
         };
         return ops;
       }});
  pannel::processOrderEnvironment().dedicated = pannel::dedicated::processDedicatedAccess();
  options.services.startDedicatedSync = [] { pannel::dedicated::startProcessDedicatedSync(); };
  options.services.stopDedicatedSync = [] { pannel::dedicated::stopProcessDedicatedSync(); };
  options.services.resumeDedicatedWatch = []() -> QCoro::Task<void> {
    co_await pannel::dedicated::resumeProcessDedicatedWatch([] { return state::GlobalState::instance().isLoggedIn(); });
  };
  options.services.restartCore = [shell] {
    if (shell->controller) common::runDetached(shell->controller->restartCore(), "restartCore");
  };
  return std::make_unique<manager::Application>(std::move(options));
}

// Before the first frame: the link schemes (files that cannot be written end the start),
// the main window's size and place, and whether it shows: a silent start with a tray keeps
// it hidden, and what waits for its first frame starts without one.
void PlaceWindow(Shell* shell, QQuickWindow* window) {
  desktop::DesktopLayer& d = *shell->desktop;
  d.registerSchemes();
  d.prepareWindow(window);
  if (state::GlobalState::instance().config().appSetting().silentLaunch() && d.hasTray()) {
    d.hideWindow();
    shell->application->startWithoutFrame();
  } else {
    d.showWindow();
  }
}

// The desktop around the main window, after its first frame: window rules, tray, hot keys,
// launch at login and the system proxy.
void StartDesktop(Shell* shell) {
  state::GlobalState& global = state::GlobalState::instance();
  desktop::DesktopLayer& d = *shell->desktop;
  d.startServices();
  // Deep links wait in the link stream until the controller's initLink, after its init.
  const models::Config& config = global.config();
  d.updateHotKeys(config.hotKeyActions());
  d.updateAutoLaunch(config.appSetting().autoLaunch());
  RefreshDesktop(shell);
}

QCoro::Task<void> RunWindow(Shell* shell) {
  // A second client in the same home hands its links to the first and leaves quietly.
  std::string home;
  try {
    home = co_await common::AppPath::instance().homeDirPath();
  } catch (const std::exception& e) {
    startup::bootLog(std::string("home folder unavailable: ") + e.what());
  }
  if (!home.empty()) {
    shell->desktop = MakeDesktop(shell, home);
    if (!shell->desktop->claimInstance(QCoreApplication::arguments())) {
      shell->desktop.reset();
      QuitSoon(0);
      co_return;
    }
  }
  StampStep("instance");
  controller::setProcessGeoFailureHandler([shell](const controller::GeoFailure& failure) {
    common::runDetached(ShowGeoFailure(shell, failure.message()), "geo failure");
    return false;
  });
  startup::StartupSteps steps{
      .systemVersion = [] { return std::int64_t{helper_client::System::version()}; },
      .initApp = [](std::int64_t version) { return state::GlobalState::instance().initApp(version); },
      .installHttpOverrides =
          [shell] {
            StampStep("init_app");
            http::HttpOverrides::setAuthHosts(http::builtInPanelOrigins());
            http::HttpOverrides overrides =
                http::HttpOverrides::create(http::rootAssetPaths(common::AppPath::instance().executableDirPath()));
            overrides.install();
            // Downloads, the IP lookup and the panel use the overrides just installed.
            controller::setProcessHttpOverrides(overrides);
            controller::installDetectionLookup();
            // The flow keeps the overrides it is given: the process's copy, which lives on.
            shell->updates = appupdate::configureAppUpdates(state::GlobalState::instance(),
                                                            *controller::processHttpOverrides(), UpdateShell(shell));
            // The account (after the first frame) signs in through the panel access set here;
            // the operations heartbeat over it starts after the first frame too.
            controller::configureProcessPanelAccess();
            StampStep("http_overrides");
          },
      .runApp =
          [shell] {
            // The About page and the toolkit's own dialogs read the version from here.
            QCoreApplication::setApplicationVersion(
                QString::fromStdString(state::GlobalState::instance().packageInfo.version));
            shell->application = MakeApplication(shell);
            StampStep("application");
            QQuickWindow* window = shell->load(QUrl("qrc:/zup/qml/Main.qml"), [shell](QQmlContext* context) {
              context->setContextProperty(manager::Application::kContextName, shell->application.get());
            });
            if (window == nullptr) throw std::runtime_error("the main window could not be created");
            StampStep("main_qml");
            WarmImageFormats();
            shell->application->attach(window);
            // Messages and notices of the global state open in this window.
            state::GlobalState::instance().setDialogs(
                std::shared_ptr<state::DialogHost>(std::shared_ptr<void>(), shell->application.get()));
            if (shell->desktop) PlaceWindow(shell, window);
            StampStep("window");
            // What the first frame does not show comes after it, before the root's start-up.
            // Without panel access the client runs signed out rather than not at all.
            shell->application->afterFirstFrame("account", [shell] {
              try {
                InstallAccount(shell);
              } catch (const std::exception& e) {
                common::commonPrint().log(std::string("account unavailable: ") + e.what(), enums::LogLevel::error);
              }
            });
            if (shell->desktop) shell->application->afterFirstFrame("desktop", [shell] { StartDesktop(shell); });
            // The operations store is read and its service made here, some milliseconds the
            // first frame does not need.
            shell->application->afterFirstFrame("operations", [shell] {
              auto start = [](Shell* s) -> QCoro::Task<void> { s->operations = co_await controller::startPanelOperations(); };
              common::runDetached(start(shell), "panel operations");
            });
          },
      .resetCorruptPreferences = [] { return ResetProcessPreferences(); },
      .showBootFailure = [shell](std::string errorText, bool reset) -> QCoro::Task<void> {
        QQuickWindow* window = shell->load(QUrl("qrc:/zup/qml/BootFailure.qml"), [&](QQmlContext* context) {
          context->setContextProperty("bootErrorText", QString::fromStdString(errorText));
          context->setContextProperty("bootReset", reset);
          context->setContextProperty("bootLogPath", QString::fromStdString(startup::bootLogFile().path()));
        });
        if (window != nullptr) {
          window->resize(560, 400);
          window->show();
          window->raise();
          window->requestActivate();
        }
        co_return;
      },
  };
  const bool normal = co_await startup::runStartup(steps, startup::bootLogFile(), ::getpid());
  if (!normal && shell->engine && shell->engine->rootObjects().isEmpty()) QCoreApplication::exit(1);
}

QCoro::Task<void> RunService() {
  controller::CoreController& core = controller::CoreController::instance();
  startup::ServiceSteps steps{
        .global = &state::GlobalState::instance(),
        .version = helper_client::System::version(),
        .preloadCore = [&core]() -> QCoro::Task<void> { co_await core.preload(); },
        .initCore = [&core](std::int64_t version) -> QCoro::Task<void> {
          if (!co_await core.initGeo()) throw std::runtime_error("a geo database is missing (see the log line above)");
          co_await core.init(version);
        },
        .debugPrint = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
        .loadLocalisation = [] { state::FrameLocalisation().load(QLocale::system().name().toStdString()); },
  };
  try {
    co_await startup::runService(std::move(steps));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zup: service start failed: %s\n", e.what());
    QCoreApplication::exit(1);
  }
}

// The core program: ZUP_CORE_PATH when set (a build tree's core, which lives in a folder of
// its own, or a test's stand-in), else the one installed beside this program.
void LocateCore() {
  const QString chosen = qEnvironmentVariable("ZUP_CORE_PATH");
  if (!chosen.isEmpty()) common::AppPath::instance().setCorePath(chosen.toStdString());
}

// The panel origin and extra trust root of the command line; the error text, or empty. They
// cannot ride along with a link: only the person starting the program names them.
std::string ApplyStartOverrides(const QCommandLineParser& options, const QCommandLineOption& origin,
                                const QCommandLineOption& root) {
  http::StartOverrides chosen{.panelOrigin = options.value(origin).toStdString(),
                              .trustedRoot = options.value(root).toStdString()};
  if (chosen.panelOrigin.empty() && chosen.trustedRoot.empty()) return "";
  if (!options.positionalArguments().isEmpty()) return "--panel-origin and --trusted-root cannot come with a link";
  if (!chosen.panelOrigin.empty()) {
    if (std::string error = http::checkPanelOrigin(chosen.panelOrigin); !error.empty()) return error;
  }
  if (!chosen.trustedRoot.empty() && !QFileInfo(QString::fromStdString(chosen.trustedRoot)).isReadable()) {
    return "cannot read the trusted root " + chosen.trustedRoot;
  }
  http::setStartOverrides(std::move(chosen));
  return "";
}

bool HasServiceFlag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--service") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (HasServiceFlag(argc, argv)) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zup");
    LocateCore();
    RunService();
    return app.exec();
  }

  StampStep("main");
  // Before the toolkit's first D-Bus call: a session bus that never answers would hold it.
  const std::string bus = startup::guardSessionBus(std::chrono::milliseconds(2000));
  // Before any window: where a CPU rasterizer would draw, the software scene graph draws.
  const startup::SceneGraphChoice graph = startup::chooseSceneGraph(startup::readRenderFacts());
  if (graph.graph == startup::SceneGraph::software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

  // QApplication rather than QGuiApplication: the tray menu is a widget.
  QApplication app(argc, argv);
  QApplication::setApplicationName("zup");
  QApplication::setApplicationDisplayName("Zup");
  StampStep("qt_application");
  WarmTlsBackend();
  WarmFontDatabase();
  LocateCore();

  QCommandLineParser options;
  options.addHelpOption();
  QCommandLineOption screenshot("screenshot", "Save the first frame of the first window to <file> and exit.", "file");
  options.addOption(screenshot);
  QCommandLineOption panelOrigin("panel-origin", "Use the service panel at <origin> (https://host or https://host:port).",
                                 "origin");
  QCommandLineOption trustedRoot("trusted-root", "Also trust the root certificates in the PEM <file>.", "file");
  options.addOption(panelOrigin);
  options.addOption(trustedRoot);
  options.process(app);
  if (std::string error = ApplyStartOverrides(options, panelOrigin, trustedRoot); !error.empty()) {
    std::fprintf(stderr, "zup: %s\n", error.c_str());
    return 2;
  }

  QQuickStyle::setStyle("Material");
  if (!bus.empty()) startup::bootLog(bus);
  startup::bootLog(std::string("scene graph: ") + (graph.graph == startup::SceneGraph::software ? "software" : "Qt's choice") +
                   " (" + graph.reason + ")");
  Shell shell;
  shell.app = &app;
  if (options.isSet(screenshot)) shell.screenshot = options.value(screenshot);
  shell.probe = manager::startUiProbeFromEnvironment(&app);
  RunWindow(&shell);
  const int code = app.exec();
  // The shared pool's threads (the start's warm-ups, a second instance that handed its link
  // over at once) end here, each with its TLS library's state freed, not while the process
  // goes away around them.
  QThreadPool::globalInstance()->waitForDone(5000);
  return code;
}

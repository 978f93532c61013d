// The client program. `zup` starts the window: the start-up log, the global state's
// initialisation, the HTTP overrides and the main window, each step logged; a failed step
// shows the boot failure window instead (after resetting settings that cannot be read).
// `zup --service` runs the same logic without a window. With "--screenshot <file>" the first
// rendered frame of whichever window opened is saved as PNG and the program exits, which is
// how the shell is checked under a virtual display.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QCommandLineParser>
#include <QImage>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "client/common/app_path.h"
#include "client/common/common_print.h"
#include "client/controller/core_controller.h"
#include "client/helper_client/helper_service.h"
#include "client/http/http_overrides.h"
#include "client/prefs/preferences.h"
#include "client/startup/startup.h"
#include "client/state/global_state.h"

#if defined(__SANITIZE_ADDRESS__)
// Leak reports the sanitizer build should not raise: allocations the desktop libraries
// under Qt (D-Bus, fontconfig, the Mesa renderer) keep until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libLLVM-15.so\n"
         "leak:swrast_dri.so\n"
         "leak:libGLX_mesa.so\n";
}
#endif

namespace {

using namespace zup;

constexpr int kScreenshotTimeoutMs = 30000;

// Saves the first frame the window presents, then quits with 0, or 1 on failure.
void CaptureFirstFrame(QCoreApplication& app, QQuickWindow* window, const QString& path) {
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &app,
      [&app, window, path] {
        // Grab outside the render pass that emitted the signal.
        QTimer::singleShot(0, &app, [&app, window, path] {
          QImage image = window->grabWindow();
          bool saved = !image.isNull() && image.save(path, "PNG");
          if (!saved) std::fprintf(stderr, "zup: could not save the screenshot to %s\n", qPrintable(path));
          app.exit(saved ? 0 : 1);
        });
      },
      Qt::SingleShotConnection);
  QTimer::singleShot(kScreenshotTimeoutMs, &app, [&app] {
    std::fprintf(stderr, "zup: the window presented no frame\n");
    app.exit(1);
  });
}

// The windows of the program and the optional screenshot of the first one shown.
struct Shell {
  QApplication* app = nullptr;
  QString screenshot;
  std::unique_ptr<QQmlApplicationEngine> engine;

  QQuickWindow* load(const QUrl& url, const std::function<void(QQmlContext*)>& setUp = {}) {
    engine = std::make_unique<QQmlApplicationEngine>();
    // Script errors of the screens reach the client's log.
    QObject::connect(engine.get(), &QQmlEngine::warnings, [](const QList<QQmlError>& warnings) {
      for (const QQmlError& w : warnings) {
        common::commonPrint().log("exception: " + w.description().toStdString() + " stack: " +
                                      w.url().toString().toStdString() + ":" + std::to_string(w.line()),
                                  enums::LogLevel::error);
      }
    });
    if (setUp) setUp(engine->rootContext());
    engine->load(url);
    if (engine->rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().constFirst());
    if (window != nullptr && !screenshot.isEmpty()) CaptureFirstFrame(*app, window, screenshot);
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

QCoro::Task<void> RunWindow(Shell* shell) {
  startup::StartupSteps steps{
      .systemVersion = [] { return std::int64_t{helper_client::System::version()}; },
      .initApp = [](std::int64_t version) { return state::GlobalState::instance().initApp(version); },
      .installHttpOverrides =
          [] {
            http::HttpOverrides::setAuthHosts(http::builtInPanelOrigins());
            http::HttpOverrides::create(http::rootAssetPaths(common::AppPath::instance().executableDirPath())).install();
          },
      .runApp =
          [shell] {
            if (shell->load(QUrl("qrc:/zup/qml/Main.qml")) == nullptr) {
              throw std::runtime_error("the main window could not be created");
            }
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
          co_await core.initGeo();
          co_await core.init(version);
        },
        .debugPrint = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
        .loadLocalisation = [] {},
  };
  try {
    co_await startup::runService(std::move(steps));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zup: service start failed: %s\n", e.what());
    QCoreApplication::exit(1);
  }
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
    RunService();
    return app.exec();
  }

  // QApplication rather than QGuiApplication: the tray menu is a widget.
  QApplication app(argc, argv);
  QApplication::setApplicationName("zup");
  QApplication::setApplicationDisplayName("Zup");

  QCommandLineParser options;
  options.addHelpOption();
  QCommandLineOption screenshot("screenshot", "Save the first frame of the first window to <file> and exit.", "file");
  options.addOption(screenshot);
  options.process(app);

  QQuickStyle::setStyle("Material");
  Shell shell;
  shell.app = &app;
  if (options.isSet(screenshot)) shell.screenshot = options.value(screenshot);
  RunWindow(&shell);
  return app.exec();
}

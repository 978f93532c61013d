// The client program: a Qt Quick application in the Material style that opens the main
// window. With "--screenshot <file>" it saves the window's first rendered frame as PNG and
// exits, which is how the shell is checked under a virtual display.
#include <cstdio>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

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

constexpr int kScreenshotTimeoutMs = 30000;

// Saves the first frame the window presents, then quits with 0, or 1 on failure.
void CaptureFirstFrame(QGuiApplication& app, QQuickWindow* window, const QString& path) {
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

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName("zup");
  QGuiApplication::setApplicationDisplayName("Zup");

  QCommandLineParser options;
  options.addHelpOption();
  QCommandLineOption screenshot("screenshot", "Save the first frame of the main window to <file> and exit.", "file");
  options.addOption(screenshot);
  options.process(app);

  QQuickStyle::setStyle("Material");
  QQmlApplicationEngine engine;
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
      Qt::QueuedConnection);
  engine.load(QUrl("qrc:/zup/qml/Main.qml"));
  if (engine.rootObjects().isEmpty()) return 1;

  if (options.isSet(screenshot)) {
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    if (window == nullptr) return 1;
    CaptureFirstFrame(app, window, options.value(screenshot));
  }
  return app.exec();
}

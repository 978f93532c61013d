// The baseline of the start-up benchmark: an empty Material window that reports when its
// first frame was presented, then quits.
#include <chrono>
#include <cstdio>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Material");
  QQmlApplicationEngine engine;
  engine.loadData(R"(import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow { width: 680; height: 580; visible: true; title: "Empty" })");
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&app] {
    std::fprintf(stderr, "first-frame-steady-ns: %lld\n",
                 static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    QMetaObject::invokeMethod(&app, [&app] { app.exit(0); }, Qt::QueuedConnection);
  }, Qt::SingleShotConnection);
  return app.exec();
}

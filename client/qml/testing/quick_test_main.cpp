// The Qt Quick Test runner of the client's QML modules: the Material style, the client's
// font substitutions, the modules' import path and the `screens` helper for screenshots.
#include <QCoreApplication>
#include <QEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

#include "client/qml/testing/screens.h"
#include "client/theme/theme.h"

// The GL driver's libraries stay loaded until the process ends, so the leak checker can
// name the allocations they keep (client/qml/testing/lsan.supp) instead of reporting them
// from an unknown module.
extern "C" int dlclose(void*) { return 0; }

namespace zup::qmltesting {

class QuickTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    theme::installFontSubstitutions();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("screens"), &screens_);
  }
  // A signal the render thread emits to a QML object reaches it through a small relay object
  // that deletes itself later. What the last test file's window left in flight is delivered,
  // and the relays deleted, before the application ends, or they outlive it as leaks.
  void cleanupTestCase() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

 private:
  Screens screens_;
};

}  // namespace zup::qmltesting

QUICK_TEST_MAIN_WITH_SETUP(zup_qml, zup::qmltesting::QuickTestSetup)

#include "quick_test_main.moc"

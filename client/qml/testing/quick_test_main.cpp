// The Qt Quick Test runner of the client's QML modules: the Material style, the client's
// font substitutions, the modules' import path and the `screens` helper for screenshots.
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

 private:
  Screens screens_;
};

}  // namespace zup::qmltesting

QUICK_TEST_MAIN_WITH_SETUP(zup_qml, zup::qmltesting::QuickTestSetup)

#include "quick_test_main.moc"

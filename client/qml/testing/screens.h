// Where the QML tests write their screenshots: <build>/screenshots/<label>/<name>.png, for
// a person to look at.
//
// ZUP_TEST_LOCALE (a locale name such as "ru" or "zh_CN") loads that language when the
// runner makes its Screens, before any test starts, and the screenshots go to
// <label>_<locale>/: a review of the screens in that language. The texts the tests compare
// are English, so such a run is for its screenshots, not its verdicts.
#pragma once

#include <QDir>
#include <QObject>
#include <QString>

#include "client/l10n/l10n.h"

namespace zup::qmltesting {

class Screens : public QObject {
  Q_OBJECT

 public:
  Screens() {
    if (auto locale = l10n::Locale::fromName(qEnvironmentVariable("ZUP_TEST_LOCALE"))) l10n::AppLocalizations::load(*locale);
  }
  Q_INVOKABLE QString path(const QString& name) const {
    QString root = qEnvironmentVariable("ZUP_BINARY_DIR", QDir::currentPath());
    QString label = qEnvironmentVariable("ZUP_SCREENSHOT_LABEL", QStringLiteral("qml"));
    const QString locale = qEnvironmentVariable("ZUP_TEST_LOCALE");
    if (!locale.isEmpty()) label += QLatin1Char('_') + locale;
    QDir dir(root + QStringLiteral("/screenshots/") + label);
    dir.mkpath(QStringLiteral("."));
    return dir.filePath(name + QStringLiteral(".png"));
  }
};

}  // namespace zup::qmltesting

// Where the QML tests write their screenshots: <build>/screenshots/<label>/<name>.png, for
// a person to look at.
#pragma once

#include <QDir>
#include <QObject>
#include <QString>

namespace zup::qmltesting {

class Screens : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE QString path(const QString& name) const {
    QString root = qEnvironmentVariable("ZUP_BINARY_DIR", QDir::currentPath());
    QString label = qEnvironmentVariable("ZUP_SCREENSHOT_LABEL", QStringLiteral("qml"));
    QDir dir(root + QStringLiteral("/screenshots/") + label);
    dir.mkpath(QStringLiteral("."));
    return dir.filePath(name + QStringLiteral(".png"));
  }
};

}  // namespace zup::qmltesting

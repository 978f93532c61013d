// What the input widgets ask of the client's helpers: a fresh id for each input page's
// selection key.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace zup::input {

class InputUtils : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // Microseconds since the epoch and eight random letters (the client's `Utils.id`).
  Q_INVOKABLE QString id() const;
};

}  // namespace zup::input

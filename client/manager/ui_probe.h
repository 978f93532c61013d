// A test aid of the assembled program: with ZUP_UI_PROBE set to a file, zup writes there,
// a few times a second, the window's size and every shown item that has an object name
// (its place in the window, size, text, checked state and whether it has keyboard focus).
// The desktop test reads it to know where to click; the clicks and keys themselves are real
// input events of the display server.
#pragma once

#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QQuickItem;
class QQuickWindow;

namespace zup::manager {

class UiProbe : public QObject {
 public:
  UiProbe(QString path, QObject* parent = nullptr);
  // The windows whose items are written; the first is the main window.
  void watch(QQuickWindow* window);

 private:
  void write();
  void collect(QQuickItem* item, QJsonArray& out) const;

  QString path_;
  QList<QPointer<QQuickWindow>> windows_;
  QTimer timer_;
  QByteArray last_;
};

// Starts the probe when ZUP_UI_PROBE names a file; none otherwise.
UiProbe* startUiProbeFromEnvironment(QObject* parent);

}  // namespace zup::manager

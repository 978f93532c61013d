// A test aid of the assembled program: with ZUP_UI_PROBE set to a file, zup writes there,
// a few times a second, the window's size and every shown item that has an object name
// (its place in the window, size, text, checked state, whether it has keyboard focus and
// whether its text is cut).
// The desktop test reads it to know where to click; the clicks and keys themselves are real
// input events of the display server.
//
// It also times the run, for the start-up figures: when the main window was first shown
// and first drawn, the longest gap between two turns of the event loop before and after
// that first frame (the probe's own writes left out), the first of those after it that held
// the loop for 50 ms or more (when each ended and how long it was), and the longest gap
// between two drawn frames after it. Times are CLOCK_MONOTONIC milliseconds, the clock a test's
// time.monotonic() reads, so the test measures from the moment it launched the program.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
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
  // The longest of a series of gaps and the time its gap ended.
  struct Longest {
    double ms = 0;
    double endedAt = 0;
    void add(double gap, double at);
  };
  void write();
  void collect(QQuickItem* item, QJsonArray& out) const;
  void turn();
  void frameDrawn();
  QJsonObject timing();

  QString path_;
  QList<QPointer<QQuickWindow>> windows_;
  QTimer timer_;
  QByteArray last_;
  // The event loop's turns, sampled by a short timer.
  QTimer turns_;
  double lastTurn_ = 0;
  double ownWrites_ = 0;  // time spent in write() since the last turn
  double shownAt_ = 0;
  Longest loopBeforeFrame_;
  Longest loopAfterFrame_;
  // The long turns after the first frame, as [ended at, ms], the first kLongTurns of them.
  QJsonArray longTurns_;
  // Frames may be drawn on the render thread.
  QMutex frames_;
  double firstFrameAt_ = 0;
  double lastFrameAt_ = 0;
  qint64 frameCount_ = 0;
  Longest frameGap_;
};

// Starts the probe when ZUP_UI_PROBE names a file; none otherwise.
UiProbe* startUiProbeFromEnvironment(QObject* parent);

}  // namespace zup::manager

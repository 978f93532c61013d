/*
 * Samples the windows and the run's timing and writes both as JSON to one file. Two timers drive
 * it: the slow one walks the item trees and writes the file, the fast one measures how late the
 * event loop gets round to it. Frame times arrive through a direct connection, possibly on the
 * render thread, so the frame fields are touched under the mutex while the rest belongs to the
 * thread of the timers. watch() has to be called for a window to appear.
 */
#include "client/manager/ui_probe.h"

#include <QColor>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>

#include <chrono>

namespace zup::manager {

namespace {

constexpr int kProbeIntervalMs = 200;
// Short enough to see a stall of a frame's length, long enough to cost nothing.
constexpr int kTurnIntervalMs = 5;
// A turn this long after the first frame is listed: a frame it held back came late.
constexpr double kLongTurnMs = 50;
// Bounds the list in the JSON; later long turns can still raise the longest gap.
constexpr int kLongTurns = 32;

// steady_clock is CLOCK_MONOTONIC here.
double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Walks up through the parents because opacity is not inherited as a value: an item with opacity 1
// inside a parent with opacity 0 cannot be seen.
bool shown(const QQuickItem* item) {
  for (const QQuickItem* i = item; i != nullptr; i = i->parentItem()) {
    if (!i->isVisible() || i->opacity() <= 0.0) return false;
  }
  return true;
}

}  // namespace

UiProbe::UiProbe(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {
  timer_.setInterval(kProbeIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &UiProbe::write);
  timer_.start();
  // Qt may shift the default coarse timer off its interval, and that shift would be measured here
  // as a gap of the loop.
  turns_.setTimerType(Qt::PreciseTimer);
  turns_.setInterval(kTurnIntervalMs);
  connect(&turns_, &QTimer::timeout, this, &UiProbe::turn);
  turns_.start();
}

void UiProbe::Longest::add(double gap, double at) {
  // An equal gap does not replace the earlier one, and zero or negative gaps are never recorded
  // because ms starts at 0.
  if (gap <= ms) return;
  ms = gap;
  endedAt = at;
}

void UiProbe::watch(QQuickWindow* window) {
  if (window == nullptr) return;
  // Read before the append, so only the first window passed in gets the timing connections. A null
  // window returns earlier and does not take that place.
  const bool main = windows_.isEmpty();
  windows_.push_back(window);
  if (!main) return;
  auto shown = [this, window] {
    if (window->isVisible() && shownAt_ == 0) shownAt_ = nowMs();
  };
  connect(window, &QWindow::visibleChanged, this, shown);
  // Called once by hand for a window that was already visible before the connection was made. The
  // test for 0 keeps the first time when the window is hidden and shown again.
  shown();
  // Direct: the render thread draws the frames; the time is taken where the frame ends.
  connect(window, &QQuickWindow::frameSwapped, this, [this] { frameDrawn(); }, Qt::DirectConnection);
}

void UiProbe::frameDrawn() {
  const double at = nowMs();
  QMutexLocker lock(&frames_);
  if (firstFrameAt_ == 0) firstFrameAt_ = at;
  // The first frame has no predecessor, so gaps are counted from the second one on.
  if (lastFrameAt_ != 0) frameGap_.add(at - lastFrameAt_, at);
  lastFrameAt_ = at;
  ++frameCount_;
}

void UiProbe::turn() {
  const double at = nowMs();
  // The first turn comes once the event loop runs; what came before is start-up time.
  if (lastTurn_ != 0) {
    // With the last turn at 1000, a write of 12 ms and this turn at 1020, the gap is 8 ms.
    const double gap = at - lastTurn_ - ownWrites_;
    bool drawn = false;
    {
      QMutexLocker lock(&frames_);
      // A gap counts as after the first frame only if it began after it. With the last turn at
      // 1000, the first frame at 1010 and this turn at 1060, the 60 ms go to the gaps before the
      // frame.
      drawn = firstFrameAt_ != 0 && firstFrameAt_ < lastTurn_;
    }
    (drawn ? loopAfterFrame_ : loopBeforeFrame_).add(gap, at);
    if (drawn && gap >= kLongTurnMs && longTurns_.size() < kLongTurns) longTurns_.append(QJsonArray{at, gap});
  }
  lastTurn_ = at;
  ownWrites_ = 0;
}

QJsonObject UiProbe::timing() {
  // Held while the object is built, so the frame figures belong together. The mutex is not
  // recursive: a caller must not hold it already.
  QMutexLocker lock(&frames_);
  return QJsonObject{{"now", nowMs()},
                     {"shownAt", shownAt_},
                     {"firstFrameAt", firstFrameAt_},
                     {"frames", frameCount_},
                     {"longestFrameGap", frameGap_.ms},
                     {"longestFrameGapEndedAt", frameGap_.endedAt},
                     {"longestLoopGapBeforeFrame", loopBeforeFrame_.ms},
                     {"longestLoopGapBeforeFrameEndedAt", loopBeforeFrame_.endedAt},
                     {"longestLoopGapAfterFrame", loopAfterFrame_.ms},
                     {"longestLoopGapAfterFrameEndedAt", loopAfterFrame_.endedAt},
                     {"longTurnsAfterFrame", longTurns_}};
}

void UiProbe::collect(QQuickItem* item, QJsonArray& out) const {
  // Returning here leaves out the whole subtree of a hidden item.
  if (!shown(item)) return;
  const QString title = item->property("title").toString();
  const QString text = item->property("text").toString();
  const QString label = item->property("label").toString();
  // Named items, and the unnamed ones a person finds by their words (rows, labels).
  if ((!item->objectName().isEmpty() || !title.isEmpty() || !text.isEmpty() || !label.isEmpty()) && item->width() > 0 &&
      item->height() > 0) {
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    QJsonObject o{{"name", item->objectName()}, {"type", QString::fromLatin1(item->metaObject()->className())},
                  {"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}, {"focus", item->hasActiveFocus()}};
    for (const char* property : {"text", "title", "label", "checked", "visualFocus", "isSelected", "color", "truncated"}) {
      const QVariant v = item->property(property);
      // An item without the property gives an invalid value, and the key is then left out rather
      // than written as false or empty.
      if (!v.isValid()) continue;
      if (v.metaType() == QMetaType::fromType<QColor>()) {
        o.insert(QString::fromLatin1(property), v.value<QColor>().name(QColor::HexArgb));
      } else {
        o.insert(QString::fromLatin1(property), QJsonValue::fromVariant(v));
      }
    }
    out.append(o);
  }
  // Outside the condition above: an unnamed or zero-sized container is not listed, but its
  // children still are.
  for (QQuickItem* child : item->childItems()) collect(child, out);
}

void UiProbe::write() {
  const double began = nowMs();
  QJsonArray windows;
  for (const QPointer<QQuickWindow>& w : windows_) {
    // The QPointer turns null when its window is destroyed. A window that is merely hidden stays
    // listed, with no items.
    if (!w) continue;
    QJsonArray items;
    if (w->isVisible()) collect(w->contentItem(), items);
    windows.append(QJsonObject{{"title", w->title()},
                               {"visible", w->isVisible()},
                               {"width", w->width()},
                               {"height", w->height()},
                               {"visibility", static_cast<int>(w->visibility())},
                               {"items", items}});
  }
  const QByteArray bytes =
      QJsonDocument(QJsonObject{{"windows", windows}, {"timing", timing()}}).toJson(QJsonDocument::Compact);
  if (bytes != last_) {
    // QSaveFile replaces the target only on commit, so a reader does not meet a half-written file.
    QSaveFile file(path_);
    if (file.open(QIODevice::WriteOnly)) {
      file.write(bytes);
      if (file.commit()) last_ = bytes;
    }
  }
  // Added up rather than assigned, so that several writes between two turns are all taken off the
  // next gap.
  ownWrites_ += nowMs() - began;
}

// The parent owns the probe. The caller has to expect null and to pass its windows to watch().
UiProbe* startUiProbeFromEnvironment(QObject* parent) {
  const QString path = qEnvironmentVariable("ZUP_UI_PROBE");
  if (path.isEmpty()) return nullptr;
  return new UiProbe(path, parent);
}

}  // namespace zup::manager

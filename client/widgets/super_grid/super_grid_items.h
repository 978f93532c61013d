// The editable grid's C++ for QML (`import Zup.SuperGrid`): the layout and order functions,
// the drop spring stepped by frame time, and the hover debounce on the shared debouncer.
#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "client/widgets/super_grid/super_grid_layout.h"

namespace zup::supergrid {

class SuperGridLogic : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // sizes: [{width, height}] by item; order: [int]; gives [{x, y}] by position.
  Q_INVOKABLE static QVariantList layout(const QVariantList& sizes, const QVariantList& order, double gridWidth,
                                         double gridHeight, double mainAxisSpacing, double crossAxisSpacing);
  Q_INVOKABLE static QVariantList moveInOrder(const QVariantList& order, int dragged, int from, int to);
  Q_INVOKABLE static QVariantList moveItem(const QVariantList& items, int from, int to);
  Q_INVOKABLE static QVariantList identityOrder(int n);
};

// Flies a value from 0 to 1 on the spring; `advance` takes the frame time in seconds.
class DropSpring : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double value READ value NOTIFY valueChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)

 public:
  using QObject::QObject;
  double value() const { return value_; }
  bool running() const { return running_; }
  Q_INVOKABLE void start();
  Q_INVOKABLE void advance(double seconds);
  Q_INVOKABLE void stop();

 signals:
  void valueChanged();
  void runningChanged();
  void finished();

 private:
  Spring spring_;
  double elapsed_ = 0;
  double value_ = 0;
  bool running_ = false;
};

// A hover's reorder waits until no other tile was entered for the delay: each call replaces
// the pending one (the shared debouncer's handleWill tag), `cancel` drops it.
class HoverDebounce : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool pending READ pending NOTIFY pendingChanged)

 public:
  using QObject::QObject;
  ~HoverDebounce() override;
  bool pending() const;
  Q_INVOKABLE void call(int index, int delayMs = 300);
  Q_INVOKABLE void cancel();

 signals:
  void fired(int index);
  void pendingChanged();

 private:
  bool owns_ = false;
};

}  // namespace zup::supergrid

/*
 * Turns QML's variant lists into the plain vectors the layout functions take, and their results
 * back into lists. The drop spring has no timer of its own: after a start, the caller feeds it
 * frame times until it reports the end. The hover debounce goes through a debouncer shared by tag,
 * so a flag on the object notes whether it has a call outstanding.
 */
#include "client/widgets/super_grid/super_grid_items.h"

#include <QPointer>
#include <QVariantMap>

#include "client/common/debouncer.h"

namespace zup::supergrid {

namespace super_grid_detail {
// toInt gives 0 for a value that does not convert, so such an entry reads as item 0.
std::vector<int> superGridInts(const QVariantList& list) {
  std::vector<int> out;
  out.reserve(list.size());
  for (const QVariant& v : list) out.push_back(v.toInt());
  return out;
}
QVariantList superGridIntList(const std::vector<int>& ints) {
  QVariantList out;
  out.reserve(static_cast<qsizetype>(ints.size()));
  for (int i : ints) out.push_back(i);
  return out;
}
}  // namespace super_grid_detail
using super_grid_detail::superGridInts;
using super_grid_detail::superGridIntList;

QVariantList SuperGridLogic::layout(const QVariantList& sizes, const QVariantList& order, double gridWidth,
                                    double gridHeight, double mainAxisSpacing, double crossAxisSpacing) {
  std::vector<Size> s;
  s.reserve(sizes.size());
  for (const QVariant& v : sizes) {
    const QVariantMap m = v.toMap();
    s.push_back({m.value("width").toDouble(), m.value("height").toDouble()});
  }
  QVariantList out;
  for (const Point& p : skylineLayout(s, superGridInts(order), gridWidth, gridHeight, mainAxisSpacing, crossAxisSpacing)) {
    out.push_back(QVariantMap{{"x", p.x}, {"y", p.y}});
  }
  return out;
}

QVariantList SuperGridLogic::moveInOrder(const QVariantList& order, int dragged, int from, int to) {
  // Inside the class the bare name finds this method, so the qualifier is needed to reach the free
  // function.
  return superGridIntList(supergrid::moveInOrder(superGridInts(order), dragged, from, to));
}

QVariantList SuperGridLogic::moveItem(const QVariantList& items, int from, int to) {
  std::vector<QVariant> v(items.begin(), items.end());
  v = supergrid::moveItem(std::move(v), from, to);
  return QVariantList(v.begin(), v.end());
}

QVariantList SuperGridLogic::identityOrder(int n) {
  QVariantList out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

void DropSpring::start() {
  elapsed_ = 0;
  value_ = 0;
  running_ = true;
  emit valueChanged();
  emit runningChanged();
}

void DropSpring::advance(double seconds) {
  if (!running_) return;
  elapsed_ += seconds;
  if (spring_.isDone(elapsed_)) {
    // Done still allows a small distance from the end, so the value is set to exactly 1. State
    // changes before the signals, so a handler of finished already reads running as false.
    value_ = 1;
    running_ = false;
    emit valueChanged();
    emit runningChanged();
    emit finished();
    return;
  }
  value_ = spring_.x(elapsed_);
  emit valueChanged();
}

// Leaves the value where it was and does not emit finished.
void DropSpring::stop() {
  if (!running_) return;
  running_ = false;
  emit runningChanged();
}

HoverDebounce::~HoverDebounce() {
  if (owns_) common::debouncer().cancel(enums::FunctionTag::handleWill);
}

bool HoverDebounce::pending() const {
  return owns_ && common::debouncer().isPending(enums::FunctionTag::handleWill);
}

void HoverDebounce::call(int index, int delayMs) {
  QPointer<HoverDebounce> self(this);
  owns_ = true;
  common::debouncer().call(
      enums::FunctionTag::handleWill,
      [self, index] {
        // The guarded pointer turns null once the object is destroyed, so a late callback does
        // nothing.
        if (!self) return;
        self->owns_ = false;
        emit self->pendingChanged();
        emit self->fired(index);
      },
      common::Milliseconds(delayMs));
  emit pendingChanged();
}

void HoverDebounce::cancel() {
  if (!owns_) return;
  owns_ = false;
  common::debouncer().cancel(enums::FunctionTag::handleWill);
  emit pendingChanged();
}

}  // namespace zup::supergrid

/*
 * Lays out a segmented bar, turns pointer, key and accessibility input into a choice, and paints
 * the thumb that springs to it. The plain layout functions work in display order, while
 * TabBarControl stores keys in children order and mirrors between the two for right-to-left. A
 * gesture handler changes the highlight, the pressed key or a spring; afterChange() then brings
 * the press scales, the animating signal and the thumb rectangle up to date. advance() moves the
 * springs on by the tick's time. Choices go out through valueChanged, and groupValue_ changes when
 * the caller sets it.
 */
#include "client/widgets/input/tab_bar.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace zup::input {

namespace tab_detail {

constexpr double kSpringMass = 1;
constexpr double kSpringStiffness = 503.551;
constexpr double kSpringDamping = 44.8799;
constexpr double kSpringTolerance = 1e-3;
// A move of the pointer further than this from the press makes the press a drag.
constexpr double kDragSlop = 4;
constexpr double kPressedScale = 0.95;

// The displacement from rest y(t) = x(t) - 1 of a spring released at -1 with no speed,
// with its derivative. The constants give a discriminant a hair above zero, so the
// overdamped form is used, as the physics says; it is all but the critical one.
struct SpringState {
  double y;
  double v;
};
SpringState springAt(double t) {
  const double c = kSpringDamping, m = kSpringMass, k = kSpringStiffness;
  const double cmk = c * c - 4 * m * k;
  const double y0 = -1, v0 = 0;
  // The two-root form divides by r2 - r1, which goes to zero with cmk, so a near-zero discriminant
  // takes the equal-root form. Here cmk is 2014.2054 - 2014.2040, about 0.0014, well above the
  // limit.
  if (std::abs(cmk) < 1e-9) {
    const double r = -c / (2 * m);
    const double c1 = y0, c2 = v0 - r * y0;
    const double e = std::exp(r * t);
    return {(c1 + c2 * t) * e, (c2 + r * (c1 + c2 * t)) * e};
  }
  if (cmk > 0) {
    const double s = std::sqrt(cmk);
    const double r1 = (-c - s) / (2 * m), r2 = (-c + s) / (2 * m);
    // The roots are about -22.459 and -22.421, so c2 comes to about -595 and c1 to 594: two large
    // terms that nearly cancel and sum to -1 at t = 0.
    const double c2 = (v0 - r1 * y0) / (r2 - r1);
    const double c1 = y0 - c2;
    const double e1 = std::exp(r1 * t), e2 = std::exp(r2 * t);
    return {c1 * e1 + c2 * e2, c1 * r1 * e1 + c2 * r2 * e2};
  }
  const double w = std::sqrt(4 * m * k - c * c) / (2 * m);
  const double r = -c / (2 * m);
  const double c1 = y0, c2 = (v0 - r * y0) / w;
  const double e = std::exp(r * t);
  const double cw = std::cos(w * t), sw = std::sin(w * t);
  return {e * (c1 * cw + c2 * sw), e * (r * (c1 * cw + c2 * sw) + w * (c2 * cw - c1 * sw))};
}

QRectF lerpRect(const QRectF& a, const QRectF& b, double t) {
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  return QRectF(QPointF(mix(a.left(), b.left()), mix(a.top(), b.top())),
                QPointF(mix(a.right(), b.right()), mix(a.bottom(), b.bottom())));
}

}  // namespace tab_detail

double tabSegmentWidth(double minWidth, double maxWidth, const std::vector<double>& naturalWidths) {
  const int n = int(naturalWidths.size());
  if (n == 0) return 0;
  const double separators = n - 1;
  double w = (minWidth - separators) / n;
  for (double natural : naturalWidths) w = std::max(w, natural + 20);
  // The maximum is applied last and so beats the natural widths: three segments in 103 get at most
  // (103 - 2) / 3, about 33.7, however wide their content. An infinite maximum sets no limit.
  if (std::isfinite(maxWidth)) w = std::min(w, (maxWidth - separators) / n);
  return std::max(0.0, w);
}

double tabSegmentHeight(const std::vector<double>& naturalHeights) {
  double h = 28;
  for (double v : naturalHeights) h = std::max(h, v);
  return h;
}

// With width 100 the right edges are 100, 201 and 302, so x = 100.5, on the separator, belongs to
// the segment after it.
int tabClosestSegmentIndex(double x, double width, int n) {
  if (n <= 0) return -1;
  for (int i = 0; i < n; ++i) {
    const double right = i * (width + 1) + width;
    if (right >= x) return i;
  }
  return n - 1;
}

// Its own inverse, so one function serves both directions. Callers must sort out -1 first:
// mirrored among three segments it would become 3.
int tabMirrorIndex(int i, int n, bool rightToLeft) { return rightToLeft ? n - 1 - i : i; }

SegmentLocation tabSegmentLocation(int i, int n, bool rightToLeft) {
  // The leftmost test comes first in both branches, which is what makes a single segment leftmost.
  if (!rightToLeft) {
    if (i == 0) return SegmentLocation::leftmost;
    if (i == n - 1) return SegmentLocation::rightmost;
  } else {
    if (i == n - 1) return SegmentLocation::leftmost;
    if (i == 0) return SegmentLocation::rightmost;
  }
  return SegmentLocation::inbetween;
}

bool tabHasDraggedTooFar(QSizeF size, QPointF position) {
  const double dx = position.x() - size.width() / 2, dy = position.y() - size.height() / 2;
  // Distance to the bar's edge along each axis, zero within it, then compared squared with 50 *
  // 50. On a 200 by 28 bar (-36, -36) gives 1296 + 1296 = 2592, which is too far.
  const double ex = std::max(0.0, std::abs(dx) - size.width() / 2);
  const double ey = std::max(0.0, std::abs(dy) - size.height() / 2);
  return ex * ex + ey * ey > 2500;
}

QRectF tabThumbTarget(int displayIndex, double width, double height) {
  const double x = displayIndex * (width + 1);
  return QRectF(x - 1, 0, width + 2, height);
}

QRectF tabBoundThumbRect(QRectF rect, double width, double height, int n) {
  const double left = std::max(rect.left(), -1.0);
  const double right = std::min(rect.right(), (n - 1) * (width + 1) + width + 1);
  return QRectF(QPointF(left, 0), QPointF(right, height));
}

QRectF tabScaledThumbRect(QRectF rect, double scale, SegmentLocation location) {
  const double w = rect.width(), h = rect.height();
  double delta = 0;
  // Shrinking about the centre moves both ends in by half the lost width, so the centre is shifted
  // back by that half. At width 100 and scale 0.9 delta is 10 and a leftmost centre goes from 50
  // to 45, which keeps the left edge at 0.
  if (location == SegmentLocation::leftmost) delta = w - w * scale;
  if (location == SegmentLocation::rightmost) delta = w * scale - w;
  const QPointF centre = rect.center() - QPointF(delta / 2, 0);
  const double sw = w * scale, sh = h * scale;
  return QRectF(centre.x() - sw / 2, centre.y() - sh / 2, sw, sh);
}

double ThumbSpring::position(double t) { return 1 + tab_detail::springAt(t).y; }
double ThumbSpring::velocity(double t) { return tab_detail::springAt(t).v; }
// Speed is also zero at the very start, so the displacement test is what keeps a fresh run from
// ending at once.
bool ThumbSpring::done(double t) {
  const auto s = tab_detail::springAt(t);
  return std::abs(s.y) < tab_detail::kSpringTolerance && std::abs(s.v) < tab_detail::kSpringTolerance;
}

double SpringRun::value() const {
  // At rest the exact target is returned, without the small remainder that the spring formula
  // still has when a run is declared done.
  if (!running) return to;
  return from + (to - from) * std::clamp(ThumbSpring::position(elapsed), 0.0, 1.0);
}

void SpringRun::start(double fromValue, double toValue) {
  from = fromValue;
  to = toValue;
  elapsed = 0;
  running = true;
}

bool SpringRun::advance(double dt) {
  if (!running) return false;
  elapsed += std::max(0.0, dt);
  if (ThumbSpring::done(elapsed)) running = false;
  return running;
}

TabBarControl::TabBarControl(QQuickItem* parent) : QQuickPaintedItem(parent) {
  move_.from = move_.to = 1;
  // A SpringRun at rest gives its to value, whose default of 0 would leave the thumb with no size.
  scale_.from = scale_.to = 1;
  setAntialiasing(true);
}

void TabBarControl::setKeys(const QVariantList& keys) {
  if (keys == keys_) return;
  keys_ = keys;
  // Both vectors are indexed by children index in syncPressScales() without a bounds check, so
  // they must be resized with the keys.
  pressScales_.assign(keys_.size(), SpringRun{1, 1, 0, false});
  pressWanted_.assign(keys_.size(), false);
  emit keysChanged();
  emit stateChanged();
  update();
}

void TabBarControl::setDisabledKeys(const QVariantList& keys) {
  if (keys == disabled_) return;
  disabled_ = keys;
  emit keysChanged();
}

void TabBarControl::setRightToLeft(bool v) {
  if (v == rightToLeft_) return;
  rightToLeft_ = v;
  emit keysChanged();
  emit stateChanged();
  update();
}

void TabBarControl::setThumbColor(const QColor& c) {
  if (c == thumbColor_) return;
  thumbColor_ = c;
  emit thumbColorChanged();
  update();
}

void TabBarControl::setSegmentWidth(qreal w) {
  if (w == segmentWidth_) return;
  segmentWidth_ = w;
  emit layoutChanged();
  update();
}

void TabBarControl::setSegmentHeight(qreal h) {
  if (h == segmentHeight_) return;
  segmentHeight_ = h;
  emit layoutChanged();
  update();
}

void TabBarControl::setGroupValue(const QVariant& value) {
  const bool wasAnimating = animating();
  // Validity is compared as well, so that setting or clearing the value counts as a change
  // whatever == makes of the pair.
  const bool changed = !(value == groupValue_) || value.isValid() != groupValue_.isValid();
  groupValue_ = value;
  if (changed) emit groupValueChanged();
  // The first value given while QML is still building the item is taken over without a move.
  if (!isComponentComplete() && !highlighted_.isValid()) {
    highlighted_ = value;
    emit stateChanged();
    return;
  }
  // The user's drag wins over a new configuration.
  if (thumbDragging()) return;
  if (!(highlighted_ == groupValue_) || highlighted_.isValid() != groupValue_.isValid()) {
    runThumbMove();
    highlighted_ = groupValue_;
    emit stateChanged();
  }
  afterChange(wasAnimating);
}

bool TabBarControl::isDisabled(const QVariant& value) const { return disabled_.contains(value); }

int TabBarControl::displayIndexOf(const QVariant& v) const {
  if (!v.isValid()) return -1;
  const int k = int(keys_.indexOf(v));
  if (k < 0) return -1;
  return tabMirrorIndex(k, int(keys_.size()), rightToLeft_);
}

int TabBarControl::highlightedIndex() const { return displayIndexOf(highlighted_); }

QVariant TabBarControl::segmentForX(qreal x) const {
  const int n = int(keys_.size());
  const int idx = tabClosestSegmentIndex(x, segmentWidth_, n);
  if (idx < 0) return QVariant();
  return keys_.at(tabMirrorIndex(idx, n, rightToLeft_));
}

qreal TabBarControl::segmentScale(int i) const {
  if (i < 0 || i >= int(pressScales_.size())) return 1;
  return pressScales_[size_t(i)].value();
}

bool TabBarControl::pressScaleRunning() const {
  return std::any_of(pressScales_.begin(), pressScales_.end(), [](const SpringRun& r) { return r.running; });
}

void TabBarControl::afterChange(bool wasAnimating) {
  // Must run before animating() is read, as it can start springs. wasAnimating has to be taken
  // before the caller's own change, or the flip is missed.
  syncPressScales();
  if (animating() != wasAnimating) emit animatingChanged();
  computeThumb();
  update();
}

void TabBarControl::pointerDown(qreal x) {
  const bool wasAnimating = animating();
  down_ = true;
  dragging_ = false;
  downX_ = x;
  onDown(x);
  afterChange(wasAnimating);
}

void TabBarControl::pointerMove(qreal x, qreal y) {
  if (!down_) return;
  const bool wasAnimating = animating();
  // Only x counts here, and once set the drag holds until the press ends, even if the pointer
  // returns.
  if (!dragging_ && std::abs(x - downX_) > tab_detail::kDragSlop) dragging_ = true;
  if (dragging_) onUpdate(x, y);
  afterChange(wasAnimating);
}

void TabBarControl::pointerUp(qreal x) {
  if (!down_) return;
  const bool wasAnimating = animating();
  down_ = false;
  if (dragging_) {
    onEnd();
  } else {
    // The tap wins the press: its up comes first, then the drag hears it lost.
    onTapUp(x);
    // Clears startedOnSelected_, which onTapUp() still reads through thumbDragging().
    onCancel();
  }
  dragging_ = false;
  afterChange(wasAnimating);
}

void TabBarControl::pointerCancel() {
  if (!down_) return;
  const bool wasAnimating = animating();
  down_ = false;
  dragging_ = false;
  onCancel();
  afterChange(wasAnimating);
}

bool TabBarControl::stepKey(int direction) {
  const int n = int(keys_.size());
  if (n == 0 || direction == 0) return false;
  const int step = direction > 0 ? 1 : -1;
  int d = displayIndexOf(groupValue_);
  // Without a selection among the keys the walk starts one place off the end, so the first step
  // lands on an end segment.
  if (d < 0) d = step > 0 ? -1 : n;
  for (d += step; d >= 0 && d < n; d += step) {
    const QVariant& key = keys_.at(tabMirrorIndex(d, n, rightToLeft_));
    if (isDisabled(key)) continue;
    emit valueChanged(key);
    return true;
  }
  return false;
}

void TabBarControl::accessibilityTap(const QVariant& value) {
  if (!value.isValid() || !keys_.contains(value) || isDisabled(value)) return;
  emit valueChanged(value);
}

void TabBarControl::onDown(qreal x) {
  const QVariant v = segmentForX(x);
  // Kept for the whole press: it decides whether a drag carries the thumb or merely moves the
  // pressed mark.
  startedOnSelected_ = highlighted_.isValid() && v == highlighted_;
  startedOnDisabled_ = isDisabled(v);
  emit stateChanged();
  if (startedOnDisabled_) return;
  setPressed(v);
  if (thumbDragging()) playThumbScale(false);
}

void TabBarControl::onUpdate(qreal x, qreal y) {
  if (startedOnDisabled_) return;
  const QVariant v = segmentForX(x);
  // Over a disabled segment the highlight and the pressed mark stay as they were.
  if (isDisabled(v)) return;
  if (thumbDragging()) {
    setPressed(v);
    onHighlightChangedByGesture(v);
  } else {
    const int n = int(keys_.size());
    const QSizeF size(n * segmentWidth_ + (n - 1), segmentHeight_);
    setPressed(tabHasDraggedTooFar(size, QPointF(x, y)) ? QVariant() : v);
  }
}

void TabBarControl::onEnd() {
  const QVariant p = pressed_;
  if (thumbDragging()) {
    playThumbScale(true);
    if (!(highlighted_ == groupValue_)) emit valueChanged(highlighted_);
  } else if (p.isValid()) {
    // Unlike a tap, a drag that ends on a segment moves the thumb at once, without waiting for the
    // caller to set the value.
    onHighlightChangedByGesture(p);
    if (!(highlighted_ == groupValue_)) emit valueChanged(highlighted_);
  }
  setPressed(QVariant());
  startedOnSelected_.reset();
  emit stateChanged();
}

void TabBarControl::onCancel() {
  if (thumbDragging()) playThumbScale(true);
  setPressed(QVariant());
  startedOnSelected_.reset();
  emit stateChanged();
}

void TabBarControl::onTapUp(qreal x) {
  if (thumbDragging()) return;
  const QVariant v = segmentForX(x);
  setPressed(QVariant());
  if (!v.isValid() || (groupValue_.isValid() && v == groupValue_)) return;
  if (!isDisabled(v)) emit valueChanged(v);
}

void TabBarControl::setPressed(const QVariant& v) {
  if (v == pressed_ && v.isValid() == pressed_.isValid()) return;
  pressed_ = v;
  emit stateChanged();
}

void TabBarControl::onHighlightChangedByGesture(const QVariant& v) {
  if (v == highlighted_ && v.isValid() == highlighted_.isValid()) return;
  highlighted_ = v;
  emit stateChanged();
  runThumbMove();
}

void TabBarControl::playThumbScale(bool expand) {
  // Starts from the scale shown now, so a release in mid-shrink does not jump.
  scale_.start(thumbScale(), expand ? 1.0 : tab_detail::kPressedScale);
}

void TabBarControl::runThumbMove() {
  move_.start(0, 1);
  // Dropping the tween makes computeThumb() build a new one from the thumb's present rectangle,
  // beginning at 0.
  tween_.reset();
}

void TabBarControl::syncPressScales() {
  const bool dragging = thumbDragging();
  for (int i = 0; i < int(keys_.size()); ++i) {
    const QVariant& key = keys_.at(i);
    const bool wanted = pressed_.isValid() && key == pressed_ && highlighted_.isValid() && key == highlighted_ &&
                        dragging && !isDisabled(key);
    // Starts a run just when the wish changes; restarting on each call would keep setting elapsed
    // back to 0.
    if (wanted == pressWanted_[size_t(i)]) continue;
    pressWanted_[size_t(i)] = wanted;
    pressScales_[size_t(i)].start(pressScales_[size_t(i)].value(), wanted ? tab_detail::kPressedScale : 1.0);
  }
}

void TabBarControl::advance(qreal dt) {
  const bool wasAnimating = animating();
  move_.advance(dt);
  scale_.advance(dt);
  for (auto& r : pressScales_) r.advance(dt);
  // Done before the signals, so their handlers read this tick's rectangle.
  computeThumb();
  if (animating() != wasAnimating) emit animatingChanged();
  emit frame();
  update();
}

std::optional<QRectF> TabBarControl::computeThumb() {
  const int n = int(keys_.size());
  const int hi = highlightedIndex();
  if (hi < 0) {
    // With the rectangle forgotten, the next new tween starts at its own target, so the thumb
    // appears in place.
    thumbRect_.reset();
    return thumbRect_;
  }
  const QRectF target = tabThumbTarget(hi, segmentWidth_, segmentHeight_);
  const double t = move_.running ? std::clamp(ThumbSpring::position(move_.elapsed), 0.0, 1.0) : 1.0;
  if (!move_.running) {
    tween_.reset();
  } else if (!tween_ || tween_->to != target) {
    // A target that changes during a move starts a new path from where the thumb is; the
    // rest of the run covers all of it.
    const QRectF from = thumbRect_ ? tabBoundThumbRect(*thumbRect_, segmentWidth_, segmentHeight_, n) : target;
    // begin is the spring position at which this path starts. A layout change in mid-move at t =
    // 0.4 leaves a span of 0.6, so at t = 0.7 the thumb is half-way along the new path.
    tween_ = ThumbTween{from, target, tween_ ? t : 0.0};
  }
  QRectF rect = target;
  if (tween_) {
    const double span = 1 - tween_->begin;
    const double local = span <= 0 ? 1.0 : std::clamp((t - tween_->begin) / span, 0.0, 1.0);
    rect = tab_detail::lerpRect(tween_->from, tween_->to, local);
  }
  thumbRect_ = rect;
  return thumbRect_;
}

void TabBarControl::paint(QPainter* painter) {
  ++paintCount_;
  const auto rect = computeThumb();
  if (!rect) return;
  const int n = int(keys_.size());
  const int hi = highlightedIndex();
  const SegmentLocation location = hi == 0       ? SegmentLocation::leftmost
                                   : hi == n - 1 ? SegmentLocation::rightmost
                                                 : SegmentLocation::inbetween;
  // The item reaches 2 beyond the segments on every side, for the widened thumb and its
  // shadow line.
  const QRectF shown = tabScaledThumbRect(*rect, thumbScale(), location).translated(2, 2);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor::fromRgba(0x0A000000));
  // Half a unit larger on each side than the thumb, with the radius grown to match. It is drawn
  // first, so a thin rim is left showing around the thumb.
  painter->drawRoundedRect(shown.adjusted(-0.5, -0.5, 0.5, 0.5), 8.5, 8.5);
  painter->setBrush(thumbColor_);
  painter->drawRoundedRect(shown, 8, 8);
}

}  // namespace zup::input

// The segmented tab bar's rules: the layout of equal segments with 1-wide separators, the
// segment under a position, right-to-left mirroring, the drag-out test, the thumb's
// bounds and its scale by location, and the spring that moves the thumb. The functions are
// plain so they are tested without a window; `TabBarControl` keeps the gesture state and
// paints the thumb, so a move costs repaints of that one item only.
#pragma once

#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSizeF>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <vector>

namespace zup::input {

enum class SegmentLocation { leftmost, rightmost, inbetween };

// The common width of n segments: the minimum width shared out, raised to every segment's
// natural width plus 20, capped at the maximum width shared out (separators take 1 each).
double tabSegmentWidth(double minWidth, double maxWidth, const std::vector<double>& naturalWidths);
// The height of the bar's segments: the tallest segment, at least 28.
double tabSegmentHeight(const std::vector<double>& naturalHeights);
// The display index of the first segment whose right edge is at or past x (0 left of all,
// never more than n - 1), segments of `width` placed from 0 with 1-wide separators.
int tabClosestSegmentIndex(double x, double width, int n);
// The index in the children's order of display index i (and back).
int tabMirrorIndex(int i, int n, bool rightToLeft);
// Where the segment of children index i sits; a single segment is leftmost either way.
SegmentLocation tabSegmentLocation(int i, int n, bool rightToLeft);
// More than 50 outside the bar (position relative to its top-left).
bool tabHasDraggedTooFar(QSizeF size, QPointF position);
// The thumb of the display index: its segment widened by 1 on each side.
QRectF tabThumbTarget(int displayIndex, double width, double height);
// The thumb kept between the first segment's left and the last one's right (each 1 wider).
QRectF tabBoundThumbRect(QRectF rect, double width, double height, int n);
// The painted thumb at `scale`: the outer edge stays at the bar's ends, a middle thumb
// shrinks about its centre.
QRectF tabScaledThumbRect(QRectF rect, double scale, SegmentLocation location);

// The thumb's spring: mass 1, stiffness 503.551, damping 44.8799, from 0 to 1 at rest.
// Position and velocity at t seconds after the start; done within 1e-3 of both.
struct ThumbSpring {
  static double position(double t);
  static double velocity(double t);
  static bool done(double t);
};

// A value that a run of the spring carries from `from` to `to`.
struct SpringRun {
  double from = 0;
  double to = 0;
  double elapsed = 0;
  bool running = false;
  double value() const;
  void start(double fromValue, double toValue);
  // Moves on by dt seconds; false once the run has come to rest.
  bool advance(double dt);
};

// The gesture state of the bar and its thumb. Keys are the values in children order; the
// QML bar feeds it pointer events in its own coordinates and a frame tick, and reports
// `valueChanged` to the caller.
class TabBarControl : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList keys READ keys WRITE setKeys NOTIFY keysChanged)
  Q_PROPERTY(QVariantList disabledKeys READ disabledKeys WRITE setDisabledKeys NOTIFY keysChanged)
  Q_PROPERTY(QVariant groupValue READ groupValue WRITE setGroupValue NOTIFY groupValueChanged)
  Q_PROPERTY(bool rightToLeft READ rightToLeft WRITE setRightToLeft NOTIFY keysChanged)
  Q_PROPERTY(QColor thumbColor READ thumbColor WRITE setThumbColor NOTIFY thumbColorChanged)
  Q_PROPERTY(qreal segmentWidth READ segmentWidth WRITE setSegmentWidth NOTIFY layoutChanged)
  Q_PROPERTY(qreal segmentHeight READ segmentHeight WRITE setSegmentHeight NOTIFY layoutChanged)
  Q_PROPERTY(QVariant highlighted READ highlighted NOTIFY stateChanged)
  Q_PROPERTY(QVariant pressed READ pressed NOTIFY stateChanged)
  Q_PROPERTY(bool thumbDragging READ thumbDragging NOTIFY stateChanged)
  // Display index of the highlighted segment, -1 without a thumb.
  Q_PROPERTY(int highlightedIndex READ highlightedIndex NOTIFY stateChanged)
  Q_PROPERTY(qreal thumbScale READ thumbScale NOTIFY frame)
  Q_PROPERTY(QRectF thumbRect READ thumbRect NOTIFY frame)
  // True while a spring runs; the bar's frame animation ticks only then.
  Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)
  Q_PROPERTY(int paintCount READ paintCount NOTIFY frame)

 public:
  explicit TabBarControl(QQuickItem* parent = nullptr);

  QVariantList keys() const { return keys_; }
  void setKeys(const QVariantList& keys);
  QVariantList disabledKeys() const { return disabled_; }
  void setDisabledKeys(const QVariantList& keys);
  QVariant groupValue() const { return groupValue_; }
  // A new configuration: the thumb springs to the value unless the user drags it.
  void setGroupValue(const QVariant& value);
  bool rightToLeft() const { return rightToLeft_; }
  void setRightToLeft(bool v);
  QColor thumbColor() const { return thumbColor_; }
  void setThumbColor(const QColor& c);
  qreal segmentWidth() const { return segmentWidth_; }
  void setSegmentWidth(qreal w);
  qreal segmentHeight() const { return segmentHeight_; }
  void setSegmentHeight(qreal h);

  QVariant highlighted() const { return highlighted_; }
  QVariant pressed() const { return pressed_; }
  bool thumbDragging() const { return startedOnSelected_.value_or(false) && !startedOnDisabled_; }
  int highlightedIndex() const;
  qreal thumbScale() const { return scale_.value(); }
  QRectF thumbRect() const { return thumbRect_.value_or(QRectF()); }
  bool animating() const { return move_.running || scale_.running || pressScaleRunning(); }
  int paintCount() const { return paintCount_; }

  // Pointer input in the bar's coordinates; a move further than the slop from the press
  // turns the press into a drag, a release without one is a tap.
  Q_INVOKABLE void pointerDown(qreal x);
  Q_INVOKABLE void pointerMove(qreal x, qreal y);
  Q_INVOKABLE void pointerUp(qreal x);
  Q_INVOKABLE void pointerCancel();
  // Left (-1) or Right (+1): the neighbouring enabled value in display order, reported as a
  // tap would; false when there is none.
  Q_INVOKABLE bool stepKey(int direction);
  // The accessibility tap: any enabled value, the selected one included.
  Q_INVOKABLE void accessibilityTap(const QVariant& value);
  Q_INVOKABLE bool isDisabled(const QVariant& value) const;
  // The children index shown at display index i.
  Q_INVOKABLE int keyIndexAt(int displayIndex) const { return tabMirrorIndex(displayIndex, int(keys_.size()), rightToLeft_); }
  // The press scale of the segment of children index i (1 at rest, 0.95 pressed on the thumb).
  Q_INVOKABLE qreal segmentScale(int i) const;
  Q_INVOKABLE QVariant segmentForX(qreal x) const;
  // Moves the springs on by dt seconds and repaints the thumb.
  Q_INVOKABLE void advance(qreal dt);

  void paint(QPainter* painter) override;

 signals:
  void keysChanged();
  void groupValueChanged();
  void thumbColorChanged();
  void layoutChanged();
  void stateChanged();
  void animatingChanged();
  void frame();
  void valueChanged(const QVariant& value);

 private:
  int displayIndexOf(const QVariant& v) const;
  void onDown(qreal x);
  void onUpdate(qreal x, qreal y);
  void onEnd();
  void onCancel();
  void onTapUp(qreal x);
  void setPressed(const QVariant& v);
  void onHighlightChangedByGesture(const QVariant& v);
  void playThumbScale(bool expand);
  void runThumbMove();
  void syncPressScales();
  bool pressScaleRunning() const;
  void afterChange(bool wasAnimating);
  // The rectangle the thumb is painted in this frame; keeps the tween state.
  std::optional<QRectF> computeThumb();

  QVariantList keys_;
  QVariantList disabled_;
  QVariant groupValue_;
  bool rightToLeft_ = false;
  QColor thumbColor_{Qt::white};
  qreal segmentWidth_ = 0;
  qreal segmentHeight_ = 28;

  QVariant highlighted_;
  QVariant pressed_;
  std::optional<bool> startedOnSelected_;
  bool startedOnDisabled_ = false;

  SpringRun move_;
  SpringRun scale_;
  // The thumb's path during a move: from, to, and the controller value it started at.
  struct ThumbTween {
    QRectF from;
    QRectF to;
    double begin = 0;
  };
  std::optional<ThumbTween> tween_;
  std::optional<QRectF> thumbRect_;
  std::vector<SpringRun> pressScales_;
  std::vector<double> pressRest_;
  std::vector<bool> pressWanted_;

  bool down_ = false;
  bool dragging_ = false;
  qreal downX_ = 0;
  int paintCount_ = 0;
};

}  // namespace zup::input

// The line chart and the donut chart. Their geometry is plain functions (normalising,
// interpolation by index, the midpoint curve, the log transform with the added weight,
// gaps and sweeps) that write into buffers the caller keeps, so a frame allocates nothing
// once the buffers have grown: the items keep their point buffers, pens and a gradient
// cached by size and colour. Curves and arcs are drawn as polylines from those buffers:
// a QPainterPath rebuilt per frame makes the paint engine allocate its converted form.
#pragma once

#include <QBrush>
#include <QColor>
#include <QPen>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace zup::input {

// Points scaled to 0..1 on both axes over their smallest and largest coordinates; a value
// that is not a number never bounds, and a 0/0 result (all equal) becomes 0.
void normalizeChartPoints(const std::vector<QPointF>& in, std::vector<QPointF>& out);
// For every index of `current`: the point itself when `previous` has no such index, else
// the linear mix from previous to current by `progress`.
void interpolateChartPoints(const std::vector<QPointF>& previous, const std::vector<QPointF>& current,
                            double progress, std::vector<QPointF>& out);
// The line through render points on a canvas as a polyline: the top 70 % holds it;
// quadratic curves to the midpoints with each inner point as control (each sampled in
// kChartCurveSteps pieces), then a straight end. One point gives itself alone.
inline constexpr int kChartCurveSteps = 12;
void lineChartPolyline(const std::vector<QPointF>& points, QSizeF size, std::vector<QPointF>& out);
// Appends the corners that close the line along the bottom, 4 below the canvas.
void lineChartCloseFill(QSizeF size, std::vector<QPointF>& polyline);

// log10(v) + 1 for v of at least 0.1 (or not a number), else 0.
double donutLogTransform(double v);
struct DonutSegment {
  double value = 0;
  QColor color;
  friend bool operator==(const DonutSegment&, const DonutSegment&) = default;
};
// The weights drawn at `progress`: the new data as they are when empty or of another
// length, else mixed on the log scale with 1 added to every weight.
void donutInterpolate(const std::vector<DonutSegment>& previous, const std::vector<DonutSegment>& current,
                      double progress, std::vector<DonutSegment>& out);
// The ring's stroke, radius and gap for a canvas.
struct DonutRing {
  QPointF centre;
  double diameter = 0;  // of the arcs' centre line
  double gap = 0;       // radians between two segments
};
DonutRing donutRing(QSizeF size, double strokeWidth);
struct DonutArc {
  double start = 0;  // radians, clockwise from 3 o'clock
  double sweep = 0;
  int segment = 0;   // index of its segment
};
// The arcs of the segments: starting half a gap clockwise from the top, a gap after each;
// segments of no weight are skipped and take no gap. Nothing when the sum is not positive.
void donutArcs(const std::vector<DonutSegment>& segments, double gap, std::vector<DonutArc>& out);
// An arc as a polyline on the circle, at least one piece per 2 degrees.
void donutArcPolyline(QPointF centre, double radius, const DonutArc& arc, std::vector<QPointF>& out);

// The transition shared by both charts: runs linearly from 0 to 1 over `duration`
// milliseconds after a new data set; a zero duration shows it at once.
class ChartItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(int paintCount READ paintCount NOTIFY painted)

 public:
  explicit ChartItem(QQuickItem* parent = nullptr);
  int duration() const { return duration_; }
  void setDuration(int ms);
  qreal progress() const { return progress_; }
  void setProgress(qreal p);
  bool running() const { return running_; }
  int paintCount() const { return paintCount_; }
  // Moves the transition on by dt seconds (the frame animation's frame time).
  Q_INVOKABLE void advance(qreal dt);

 signals:
  void durationChanged();
  void progressChanged();
  void runningChanged();
  void painted();

 protected:
  // A new data set: the transition starts from 0.
  void restart();
  void countPaint() { ++paintCount_; }
  // The first data set shows as it is, without a transition.
  bool loaded_ = false;

 private:
  void setRunning(bool r);
  int duration_ = 0;
  qreal progress_ = 0;
  bool running_ = false;
  int paintCount_ = 0;
};

class LineChartItem : public ChartItem {
  Q_OBJECT
  QML_ELEMENT
  // A list of {x, y} (or points); a list of other values than the last starts a transition.
  Q_PROPERTY(QVariantList points READ points WRITE setPoints NOTIFY pointsChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(bool gradient READ gradient WRITE setGradient NOTIFY gradientChanged)

 public:
  explicit LineChartItem(QQuickItem* parent = nullptr);
  QVariantList points() const { return pointsList_; }
  void setPoints(const QVariantList& points);
  void setPointValues(const std::vector<QPointF>& points);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  bool gradient() const { return gradient_; }
  void setGradient(bool g);
  void paint(QPainter* painter) override;
  // The render points (0..1) of the last frame, for tests.
  const std::vector<QPointF>& framePoints() const { return frame_; }
  // The drawn line in canvas coordinates.
  const std::vector<QPointF>& polyline() const { return line_; }
  int gradientBuilds() const { return gradientBuilds_; }

 signals:
  void pointsChanged();
  void colorChanged();
  void gradientChanged();

 private:
  void buildFrame(QSizeF size);
  QVariantList pointsList_;
  std::vector<QPointF> raw_;
  std::vector<QPointF> previous_;
  std::vector<QPointF> current_;
  std::vector<QPointF> frame_;
  std::vector<QPointF> line_;
  QColor color_{Qt::black};
  bool gradient_ = true;
  QPen stroke_;
  QBrush gradientBrush_;
  QSizeF gradientSize_;
  QColor gradientColor_;
  int gradientBuilds_ = 0;
};

class DonutChartItem : public ChartItem {
  Q_OBJECT
  QML_ELEMENT
  // A list of {value, color}; a list of other values than the last starts a transition.
  // (Not `data`: every Qt Quick item has that as its list of children.)
  Q_PROPERTY(QVariantList segments READ segmentList WRITE setSegmentList NOTIFY segmentsChanged)
  // The ring's width, the text-scaled 10 of the caller.
  Q_PROPERTY(qreal strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY strokeWidthChanged)

 public:
  explicit DonutChartItem(QQuickItem* parent = nullptr);
  QVariantList segmentList() const { return dataList_; }
  void setSegmentList(const QVariantList& data);
  void setSegments(const std::vector<DonutSegment>& segments);
  qreal strokeWidth() const { return strokeWidth_; }
  void setStrokeWidth(qreal w);
  void paint(QPainter* painter) override;
  const std::vector<DonutArc>& frameArcs() const { return arcs_; }
  const std::vector<DonutSegment>& frameSegments() const { return frame_; }

 signals:
  void segmentsChanged();
  void strokeWidthChanged();

 private:
  QVariantList dataList_;
  std::vector<DonutSegment> previous_;
  std::vector<DonutSegment> current_;
  std::vector<DonutSegment> frame_;
  double frameProgress_ = -1;
  std::vector<DonutArc> arcs_;
  std::vector<QPointF> arcPoints_;
  qreal strokeWidth_ = 10;
  // One round-capped pen per segment, made when the data or the width change: a pen
  // changed while the painter holds it would be copied on every frame.
  std::vector<QPen> pens_;
  void buildPens();
};

}  // namespace zup::input

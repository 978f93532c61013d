/*
 * Turns data sets into animated line and donut charts. A setter converts the QML values, moves the
 * old target to previous_, stores the new one in current_ and restarts the transition; advance()
 * then raises the progress, and each change asks for a repaint. paint() mixes the two data sets at
 * that progress, turns the result into geometry in buffers the item keeps, and draws polylines.
 * The free functions hold the arithmetic and clear their output first, so input and output must be
 * different vectors; appendQuad() and lineChartCloseFill() append instead.
 */
#include "client/widgets/input/charts.h"

#include <QLinearGradient>
#include <QPainter>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zup::input {

namespace chart_detail {

double zeroIfNan(double v) { return std::isnan(v) ? 0.0 : v; }

// The point of a QML value: a point, or an object with x and y.
QPointF pointOf(const QVariant& v) {
  // Other values are read as a map, where a missing x or y becomes 0.
  if (v.canConvert<QPointF>() && v.metaType().id() == QMetaType::QPointF) return v.toPointF();
  const QVariantMap m = v.toMap();
  return QPointF(m.value(QStringLiteral("x")).toDouble(), m.value(QStringLiteral("y")).toDouble());
}

QColor colorOf(const QVariant& v) {
  if (v.metaType().id() == QMetaType::QColor) return v.value<QColor>();
  return QColor(v.toString());
}

// The log scale's inverse of ln 10, shared by every painter.
const double kLogBaseInv = 1 / std::log(10.0);

// Appends the samples of the quadratic curve from `from` (already in the line) to `to`.
void appendQuad(QPointF from, QPointF control, QPointF to, std::vector<QPointF>& out) {
  // Starts at 1 because t = 0 would repeat `from`; the last step, t = 1, lands exactly on `to`.
  for (int k = 1; k <= kChartCurveSteps; ++k) {
    const double t = double(k) / kChartCurveSteps, u = 1 - t;
    out.push_back(from * (u * u) + control * (2 * u * t) + to * (t * t));
  }
}

}  // namespace chart_detail

void normalizeChartPoints(const std::vector<QPointF>& in, std::vector<QPointF>& out) {
  out.clear();
  if (in.empty()) return;
  constexpr double inf = std::numeric_limits<double>::infinity();
  double minX = inf, maxX = -inf, minY = inf, maxY = -inf;
  for (const QPointF& p : in) {
    if (!std::isnan(p.x())) {
      minX = std::min(minX, p.x());
      maxX = std::max(maxX, p.x());
    }
    if (!std::isnan(p.y())) {
      minY = std::min(minY, p.y());
      maxY = std::max(maxY, p.y());
    }
  }
  for (const QPointF& p : in) {
    // The x values 2, 4 and 6 become 0, 0.5 and 1. If all are equal the division is 0/0, and a
    // coordinate that is not a number stays so; zeroIfNan() turns both into 0.
    out.emplace_back(chart_detail::zeroIfNan((p.x() - minX) / (maxX - minX)),
                     chart_detail::zeroIfNan((p.y() - minY) / (maxY - minY)));
  }
}

// The result has the length of `current`: surplus old points vanish at once, and new ones stand at
// their final place from the start.
void interpolateChartPoints(const std::vector<QPointF>& previous, const std::vector<QPointF>& current,
                            double progress, std::vector<QPointF>& out) {
  out.clear();
  for (size_t i = 0; i < current.size(); ++i) {
    if (i >= previous.size()) {
      out.push_back(current[i]);
      continue;
    }
    const QPointF& a = previous[i];
    const QPointF& b = current[i];
    out.emplace_back(a.x() + (b.x() - a.x()) * progress, a.y() + (b.y() - a.y()) * progress);
  }
}

// On a 100 by 100 canvas (0, 0), (0.5, 1), (1, 0) become (0, 70), (50, 0), (100, 70), as y is
// flipped. The curve runs from (0, 70) with control (50, 0) to the midpoint (75, 35) in 12
// samples, then straight to (100, 70): 14 points in all.
void lineChartPolyline(const std::vector<QPointF>& points, QSizeF size, std::vector<QPointF>& out) {
  out.clear();
  if (points.empty()) return;
  const double w = size.width(), h = 0.7 * size.height();
  auto at = [w, h](const QPointF& p) { return QPointF(p.x() * w, (1 - p.y()) * h); };
  const size_t n = points.size();
  out.push_back(at(points[0]));
  for (size_t i = 1; i + 1 < n; ++i) {
    const QPointF c = at(points[i]);
    const QPointF end = (c + at(points[i + 1])) / 2;
    // appendQuad() takes its points by value; a reference to out.back() would dangle as soon as
    // push_back moved the buffer.
    chart_detail::appendQuad(out.back(), c, end, out);
  }
  if (n > 1) out.push_back(at(points[n - 1]));
}

void lineChartCloseFill(QSizeF size, std::vector<QPointF>& polyline) {
  // Right corner before left, carrying on from the end of a line that runs left to right; the
  // other order would make the outline cross itself. paint() relies on exactly two points being
  // added.
  polyline.emplace_back(size.width(), size.height() + 4);
  polyline.emplace_back(0, size.height() + 4);
}

double donutLogTransform(double v) {
  // The branches meet at 0.1, where log10 is -1 and the result 0, so a weight shrinking past the
  // limit does not jump. A value of 10 gives 2.
  if (v >= 0.1 || std::isnan(v)) return std::log(v) * chart_detail::kLogBaseInv + 1;
  return 0;
}

void donutInterpolate(const std::vector<DonutSegment>& previous, const std::vector<DonutSegment>& current,
                      double progress, std::vector<DonutSegment>& out) {
  out.clear();
  if (current.empty() || previous.size() != current.size()) {
    out.insert(out.end(), current.begin(), current.end());
    return;
  }
  for (size_t i = 0; i < current.size(); ++i) {
    const double a = donutLogTransform(previous[i].value);
    const double b = donutLogTransform(current[i].value);
    const double t = a + (b - a) * progress;
    // Undoes the log transform. Halfway from 1 to 100 the transformed values are 1 and 3, so t is
    // 2, the value 10 and the weight 11. At t = 0 the power would still give 0.1, hence the
    // explicit 0.
    const double value = (t > 0 || std::isnan(t)) ? std::pow(10.0, t - 1) : 0.0;
    out.push_back(DonutSegment{value + 1, current[i].color});
  }
}

DonutRing donutRing(QSizeF size, double strokeWidth) {
  DonutRing ring;
  ring.centre = QPointF(size.width() / 2, size.height() / 2);
  const double r = std::min(size.width() / 2, size.height() / 2);
  // The stroke reaches half its width to both sides of the centre line, so the radius is reduced
  // by that half to keep the ring inside the canvas.
  ring.diameter = 2 * (r - strokeWidth / 2);
  // The cap at 1 keeps asin() defined when the stroke is wider than the ring.
  const double ratio = ring.diameter > 0 ? std::min(1.0, strokeWidth / ring.diameter) : 1.0;
  // A round cap extends asin(width / diameter) beyond its arc's end, so two facing caps fill twice
  // that angle; the factor 1.2 leaves space between them. Size 100 and stroke 10 give diameter 90
  // and a gap of about 0.267 radians.
  ring.gap = 2 * 1.2 * std::asin(ratio);
  return ring;
}

void donutArcs(const std::vector<DonutSegment>& segments, double gap, std::vector<DonutArc>& out) {
  out.clear();
  if (segments.empty()) return;
  double sum = 0;
  for (const auto& s : segments) sum += s.value;
  // Written as a negation so that a sum that is not a number also ends here.
  if (!(sum > 0)) return;
  // With weights 3 and 1 and a gap of 0.2, about 5.883 radians are shared out as 4.412 and 1.471.
  const double shared = 2 * std::numbers::pi - double(segments.size()) * gap;
  double start = gap / 2 - std::numbers::pi / 2;
  for (const auto& s : segments) {
    const double sweep = s.value / sum * shared;
    // Also drops everything when the gaps alone use up the circle and `shared` is not positive.
    if (!(sweep > 0)) continue;
    // The index counts skipped segments too, so it still finds the right pen in paint().
    out.push_back(DonutArc{start, sweep, int(&s - segments.data())});
    start += sweep + gap;
  }
}

ChartItem::ChartItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void ChartItem::setDuration(int ms) {
  if (ms == duration_) return;
  duration_ = ms;
  emit durationChanged();
}

void ChartItem::setProgress(qreal p) {
  p = std::clamp(p, 0.0, 1.0);
  if (p == progress_) return;
  progress_ = p;
  emit progressChanged();
  update();
}

void ChartItem::setRunning(bool r) {
  if (r == running_) return;
  running_ = r;
  emit runningChanged();
}

void ChartItem::restart() {
  if (duration_ <= 0) {
    setRunning(false);
    // Set directly rather than through setProgress(), so progressChanged is sent even if the value
    // was already 1.
    progress_ = 1;
    emit progressChanged();
  } else {
    progress_ = 0;
    emit progressChanged();
    setRunning(true);
  }
  update();
}

void ChartItem::advance(qreal dt) {
  if (!running_) return;
  // dt is in seconds and the duration in milliseconds: 0.016 at 500 ms adds 0.032. A duration set
  // to 0 during a run ends it at this step.
  const double next = duration_ > 0 ? progress_ + dt * 1000.0 / duration_ : 1.0;
  setProgress(next);
  if (progress_ >= 1) setRunning(false);
}

LineChartItem::LineChartItem(QQuickItem* parent) : ChartItem(parent) {
  stroke_.setWidthF(2);
  stroke_.setColor(color_);
  stroke_.setCapStyle(Qt::FlatCap);
  stroke_.setJoinStyle(Qt::RoundJoin);
}

void LineChartItem::setPoints(const QVariantList& points) {
  pointsList_ = points;
  std::vector<QPointF> values;
  values.reserve(size_t(points.size()));
  for (const QVariant& v : points) values.push_back(chart_detail::pointOf(v));
  setPointValues(values);
}

void LineChartItem::setPointValues(const std::vector<QPointF>& points) {
  auto same = [](const std::vector<QPointF>& a, const std::vector<QPointF>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const QPointF& p, const QPointF& q) {
      // Not-a-number equals nothing, itself included, so without the second test a list containing
      // one would restart the transition whenever it was set again.
      auto eq = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
      return eq(p.x(), q.x()) && eq(p.y(), q.y());
    });
  };
  const bool first = !loaded_;
  if (!first && same(points, raw_)) return;
  loaded_ = true;
  raw_ = points;
  if (first) {
    normalizeChartPoints(raw_, current_);
    // With both ends equal, the mix shows the data itself at any progress.
    previous_ = current_;
  } else {
    // The transition starts from the last target, even if that was not fully reached. Swapping
    // keeps both buffers' memory; the old content left in current_ is cleared by the normalising
    // below.
    previous_.swap(current_);
    normalizeChartPoints(raw_, current_);
    restart();
  }
  emit pointsChanged();
  update();
}

void LineChartItem::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  stroke_.setColor(c);
  emit colorChanged();
  update();
}

void LineChartItem::setGradient(bool g) {
  if (g == gradient_) return;
  gradient_ = g;
  emit gradientChanged();
  update();
}

void LineChartItem::buildFrame(QSizeF size) {
  interpolateChartPoints(previous_, current_, progress(), frame_);
  lineChartPolyline(frame_, size, line_);
}

void LineChartItem::paint(QPainter* painter) {
  countPaint();
  const QSizeF size(width(), height());
  buildFrame(size);
  if (frame_.empty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  if (gradient_) {
    // A default-made brush has the style NoBrush, which forces the first build. After that only a
    // new size or colour costs another gradient.
    if (gradientSize_ != size || gradientColor_ != color_ || gradientBrush_.style() == Qt::NoBrush) {
      // Ends 4 below the canvas, level with the bottom edge lineChartCloseFill() adds.
      QLinearGradient g(QPointF(size.width() / 2, 0), QPointF(size.width() / 2, size.height() + 4));
      QColor top = color_, bottom = color_;
      top.setAlpha(97);
      bottom.setAlpha(15);
      g.setColorAt(0, top);
      g.setColorAt(1, bottom);
      gradientBrush_ = QBrush(g);
      gradientSize_ = size;
      gradientColor_ = color_;
      ++gradientBuilds_;
    }
    lineChartCloseFill(size, line_);
    painter->setPen(Qt::NoPen);
    painter->setBrush(gradientBrush_);
    painter->drawPolygon(line_.data(), int(line_.size()));
    // Takes the two corners off again, so the stroke does not run along the bottom and polyline()
    // returns just the line.
    line_.resize(line_.size() - 2);
  }
  painter->setBrush(Qt::NoBrush);
  painter->setPen(stroke_);
  painter->drawPolyline(line_.data(), int(line_.size()));
  painter->setPen(Qt::NoPen);
  painter->setBrush(Qt::NoBrush);
  emit painted();
}

void donutArcPolyline(QPointF centre, double radius, const DonutArc& arc, std::vector<QPointF>& out) {
  out.clear();
  // One piece per 2 degrees: a quarter circle gives 45 pieces and 46 points. Even a tiny sweep
  // keeps one piece, so its round caps are drawn.
  const int pieces = std::max(1, int(std::ceil(arc.sweep / (std::numbers::pi / 90))));
  for (int k = 0; k <= pieces; ++k) {
    const double a = arc.start + arc.sweep * k / pieces;
    out.emplace_back(centre.x() + std::cos(a) * radius, centre.y() + std::sin(a) * radius);
  }
}

DonutChartItem::DonutChartItem(QQuickItem* parent) : ChartItem(parent) {}

// Pens follow the order of current_, and the mixed frame has the same length, so an arc's segment
// number is a valid index here.
void DonutChartItem::buildPens() {
  pens_.clear();
  for (const DonutSegment& s : current_) pens_.emplace_back(QBrush(s.color), strokeWidth_, Qt::SolidLine, Qt::RoundCap);
}

void DonutChartItem::setSegmentList(const QVariantList& data) {
  dataList_ = data;
  std::vector<DonutSegment> segments;
  segments.reserve(size_t(data.size()));
  for (const QVariant& v : data) {
    const QVariantMap m = v.toMap();
    segments.push_back(DonutSegment{m.value(QStringLiteral("value")).toDouble(),
                                    chart_detail::colorOf(m.value(QStringLiteral("color")))});
  }
  setSegments(segments);
}

void DonutChartItem::setSegments(const std::vector<DonutSegment>& segments) {
  const bool first = !loaded_;
  if (!first && segments == current_) return;
  loaded_ = true;
  if (first) {
    current_ = segments;
    previous_ = segments;
  } else {
    previous_.swap(current_);
    current_ = segments;
    restart();
  }
  // Progress lies within 0 to 1, so -1 matches none and the next paint mixes anew. Without it, new
  // data shown at an unchanged progress, as with a zero duration, would keep the old frame.
  frameProgress_ = -1;
  buildPens();
  emit segmentsChanged();
  update();
}

void DonutChartItem::setStrokeWidth(qreal w) {
  if (w == strokeWidth_) return;
  strokeWidth_ = w;
  buildPens();
  emit strokeWidthChanged();
  update();
}

void DonutChartItem::paint(QPainter* painter) {
  countPaint();
  // The weights depend on the data and the progress alone and are reused between them; ring and
  // arcs are worked out on each paint because size and stroke width can change separately.
  if (frameProgress_ != progress()) {
    donutInterpolate(previous_, current_, progress(), frame_);
    frameProgress_ = progress();
  }
  const DonutRing ring = donutRing(QSizeF(width(), height()), strokeWidth_);
  donutArcs(frame_, ring.gap, arcs_);
  if (arcs_.empty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(Qt::NoBrush);
  for (const DonutArc& arc : arcs_) {
    painter->setPen(pens_[size_t(arc.segment)]);
    donutArcPolyline(ring.centre, ring.diameter / 2, arc, arcPoints_);
    painter->drawPolyline(arcPoints_.data(), int(arcPoints_.size()));
  }
  painter->setPen(Qt::NoPen);
  emit painted();
}

}  // namespace zup::input

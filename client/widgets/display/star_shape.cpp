#include "client/widgets/display/star_shape.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace zup::display {

namespace {

// The height (0 valley .. 1 tip) at u, the distance from a tip in half periods (0 at the
// tip, 1 at the valley). Straight flanks, with a parabola tangent to the flank over the
// rounded part at each end, then bent towards a cosine wave by `squash`.
double starProfile(const StarParams& p, double u) {
  const double a = std::clamp(p.pointRounding, 0.0, 1.0) * 0.5;
  const double b = std::clamp(p.valleyRounding, 0.0, 1.0) * 0.5;
  double r = 1 - u;
  if (a > 0 && u < a) r = 1 - a / 2 - u * u / (2 * a);
  if (b > 0 && u > 1 - b) {
    const double w = 1 - u;
    r = b / 2 + w * w / (2 * b);
  }
  const double low = b / 2;
  const double high = 1 - a / 2;
  r = high > low ? (r - low) / (high - low) : 0.5;
  const double wave = 0.5 + 0.5 * std::cos(std::numbers::pi * u);
  const double s = std::clamp(p.squash, 0.0, 1.0);
  return r * (1 - s) + wave * s;
}

}  // namespace

double starRadiusAt(const StarParams& p, double angle) {
  const double n = std::max(2.0, p.points);
  const double turn = 2 * std::numbers::pi;
  double t = std::fmod(angle / turn - p.rotation, 1.0);
  if (t < 0) t += 1;
  const double whole = std::floor(n);
  const double fraction = n - whole;
  // Position in periods; the periods are 1/n of a turn, the last one is the partial rest.
  const double x = t * n;
  double phase;
  double height = 1;
  if (x < whole) {
    phase = x - std::floor(x);
  } else {
    phase = fraction > 0 ? (x - whole) / fraction : 0;
    height = fraction;
  }
  const double u = phase <= 0.5 ? phase * 2 : (1 - phase) * 2;
  const double inner = std::clamp(p.innerRadiusRatio, 0.0, 1.0);
  return inner + (1 - inner) * height * starProfile(p, u);
}

QPainterPath starPath(const QRectF& box, const StarParams& p) {
  QPainterPath path;
  const double radius = std::min(box.width(), box.height()) / 2;
  if (radius <= 0) return path;
  const QPointF centre = box.center();
  const int samples = 720;
  for (int i = 0; i < samples; ++i) {
    const double angle = 2 * std::numbers::pi * i / samples;
    const double r = radius * starRadiusAt(p, angle);
    const QPointF pt(centre.x() + r * std::sin(angle), centre.y() - r * std::cos(angle));
    if (i == 0) path.moveTo(pt);
    else path.lineTo(pt);
  }
  path.closeSubpath();
  return path;
}

StarShape::StarShape(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void StarShape::set(double& field, double value) {
  if (field == value) return;
  field = value;
  emit shapeChanged();
  update();
}

void StarShape::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit shapeChanged();
  update();
}

void StarShape::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(color_);
  painter->drawPath(starPath(QRectF(0, 0, width(), height()), params_));
  ++paintCount_;
  emit painted();
}

}  // namespace zup::display

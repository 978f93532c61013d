/*
 * Turns pointer positions into hue, saturation and value, and paints the wheel they are picked on.
 * A press is taken relative to the centre, sorted into a region, and sets the drag flag that later
 * moves follow until the release. The ring is painted from the same geometry function that the hit
 * test uses, so the two agree, while the square and the thumbs get their measures through setters.
 */
#include "client/widgets/input/palette.h"

#include <QLinearGradient>
#include <QPainter>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace zup::input {

QPointF hueToVector(QPointF centre, double angleRadians, double radius) {
  return centre + QPointF(std::cos(angleRadians) * radius, std::sin(angleRadians) * radius);
}

double vectorToHue(QPointF v) {
  // Adding 360 before the remainder lifts atan2's -180 to 180 above zero: straight up, (0, -1), is
  // -90 and becomes 270.
  const double h = std::fmod(std::atan2(v.y(), v.x()) * 180 / std::numbers::pi + 360, 360.0);
  return h < 0 ? h + 360 : h;
}

PaletteGeometry paletteGeometry(double w, double h) {
  const double s = std::min(w, h);
  PaletteGeometry g;
  g.trackRadius = s / 2 - 10;
  g.innerRadius = s / 2 - 20;
  // The square's corners lie s / 2 - 28 from the centre. A box of 200 by 300 gives radii 90 and 80
  // and a half side of about 50.9; below 56 the half side is negative and no press hits the
  // square.
  g.halfSide = (s / 2 - 28) / std::numbers::sqrt2;
  return g;
}

PaletteRegion paletteRegionAt(QPointF v, const PaletteGeometry& g) {
  if (std::abs(v.x()) < g.halfSide && std::abs(v.y()) < g.halfSide) return PaletteRegion::shade;
  const double r = std::hypot(v.x(), v.y());
  if (r >= g.innerRadius && r <= g.innerRadius + 20) return PaletteRegion::track;
  return PaletteRegion::none;
}

double paletteSaturationAt(QPointF v, double halfSide) {
  if (halfSide <= 0) return 0;
  return std::clamp(v.x() * 0.5 / halfSide + 0.5, 0.0, 1.0);
}

double paletteValueAt(QPointF v, double halfSide) {
  if (halfSide <= 0) return 0;
  // The top edge, y = -halfSide, gives 1 and the bottom edge 0.
  return std::clamp(0.5 - v.y() * 0.5 / halfSide, 0.0, 1.0);
}

void PaletteControl::setHue(qreal v) {
  if (v == hue_) return;
  hue_ = v;
  emit changed();
}

void PaletteControl::setSaturation(qreal v) {
  if (v == saturation_) return;
  saturation_ = v;
  emit changed();
}

void PaletteControl::setValue(qreal v) {
  if (v == value_) return;
  value_ = v;
  emit changed();
}

void PaletteControl::setBoxWidth(qreal w) {
  if (w == w_) return;
  w_ = w;
  emit geometryChanged();
}

void PaletteControl::setBoxHeight(qreal h) {
  if (h == h_) return;
  h_ = h;
  emit geometryChanged();
}

void PaletteControl::load(const QColor& c) {
  float h = 0, s = 0, v = 0;
  c.toHsv().getHsvF(&h, &s, &v);
  // An achromatic colour has no hue (-1): it starts at 0.
  hue_ = h < 0 ? 0 : h * 360;
  saturation_ = s;
  value_ = v;
  // One signal after all three are set, so no listener sees a half-loaded colour.
  emit changed();
}

bool PaletteControl::press(qreal x, qreal y) {
  const QPointF v = fromCentre(x, y);
  const PaletteGeometry g = geometry();
  const PaletteRegion region = paletteRegionAt(v, g);
  // Both flags are set afresh, so a press in the gap also ends an earlier drag.
  shade_ = region == PaletteRegion::shade;
  track_ = region == PaletteRegion::track;
  if (shade_) {
    saturation_ = paletteSaturationAt(v, g.halfSide);
    value_ = paletteValueAt(v, g.halfSide);
  } else if (track_) {
    hue_ = vectorToHue(v);
  }
  emit changed();
  return shade_ || track_;
}

// Past the square's edge the values stay pinned, and on the ring only the angle counts, not the
// distance.
bool PaletteControl::move(qreal x, qreal y) {
  const QPointF v = fromCentre(x, y);
  const PaletteGeometry g = geometry();
  // A drag stays with the part it started on, wherever the pointer goes.
  if (shade_) {
    track_ = false;
    saturation_ = paletteSaturationAt(v, g.halfSide);
    value_ = paletteValueAt(v, g.halfSide);
  } else if (track_) {
    shade_ = false;
    hue_ = vectorToHue(v);
  } else {
    return false;
  }
  emit changed();
  return true;
}

void PaletteControl::release() {
  if (!shade_ && !track_) return;
  shade_ = track_ = false;
  emit changed();
}

QColor PaletteControl::colorWithAlpha(qreal alpha) const {
  return QColor::fromHsvF(float(std::fmod(hue_, 360.0) / 360.0), float(saturation_), float(value_), float(alpha));
}

void PaletteTrack::paint(QPainter* painter) {
  const QSize size(int(std::ceil(width())), int(std::ceil(height())));
  if (size.isEmpty()) return;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // Compared in device pixels, so a new size or a new pixel ratio rebuilds the ring; other paints
  // reuse the image.
  if (ring_.size() != size * dpr) {
    ring_ = QImage(size * dpr, QImage::Format_ARGB32_Premultiplied);
    ring_.setDevicePixelRatio(dpr);
    ring_.fill(Qt::transparent);
    QPainter p(&ring_);
    p.setRenderHint(QPainter::Antialiasing);
    const PaletteGeometry g = paletteGeometry(width(), height());
    const QPointF c(width() / 2, height() / 2);
    const QRectF box(c.x() - g.trackRadius, c.y() - g.trackRadius, 2 * g.trackRadius, 2 * g.trackRadius);
    // Each degree's arc covers (i - 2) to (i - 0.5) degrees clockwise; later ones overdraw.
    for (int i = 0; i < 360; ++i) {
      QPen pen(QColor::fromHsvF(float(i) / 360.0f, 1, 1), 20, Qt::SolidLine, Qt::FlatCap);
      p.setPen(pen);
      // Qt counts sixteenths of a degree, counter-clockwise when positive. For i = 90 the arc
      // starts at -1432, 89.5 degrees clockwise, and runs 24 / 16 = 1.5 degrees back to 88, so
      // neighbours overlap by half a degree and leave no seams.
      p.drawArc(box, int(std::lround(-(i - 0.5) * 16)), 24);
    }
    ++ringBuilds_;
  }
  painter->drawImage(QPointF(0, 0), ring_);
  emit painted();
}

void PaletteShade::setHue(qreal h) {
  if (h == hue_) return;
  hue_ = h;
  emit hueChanged();
  update();
}

void PaletteShade::setHalfSide(qreal a) {
  if (a == halfSide_) return;
  halfSide_ = a;
  emit hueChanged();
  update();
}

void PaletteShade::paint(QPainter* painter) {
  if (halfSide_ <= 0) return;
  const QPointF c(width() / 2, height() / 2);
  const QRectF square(c.x() - halfSide_, c.y() - halfSide_, 2 * halfSide_, 2 * halfSide_);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  QLinearGradient across(square.topLeft(), square.topRight());
  across.setColorAt(0, Qt::white);
  across.setColorAt(1, QColor::fromHsvF(float(std::fmod(hue_, 360.0) / 360.0), 1, 1));
  painter->setBrush(across);
  painter->drawRoundedRect(square, 4, 4);
  // Black laid over the hue gradient darkens it in step with the value: half-way down it is half
  // opaque, which matches a value of 0.5.
  QLinearGradient down(square.topLeft(), square.bottomLeft());
  down.setColorAt(0, Qt::transparent);
  down.setColorAt(1, Qt::black);
  painter->setBrush(down);
  painter->drawRoundedRect(square, 4, 4);
}

void PaletteThumb::setRadius(qreal r) {
  if (r == radius_) return;
  radius_ = r;
  emit radiusChanged();
  update();
}

void PaletteThumb::paint(QPainter* painter) {
  const QPointF c(width() / 2, height() / 2);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(Qt::NoBrush);
  // The narrower white stroke leaves a black rim 1 wide on both sides; the thumb reaches 2.5
  // beyond its radius, so the item needs that room.
  painter->setPen(QPen(Qt::black, 5));
  painter->drawEllipse(c, radius_, radius_);
  painter->setPen(QPen(Qt::white, 3));
  painter->drawEllipse(c, radius_, radius_);
}

}  // namespace zup::input

// The colour wheel: a ring of hues around a square of saturation (rightwards) and value
// (upwards). The geometry and the press rules are plain functions; `PaletteControl` keeps
// hue, saturation, value and the two drag flags, and the layers are painted items of
// their own: the ring once into a cached image, the square when the hue changes, and the
// thumbs, which only move.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace zup::input {

// centre + (cos a, sin a) x radius; screen y grows down, so angles run clockwise.
QPointF hueToVector(QPointF centre, double angleRadians, double radius);
// The hue in degrees, 0 <= h < 360, of a vector from the centre.
double vectorToHue(QPointF v);

struct PaletteGeometry {
  double trackRadius = 0;  // the ring's centre line, S / 2 - 10
  double innerRadius = 0;  // the ring's inner edge, S / 2 - 20
  double halfSide = 0;     // the square's half side, inscribed 8 inside the ring
};
// For a box of width w and height h (S the smaller).
PaletteGeometry paletteGeometry(double w, double h);

enum class PaletteRegion { none, shade, track };
// The square wins over the ring; the gap and the outside are neither.
PaletteRegion paletteRegionAt(QPointF v, const PaletteGeometry& g);
// Saturation and value of a vector from the centre, pinned to 0..1.
double paletteSaturationAt(QPointF v, double halfSide);
double paletteValueAt(QPointF v, double halfSide);

class PaletteControl : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal hue READ hue WRITE setHue NOTIFY changed)
  Q_PROPERTY(qreal saturation READ saturation WRITE setSaturation NOTIFY changed)
  Q_PROPERTY(qreal value READ value WRITE setValue NOTIFY changed)
  Q_PROPERTY(bool shadeActive READ shadeActive NOTIFY changed)
  Q_PROPERTY(bool trackActive READ trackActive NOTIFY changed)
  Q_PROPERTY(qreal boxWidth READ boxWidth WRITE setBoxWidth NOTIFY geometryChanged)
  Q_PROPERTY(qreal boxHeight READ boxHeight WRITE setBoxHeight NOTIFY geometryChanged)
  Q_PROPERTY(qreal trackRadius READ trackRadius NOTIFY geometryChanged)
  Q_PROPERTY(qreal innerRadius READ innerRadius NOTIFY geometryChanged)
  Q_PROPERTY(qreal halfSide READ halfSide NOTIFY geometryChanged)

 public:
  using QObject::QObject;
  qreal hue() const { return hue_; }
  void setHue(qreal v);
  qreal saturation() const { return saturation_; }
  void setSaturation(qreal v);
  qreal value() const { return value_; }
  void setValue(qreal v);
  bool shadeActive() const { return shade_; }
  bool trackActive() const { return track_; }
  qreal boxWidth() const { return w_; }
  void setBoxWidth(qreal w);
  qreal boxHeight() const { return h_; }
  void setBoxHeight(qreal h);
  qreal trackRadius() const { return geometry().trackRadius; }
  qreal innerRadius() const { return geometry().innerRadius; }
  qreal halfSide() const { return geometry().halfSide; }
  PaletteGeometry geometry() const { return paletteGeometry(w_, h_); }

  // Takes hue, saturation and value of a colour (the picker's start).
  Q_INVOKABLE void load(const QColor& c);
  // Pointer input in box coordinates; true when the colour changed and is to be written.
  Q_INVOKABLE bool press(qreal x, qreal y);
  Q_INVOKABLE bool move(qreal x, qreal y);
  Q_INVOKABLE void release();
  // The colour of the components with the given alpha (0..1), the one the notifier holds.
  Q_INVOKABLE QColor colorWithAlpha(qreal alpha) const;

 signals:
  void changed();
  void geometryChanged();

 private:
  QPointF fromCentre(qreal x, qreal y) const { return QPointF(x - w_ / 2, y - h_ / 2); }
  qreal hue_ = 0, saturation_ = 0, value_ = 0;
  bool shade_ = false, track_ = false;
  qreal w_ = 0, h_ = 0;
};

// The ring of 360 hues, drawn once per size into an image.
class PaletteTrack : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int ringBuilds READ ringBuilds NOTIFY painted)

 public:
  explicit PaletteTrack(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) { setAntialiasing(true); }
  void paint(QPainter* painter) override;
  int ringBuilds() const { return ringBuilds_; }

 signals:
  void painted();

 private:
  QImage ring_;
  int ringBuilds_ = 0;
};

// The square: white to the hue's pure colour left to right, transparent to black down.
class PaletteShade : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal hue READ hue WRITE setHue NOTIFY hueChanged)
  Q_PROPERTY(qreal halfSide READ halfSide WRITE setHalfSide NOTIFY hueChanged)

 public:
  explicit PaletteShade(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) { setAntialiasing(true); }
  qreal hue() const { return hue_; }
  void setHue(qreal h);
  qreal halfSide() const { return halfSide_; }
  void setHalfSide(qreal a);
  void paint(QPainter* painter) override;

 signals:
  void hueChanged();

 private:
  qreal hue_ = 0;
  qreal halfSide_ = 0;
};

// A thumb: a circle stroked black at 5, then white at 3, centred in the item.
class PaletteThumb : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)

 public:
  explicit PaletteThumb(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) { setAntialiasing(true); }
  qreal radius() const { return radius_; }
  void setRadius(qreal r);
  void paint(QPainter* painter) override;

 signals:
  void radiusChanged();

 private:
  qreal radius_ = 12;
};

}  // namespace zup::input

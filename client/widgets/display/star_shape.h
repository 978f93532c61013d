// The star of the loading spinner and of the empty-state illustrations: a closed outline
// around the centre of a box whose radius rises to a point `points` times per turn. The
// count may be fractional: the last, partial period then holds a narrower point whose
// height grows with the fraction, so the shape changes smoothly between whole counts.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

namespace zup::display {

struct StarParams {
  double points = 5;           // at least 2
  double pointRounding = 0;    // 0 sharp .. 1 round tips
  double valleyRounding = 0;   // 0 sharp .. 1 round valleys
  double squash = 0;           // 0 .. 1: how far the flanks bulge towards a wave
  double innerRadiusRatio = 0.5;  // valley radius over the tip radius; 1 is a circle
  double rotation = 0;         // turns, clockwise
};

// The relative radius (innerRadiusRatio .. 1) at the angle (radians, clockwise from 12
// o'clock).
double starRadiusAt(const StarParams& p, double angle);
// The outline inscribed in the box: sampled finely enough that curves look smooth.
QPainterPath starPath(const QRectF& box, const StarParams& p);

class StarShape : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal points READ points WRITE setPoints NOTIFY shapeChanged)
  Q_PROPERTY(qreal pointRounding READ pointRounding WRITE setPointRounding NOTIFY shapeChanged)
  Q_PROPERTY(qreal valleyRounding READ valleyRounding WRITE setValleyRounding NOTIFY shapeChanged)
  Q_PROPERTY(qreal squash READ squash WRITE setSquash NOTIFY shapeChanged)
  Q_PROPERTY(qreal innerRadiusRatio READ innerRadiusRatio WRITE setInnerRadiusRatio NOTIFY shapeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)
  // How often the star was drawn (the repaint rule is tested by it).
  Q_PROPERTY(int paintCount READ paintCount NOTIFY painted)

 public:
  explicit StarShape(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  qreal points() const { return params_.points; }
  void setPoints(qreal v) { set(params_.points, v); }
  qreal pointRounding() const { return params_.pointRounding; }
  void setPointRounding(qreal v) { set(params_.pointRounding, v); }
  qreal valleyRounding() const { return params_.valleyRounding; }
  void setValleyRounding(qreal v) { set(params_.valleyRounding, v); }
  qreal squash() const { return params_.squash; }
  void setSquash(qreal v) { set(params_.squash, v); }
  qreal innerRadiusRatio() const { return params_.innerRadiusRatio; }
  void setInnerRadiusRatio(qreal v) { set(params_.innerRadiusRatio, v); }
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  int paintCount() const { return paintCount_; }

 signals:
  void shapeChanged();
  void painted();

 private:
  void set(double& field, double value);
  StarParams params_;
  QColor color_{Qt::black};
  int paintCount_ = 0;
};

}  // namespace zup::display

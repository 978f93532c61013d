// A country flag of the application's resources, drawn at the item's size inside corners
// curved by 4 px (the picture clipped to them).
#pragma once

#include <memory>

#include <QQuickPaintedItem>
#include <QString>

class QSvgRenderer;

namespace zup::dedicatedpages {

class DedicatedFlagPicture : public QQuickPaintedItem {
  Q_OBJECT
  // A resource path (":/assets/flags/jp.svg"); empty draws nothing.
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
  // "none", "ready" or "error".
  Q_PROPERTY(QString status READ status NOTIFY sourceChanged)

 public:
  explicit DedicatedFlagPicture(QQuickItem* parent = nullptr);
  ~DedicatedFlagPicture() override;
  void paint(QPainter* painter) override;

  QString source() const { return source_; }
  void setSource(const QString& source);
  QString status() const;

 signals:
  void sourceChanged();

 private:
  QString source_;
  std::unique_ptr<QSvgRenderer> renderer_;
};

}  // namespace zup::dedicatedpages

/*
 * Draws one SVG picture scaled to the item's box and clipped to curved corners. Setting the source
 * builds the renderer, status() reads its state from that renderer, and paint() uses it until the
 * source changes.
 */
#include "client/pages/dedicated/dedicated_flag_item.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

namespace zup::dedicatedpages {

DedicatedFlagPicture::DedicatedFlagPicture(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

DedicatedFlagPicture::~DedicatedFlagPicture() = default;

void DedicatedFlagPicture::setSource(const QString& source) {
  if (source == source_) return;
  source_ = source;
  // The old renderer goes first, so an empty source leaves none and status() turns to "none".
  renderer_.reset();
  if (!source_.isEmpty()) renderer_ = std::make_unique<QSvgRenderer>(source_);
  emit sourceChanged();
  update();
}

QString DedicatedFlagPicture::status() const {
  if (!renderer_) return QStringLiteral("none");
  return renderer_->isValid() ? QStringLiteral("ready") : QStringLiteral("error");
}

void DedicatedFlagPicture::paint(QPainter* painter) {
  // A picture that did not load paints nothing; status() says "error" then.
  if (!renderer_ || !renderer_->isValid()) return;
  const QRectF box(0, 0, width(), height());
  QPainterPath shape;
  shape.addRoundedRect(box, 4, 4);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setClipPath(shape);
  // The 4:3 pictures fill the 4:3 box; another ratio is stretched to it like the assets' own.
  renderer_->setAspectRatioMode(Qt::IgnoreAspectRatio);
  renderer_->render(painter, box);
}

}  // namespace zup::dedicatedpages

/*
 * Keeps a text and its encoded symbol together and repaints when the text or margin changes.
 */
#include "client/pages/account/qr_code_item.h"

#include <QPainter>

namespace zup::accountpages {

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setOpaquePainting(true);
  setAntialiasing(false);
}

void QrCodeItem::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // Replaced before textChanged is emitted, because modules is read again on that signal and must
  // match the new text.
  matrix_ = encodeQr(text.toStdString());
  emit textChanged();
  update();
}

void QrCodeItem::setMargin(qreal margin) {
  if (margin == margin_) return;
  margin_ = margin;
  emit marginChanged();
  update();
}

void QrCodeItem::paint(QPainter* painter) {
  const QRectF area(0, 0, width(), height());
  if (!matrix_) {
    painter->fillRect(area, Qt::white);
    return;
  }
  paintQr(*painter, *matrix_, area, margin_);
}

}  // namespace zup::accountpages

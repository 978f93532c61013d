// The QR code of a text drawn as a Qt Quick item: black modules without gaps on a white
// box the size of the item, with `margin` of white around the symbol.
#pragma once

#include <optional>

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "client/pages/account/qr_code.h"

namespace zup::accountpages {

class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QrCode)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(qreal margin READ margin WRITE setMargin NOTIFY marginChanged)
  // Modules per side, 0 when the text gives no symbol.
  Q_PROPERTY(int modules READ modules NOTIFY textChanged)

 public:
  explicit QrCodeItem(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  qreal margin() const { return margin_; }
  void setMargin(qreal margin);
  int modules() const { return matrix_ ? matrix_->size : 0; }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();
  void marginChanged();

 private:
  QString text_;
  qreal margin_ = 10;
  std::optional<QrMatrix> matrix_;
};

}  // namespace zup::accountpages

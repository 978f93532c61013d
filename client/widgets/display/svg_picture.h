// Pictures of the application that follow the theme: the text of an SVG asset has its
// four placeholder colours replaced by the theme's before it is drawn.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>

class QSvgRenderer;

namespace zup::display {

// The colour as six lower-case hexadecimal digits of red, green and blue.
QString colorToHex(const QColor& c);

struct PictureColors {
  QColor secondaryContainer, primary, surface, outlineVariant;
};
// Replaces "#E8DEF8", "#6750A4", "#FDF7FF" and "#C4C7C5" (exact, case-sensitive) with the
// four colours.
QByteArray recolorSvg(QByteArray text, const PictureColors& colors);

class ThemeAwareSvg : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // A path of the application's resources (":/..." or "qrc:/...") or a file.
  Q_PROPERTY(QString assetName READ assetName WRITE setAssetName NOTIFY assetNameChanged)
  Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer_ WRITE setSecondaryContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor primary MEMBER primary_ WRITE setPrimary NOTIFY colorsChanged)
  Q_PROPERTY(QColor surface MEMBER surface_ WRITE setSurface NOTIFY colorsChanged)
  Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant_ WRITE setOutlineVariant NOTIFY colorsChanged)
  // "loading", "ready" or "error" (missing asset or a text that is no SVG).
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)

 public:
  explicit ThemeAwareSvg(QQuickItem* parent = nullptr);
  ~ThemeAwareSvg() override;
  void paint(QPainter* painter) override;

  QString assetName() const { return assetName_; }
  void setAssetName(const QString& name);
  void setSecondaryContainer(const QColor& c) { setColor(secondaryContainer_, c); }
  void setPrimary(const QColor& c) { setColor(primary_, c); }
  void setSurface(const QColor& c) { setColor(surface_, c); }
  void setOutlineVariant(const QColor& c) { setColor(outlineVariant_, c); }
  QString status() const { return status_; }

 signals:
  void assetNameChanged();
  void colorsChanged();
  void statusChanged();

 protected:
  void componentComplete() override;

 private:
  void setColor(QColor& field, const QColor& c);
  void reload();
  void setStatus(const QString& s);

  QString assetName_;
  QColor secondaryContainer_, primary_, surface_, outlineVariant_;
  QByteArray text_;  // the asset as read, kept so a theme change only recolours
  bool read_ = false;
  std::unique_ptr<QSvgRenderer> renderer_;
  QString status_{QStringLiteral("loading")};
};

}  // namespace zup::display

/*
 * Draws an SVG asset in the theme's colours. Setting the asset name or a colour leads to reload(),
 * which reads the file if the name has changed, recolours the kept text and builds a new renderer
 * for paint(). Until the component is complete the setters just store their values, so creation
 * loads once, with all initial properties in place.
 */
#include "client/widgets/display/svg_picture.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace zup::display {

// The mask drops the alpha byte: (0, 10, 255) gives "000aff" at any opacity.
QString colorToHex(const QColor& c) {
  // Always six digits, so a dark channel keeps its leading zero.
  return QStringLiteral("%1").arg(c.rgba() & 0xFFFFFFu, 6, 16, QLatin1Char('0'));
}

QByteArray recolorSvg(QByteArray text, const PictureColors& colors) {
  const auto hex = [](const QColor& c) { return QByteArray("#") + colorToHex(c).toLatin1(); };
  // The replacements run one after another, but cannot feed each other: the inserted digits are
  // lower-case, while each placeholder has an upper-case letter.
  text.replace("#E8DEF8", hex(colors.secondaryContainer));
  text.replace("#6750A4", hex(colors.primary));
  text.replace("#FDF7FF", hex(colors.surface));
  text.replace("#C4C7C5", hex(colors.outlineVariant));
  return text;
}

ThemeAwareSvg::ThemeAwareSvg(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(200, 200);
  setAntialiasing(true);
}

ThemeAwareSvg::~ThemeAwareSvg() = default;

void ThemeAwareSvg::setAssetName(const QString& name) {
  if (name == assetName_) return;
  assetName_ = name;
  // Makes reload() read the file again; a colour change leaves the flag set and reuses text_.
  read_ = false;
  emit assetNameChanged();
  if (isComponentComplete()) reload();
}

void ThemeAwareSvg::setColor(QColor& field, const QColor& c) {
  if (field == c) return;
  field = c;
  emit colorsChanged();
  if (isComponentComplete()) reload();
}

void ThemeAwareSvg::componentComplete() {
  QQuickPaintedItem::componentComplete();
  reload();
}

void ThemeAwareSvg::setStatus(const QString& s) {
  if (s == status_) return;
  status_ = s;
  emit statusChanged();
}

void ThemeAwareSvg::reload() {
  if (!read_) {
    QString path = assetName_;
    // Cuts "qrc" and keeps the colon, since QFile knows resources as ":/...".
    if (path.startsWith(QLatin1String("qrc:"))) path = path.mid(3);
    QFile file(path);
    text_ = file.open(QIODevice::ReadOnly) ? file.read(4 << 20) : QByteArray();
    read_ = true;
  }
  renderer_.reset();
  if (!text_.isEmpty()) {
    auto renderer = std::make_unique<QSvgRenderer>(
        recolorSvg(text_, {secondaryContainer_, primary_, surface_, outlineVariant_}));
    // A text that does not parse leaves renderer_ empty, which gives the status "error" and makes
    // paint() draw nothing.
    if (renderer->isValid()) renderer_ = std::move(renderer);
  }
  setStatus(renderer_ ? QStringLiteral("ready") : QStringLiteral("error"));
  update();
}

void ThemeAwareSvg::paint(QPainter* painter) {
  if (!renderer_) return;
  renderer_->render(painter, QRectF(0, 0, width(), height()));
}

}  // namespace zup::display

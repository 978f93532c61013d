// The dedicated terms (the panel's Markdown) drawn as a document that knows no HTML and
// loads nothing: raw HTML in the text stays text, every image or other resource the text
// names is refused, and links are coloured but inert. The item is as high as the document
// at its width.
#pragma once

#include <memory>

#include <QColor>
#include <QFont>
#include <QQuickPaintedItem>
#include <QString>

class QTextDocument;

namespace zup::dedicatedpages {

class DedicatedMarkdownView : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY layoutChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY layoutChanged)
  Q_PROPERTY(QColor linkColor READ linkColor WRITE setLinkColor NOTIFY layoutChanged)
  Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY layoutChanged)
  // The plain text as laid out, and the resources the text asked for and did not get.
  Q_PROPERTY(QString plainText READ plainText NOTIFY layoutChanged)
  Q_PROPERTY(int refusedResources READ refusedResources NOTIFY layoutChanged)
  Q_PROPERTY(int linkCount READ linkCount NOTIFY layoutChanged)

 public:
  explicit DedicatedMarkdownView(QQuickItem* parent = nullptr);
  ~DedicatedMarkdownView() override;
  void paint(QPainter* painter) override;

  QString markdown() const { return markdown_; }
  void setMarkdown(const QString& text);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  QColor linkColor() const { return linkColor_; }
  void setLinkColor(const QColor& c);
  QFont font() const { return font_; }
  void setFont(const QFont& f);
  QString plainText() const;
  int refusedResources() const;
  int linkCount() const { return links_; }

 signals:
  void layoutChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void relayout();

  QString markdown_;
  QColor color_ = Qt::black;
  QColor linkColor_ = Qt::blue;
  QFont font_;
  int links_ = 0;
  std::unique_ptr<QTextDocument> document_;
};

}  // namespace zup::dedicatedpages

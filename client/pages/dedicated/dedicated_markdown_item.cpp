/*
 * Draws Markdown as a Quick item from a text document that refuses to load resources. A setter
 * given a new value, or a change of width, runs one shared relayout, which parses the text afresh,
 * styles it, counts the links and publishes the resulting height. Painting then draws that
 * prepared document without parsing again.
 */
#include "client/pages/dedicated/dedicated_markdown_item.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <utility>
#include <vector>

namespace zup::dedicatedpages {
namespace {

// A document whose every resource request is refused and counted.
class InertDocument : public QTextDocument {
 public:
  int refused = 0;

 protected:
  QVariant loadResource(int, const QUrl&) override {
    // Images named in the Markdown end here; the base class could read them from local files.
    ++refused;
    return {};
  }
};

}  // namespace

DedicatedMarkdownView::DedicatedMarkdownView(QQuickItem* parent)
    : QQuickPaintedItem(parent), document_(std::make_unique<InertDocument>()) {
  document_->setDocumentMargin(0);
}

DedicatedMarkdownView::~DedicatedMarkdownView() = default;

void DedicatedMarkdownView::setMarkdown(const QString& text) {
  if (text == markdown_) return;
  markdown_ = text;
  relayout();
}

void DedicatedMarkdownView::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  relayout();
}

void DedicatedMarkdownView::setLinkColor(const QColor& c) {
  if (c == linkColor_) return;
  linkColor_ = c;
  relayout();
}

void DedicatedMarkdownView::setFont(const QFont& f) {
  if (f == font_) return;
  font_ = f;
  relayout();
}

QString DedicatedMarkdownView::plainText() const { return document_->toPlainText(); }

// The cast holds because the constructor creates an InertDocument. Relayouts never reset the
// count, so it adds up over repeated parses.
int DedicatedMarkdownView::refusedResources() const { return static_cast<InertDocument*>(document_.get())->refused; }

void DedicatedMarkdownView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // Relayout sets the implicit height, which can resize the item and lead back here; reacting to
  // width alone stops that loop.
  if (newGeometry.width() != oldGeometry.width()) relayout();
}

void DedicatedMarkdownView::relayout() {
  document_->setDefaultFont(font_);
  QTextDocument::MarkdownFeatures features = QTextDocument::MarkdownDialectGitHub;
  features |= QTextDocument::MarkdownNoHTML;
  document_->setMarkdown(markdown_, features);
  // Body text at a line height of 1.6 with 12 px between blocks; links in their colour.
  QTextCursor all(document_.get());
  all.select(QTextCursor::Document);
  QTextBlockFormat block;
  block.setLineHeight(160, QTextBlockFormat::ProportionalHeight);
  block.setTopMargin(0);
  block.setBottomMargin(12);
  all.mergeBlockFormat(block);
  QTextCharFormat plain;
  plain.setForeground(color_);
  // This recolours link text too, so the link colour has to be merged afterwards.
  all.mergeCharFormat(plain);
  // The links' ranges first: colouring them splits the fragments being walked.
  std::vector<std::pair<int, int>> anchors;
  for (QTextBlock b = document_->begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (f.isValid() && f.charFormat().isAnchor()) anchors.emplace_back(f.position(), f.length());
    }
  }
  // Counts fragments, not targets: a link whose text is partly bold splits into two and adds 2.
  links_ = static_cast<int>(anchors.size());
  for (const auto& [position, length] : anchors) {
    QTextCursor c(document_.get());
    c.setPosition(position);
    c.setPosition(position + length, QTextCursor::KeepAnchor);
    QTextCharFormat link;
    link.setForeground(linkColor_);
    c.mergeCharFormat(link);
  }
  // Without a width yet, -1 turns wrapping off. The height is read after this because wrapping
  // decides it.
  document_->setTextWidth(width() > 0 ? width() : -1);
  setImplicitHeight(document_->size().height());
  emit layoutChanged();
  update();
}

void DedicatedMarkdownView::paint(QPainter* painter) {
  QAbstractTextDocumentLayout::PaintContext context;
  // Text that carries no foreground of its own takes this palette colour.
  context.palette.setColor(QPalette::Text, color_);
  document_->documentLayout()->draw(painter, context);
}

}  // namespace zup::dedicatedpages

// The code area's controller for the editor page (`CodeEditorController` of Zup.Editor):
// it sits on the Quick text item's document and gives it the highlighter, whole-text
// replacement as one undo step, undo state, search, folding by indentation (hidden
// blocks), the gutter's line positions and the imports from a file or a URL.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QSyntaxHighlighter>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "client/pages/editor/code_text.h"
#include "client/profile/profile_files.h"

class QTextDocument;

namespace zup::editor {

class CodeHighlighter : public QSyntaxHighlighter {
  Q_OBJECT

 public:
  explicit CodeHighlighter(QTextDocument* document);
  void setLanguage(std::optional<CodeLanguage> language);

 protected:
  void highlightBlock(const QString& text) override;

 private:
  std::optional<CodeLanguage> language_;
};

// Fetches a URL as text for the import; raises with a readable message on failure. The
// program's fetch goes through the HTTP overrides' request (http and https only, its
// stall time-out and body cap); tests install their own.
using UrlFetcher = std::function<QCoro::Task<profile::FileResponse>(std::string url)>;
void setUrlFetcher(UrlFetcher fetcher);
UrlFetcher urlFetcher();

class CodeEditorController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickTextDocument* textDocument READ textDocument WRITE setTextDocument NOTIFY textDocumentChanged)
  Q_PROPERTY(QStringList languages READ languages WRITE setLanguages NOTIFY languagesChanged)
  Q_PROPERTY(bool canUndo READ canUndo NOTIFY undoStateChanged)
  Q_PROPERTY(bool canRedo READ canRedo NOTIFY undoStateChanged)
  Q_PROPERTY(int lineCount READ lineCount NOTIFY layoutChanged)
  // Search.
  Q_PROPERTY(bool searching READ searching NOTIFY searchChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY searchChanged)
  Q_PROPERTY(bool caseSensitive READ caseSensitive WRITE setCaseSensitive NOTIFY searchChanged)
  Q_PROPERTY(bool regex READ regex WRITE setRegex NOTIFY searchChanged)
  Q_PROPERTY(bool hasResult READ hasResult NOTIFY searchChanged)
  Q_PROPERTY(int matchCount READ matchCount NOTIFY searchChanged)
  Q_PROPERTY(int currentMatch READ currentMatch NOTIFY searchChanged)
  Q_PROPERTY(int currentStart READ currentStart NOTIFY searchChanged)
  Q_PROPERTY(int currentLength READ currentLength NOTIFY searchChanged)
  // Folding: [{line, last, folded}] of the foldable lines.
  Q_PROPERTY(QVariantList foldMarks READ foldMarks NOTIFY layoutChanged)

 public:
  explicit CodeEditorController(QObject* parent = nullptr);
  ~CodeEditorController() override;

  QQuickTextDocument* textDocument() const { return quickDocument_; }
  void setTextDocument(QQuickTextDocument* document);
  // The plain document without a Quick item (tests, tools).
  void setDocument(QTextDocument* document);
  QStringList languages() const { return languages_; }
  void setLanguages(const QStringList& languages);

  bool canUndo() const;
  bool canRedo() const;
  int lineCount() const;

  bool searching() const { return searching_; }
  QString query() const { return query_; }
  void setQuery(const QString& query);
  bool caseSensitive() const { return caseSensitive_; }
  void setCaseSensitive(bool on);
  bool regex() const { return regex_; }
  void setRegex(bool on);
  bool hasResult() const { return matches_ && !matches_->empty(); }
  int matchCount() const { return matches_ ? static_cast<int>(matches_->size()) : 0; }
  int currentMatch() const { return current_; }
  int currentStart() const;
  int currentLength() const;
  QVariantList foldMarks() const;

  // The whole text replaced as one undoable step.
  Q_INVOKABLE void replaceAll(const QString& text);
  Q_INVOKABLE void undo();
  Q_INVOKABLE void redo();
  Q_INVOKABLE QString text() const;

  Q_INVOKABLE void openSearch();
  Q_INVOKABLE void closeSearch();
  Q_INVOKABLE void nextMatch();
  Q_INVOKABLE void previousMatch();
  // "3/7", or the given none text.
  Q_INVOKABLE QString counterText(const QString& noneText) const;

  Q_INVOKABLE void toggleFold(int line);
  Q_INVOKABLE bool isLineVisible(int line) const;
  // The character position where a line starts (the gutter asks the text item for its y).
  Q_INVOKABLE int lineStart(int line) const;

  Q_INVOKABLE QStringList menuEntries(int selectionStart, int selectionEnd) const;
  // The import dialog's check: http, https or ftp followed by "://", letter case kept.
  Q_INVOKABLE bool isImportUrl(const QString& text) const;

  // Imports: the picked file or the URL's body replaces the text as one undo step. A file
  // that is not UTF-8 is refused; every failure and a plain-http import give `notice`.
  Q_INVOKABLE void importFile(const QUrl& file);
  Q_INVOKABLE void importUrl(const QString& url);
  // Whether an import is running (the page keeps its text until it ends).
  Q_PROPERTY(bool importing READ importing NOTIFY importingChanged)
  bool importing() const { return importing_; }

 signals:
  void textDocumentChanged();
  void languagesChanged();
  void undoStateChanged();
  void layoutChanged();
  void searchChanged();
  void importingChanged();
  void notice(const QString& text);
  // An import ended: true when the text was replaced.
  void imported(bool replaced);

 private:
  QTextDocument* document() const;
  void attach();
  void detach();
  void refreshSearch();
  void refreshFolds();
  void applyFolding();
  QCoro::Task<void> fetchInto(std::string url);

  QPointer<QQuickTextDocument> quickDocument_;
  QPointer<QTextDocument> document_;
  // A child of the document, which may go first.
  QPointer<CodeHighlighter> highlighter_;
  QStringList languages_;
  bool searching_ = false;
  QString query_;
  bool caseSensitive_ = false;
  bool regex_ = false;
  std::optional<std::vector<TextMatch>> matches_;
  int current_ = 0;
  std::vector<FoldRange> folds_;
  std::vector<int> folded_;  // first lines of the folded ranges
  bool importing_ = false;
  bool forceSearchSignal_ = false;
  bool inContentsChange_ = false;
  qsizetype lastLineCount_ = -1;
  std::vector<FoldRange> lastFolds_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zup::editor

/*
 * Puts syntax colours, search, folding and imports on a QTextDocument that the controller observes
 * but does not own. Attaching a document creates the highlighter and connects the signals; from
 * then on each contents change recomputes the foldable ranges and, while search is open, the
 * matches. Both refreshes compare new results with the old and signal only on a difference,
 * because highlighting also raises contents changes. File and URL imports end in the same
 * whole-text replacement, so they pass through that refresh too. A URL import suspends, so it
 * checks a shared flag before touching the controller again.
 */
#include "client/pages/editor/code_editor.h"

#include <algorithm>

#include <QFile>
#include <QLoggingCategory>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "client/common/app_path.h"
#include "client/common/detached.h"
#include "client/common/utils.h"
#include "client/http/http_overrides.h"
#include "client/http/request.h"
#include "client/manager/ui_support.h"
#include "client/theme/texts.h"
#include "client/l10n/text_keys.h"

Q_LOGGING_CATEGORY(lcEditorPage, "zup.editor")

namespace zup::editor {

CodeHighlighter::CodeHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}

// An equal language returns early because rehighlight() walks the whole document. Clearing the
// language still needs that walk: highlightBlock() then sets no formats, which removes the old
// colours.
void CodeHighlighter::setLanguage(std::optional<CodeLanguage> language) {
  if (language_ == language) return;
  language_ = language;
  rehighlight();
}

void CodeHighlighter::highlightBlock(const QString& text) {
  if (!language_) return;
  // Qt gives -1 when there is no previous block or it has no stored state, so the first line
  // starts as normal.
  const int previous = previousBlockState();
  const LineState before = previous < 0 ? LineState::normal : static_cast<LineState>(previous);
  const LineTokens tokens = tokenizeLine(*language_, text, before);
  for (const auto& span : tokens.spans) {
    QTextCharFormat format;
    format.setForeground(tokenColor(span.kind));
    if (tokenItalic(span.kind)) format.setFontItalic(true);
    setFormat(span.start, span.length, format);
  }
  // The stored state is the next block's starting point. Qt goes on to the following block when
  // this value changes, so a construct left open on one line recolours the lines below it.
  setCurrentBlockState(static_cast<int>(tokens.after));
}

namespace {

// A function-local static, returned by reference so that the setter and the reader share one
// object.
UrlFetcher& installedFetcher() {
  static UrlFetcher fetcher;
  return fetcher;
}

// The program's fetch: one request object with the shipped roots, made on first use.
QCoro::Task<profile::FileResponse> defaultFetch(std::string url) {
  // The request options keep a raw pointer to the overrides, so these must outlive the request.
  // Both are static, and the overrides are declared first to be destroyed last.
  static std::unique_ptr<http::HttpOverrides> overrides;
  static std::unique_ptr<http::Request> request;
  if (!request) {
    try {
      overrides = std::make_unique<http::HttpOverrides>(
          http::HttpOverrides::create(http::rootAssetPaths(common::AppPath::instance().executableDirPath())));
    } catch (const std::exception& e) {
      // A failure to load the roots is logged and an empty set is used, so the exception does not
      // end the import here.
      qCWarning(lcEditorPage) << "import without trust roots:" << e.what();
      overrides = std::make_unique<http::HttpOverrides>(http::HttpOverrides::create({}));
    }
    http::RequestOptions options;
    options.overrides = overrides.get();
    options.endpoints = {};
    request = std::make_unique<http::Request>(std::move(options));
  }
  co_return co_await request->getTextResponseForUrl(std::move(url));
}

}  // namespace

void setUrlFetcher(UrlFetcher fetcher) { installedFetcher() = std::move(fetcher); }

// Returns a copy, so a fetch under way does not depend on what is installed later. An empty
// function tests false, which means setUrlFetcher({}) brings the default back.
UrlFetcher urlFetcher() {
  if (installedFetcher()) return installedFetcher();
  return [](std::string url) { return defaultFetch(std::move(url)); };
}

CodeEditorController::CodeEditorController(QObject* parent) : QObject(parent) {}

// The flag falls first: a fetchInto() still suspended holds its own reference to it and returns
// without touching members.
CodeEditorController::~CodeEditorController() {
  *alive_ = false;
  detach();
}

// Safe to call with nothing attached. Both pointers are QPointers, so if the document was
// destroyed first they are already null, and deleting a null highlighter does nothing.
void CodeEditorController::detach() {
  if (document_) document_->disconnect(this);
  // Removing the highlighter re-lays out the document, which must not reach this object.
  delete highlighter_.data();
  highlighter_ = nullptr;
}

QTextDocument* CodeEditorController::document() const { return document_.data(); }

// detach() works on the old document_, so it has to run before the pointers change, and attach()
// after.
void CodeEditorController::setTextDocument(QQuickTextDocument* document) {
  if (quickDocument_ == document) return;
  detach();
  quickDocument_ = document;
  document_ = document ? document->textDocument() : nullptr;
  attach();
  emit textDocumentChanged();
}

void CodeEditorController::setDocument(QTextDocument* document) {
  if (document_ == document) return;
  detach();
  quickDocument_ = nullptr;
  document_ = document;
  attach();
}

// The highlighter gets its language before contentsChanged is connected, so that first colouring
// does not run the refresh below. Only the first entry of languages_ decides the colours.
void CodeEditorController::attach() {
  QTextDocument* doc = document();
  if (!doc) return;
  highlighter_ = new CodeHighlighter(doc);
  highlighter_->setLanguage(languages_.isEmpty() ? std::nullopt : languageFromName(languages_.front()));
  connect(doc, &QTextDocument::undoAvailable, this, &CodeEditorController::undoStateChanged);
  connect(doc, &QTextDocument::redoAvailable, this, &CodeEditorController::undoStateChanged);
  // The flag keeps a contents change raised during a refresh, for instance by a receiver of its
  // signals, from starting another refresh inside it.
  connect(doc, &QTextDocument::contentsChanged, this, [this] {
    if (inContentsChange_) return;
    inContentsChange_ = true;
    refreshFolds();
    if (searching_) refreshSearch();
    inContentsChange_ = false;
  });
  refreshFolds();
  emit undoStateChanged();
}

void CodeEditorController::setLanguages(const QStringList& languages) {
  if (languages_ == languages) return;
  languages_ = languages;
  // Without a document there is no highlighter; the list is kept and attach() applies it later.
  if (highlighter_) highlighter_->setLanguage(languages_.isEmpty() ? std::nullopt : languageFromName(languages_.front()));
  emit languagesChanged();
}

bool CodeEditorController::canUndo() const { return document() && document()->isUndoAvailable(); }
bool CodeEditorController::canRedo() const { return document() && document()->isRedoAvailable(); }
int CodeEditorController::lineCount() const { return document() ? document()->blockCount() : 0; }

QString CodeEditorController::text() const { return document() ? document()->toPlainText() : QString(); }

// Inserting over a selection is a removal plus an insertion. The edit block joins them into one
// undo step and holds contentsChanged back until its end, so folds and matches are never computed
// from the emptied text.
void CodeEditorController::replaceAll(const QString& text) {
  QTextDocument* doc = document();
  if (!doc) return;
  QTextCursor cursor(doc);
  cursor.beginEditBlock();
  cursor.select(QTextCursor::Document);
  cursor.insertText(text);
  cursor.endEditBlock();
}

void CodeEditorController::undo() {
  if (document()) document()->undo();
}
void CodeEditorController::redo() {
  if (document()) document()->redo();
}

void CodeEditorController::openSearch() {
  if (searching_) return;
  searching_ = true;
  // With an empty query the result may equal the old one, yet `searching` has changed, so the
  // signal must go out regardless.
  forceSearchSignal_ = true;
  refreshSearch();
}

// Query and options stay, so openSearch() runs the same search again. The position starts over at
// the first match.
void CodeEditorController::closeSearch() {
  if (!searching_) return;
  searching_ = false;
  matches_.reset();
  current_ = 0;
  emit searchChanged();
}

void CodeEditorController::setQuery(const QString& query) {
  if (query_ == query) return;
  query_ = query;
  current_ = 0;
  // Forced also because the query can be set while search is closed: the matches then stay unset,
  // but the property's readers must still hear of the change.
  forceSearchSignal_ = true;
  refreshSearch();
}

void CodeEditorController::setCaseSensitive(bool on) {
  if (caseSensitive_ == on) return;
  caseSensitive_ = on;
  forceSearchSignal_ = true;
  refreshSearch();
}

void CodeEditorController::setRegex(bool on) {
  if (regex_ == on) return;
  regex_ = on;
  forceSearchSignal_ = true;
  refreshSearch();
}

// Keeps the current index across edits where it still fits: at index 5 of 7, an edit leaving 6
// matches keeps 5, while one leaving 2 returns to 0. currentStart() and currentLength() index the
// matches unchecked and rely on this.
void CodeEditorController::refreshSearch() {
  auto next = searching_ ? findMatches(text(), query_, caseSensitive_, regex_) : std::nullopt;
  // Format changes of the highlighter also count as contents changes: report only news.
  const bool same = next == matches_;
  matches_ = std::move(next);
  const int before = current_;
  if (!hasResult() || current_ >= matchCount()) current_ = 0;
  if (same && before == current_ && !forceSearchSignal_) return;
  forceSearchSignal_ = false;
  emit searchChanged();
}

void CodeEditorController::nextMatch() {
  if (!hasResult()) return;
  // Wraps at the end: with 7 matches, index 6 goes to 0.
  current_ = (current_ + 1) % matchCount();
  emit searchChanged();
}

void CodeEditorController::previousMatch() {
  if (!hasResult()) return;
  // Adding the count first keeps the left side from going negative: at index 0 of 7, (0 + 7 - 1) %
  // 7 gives 6.
  current_ = (current_ + matchCount() - 1) % matchCount();
  emit searchChanged();
}

int CodeEditorController::currentStart() const { return hasResult() ? (*matches_)[current_].start : -1; }
int CodeEditorController::currentLength() const { return hasResult() ? (*matches_)[current_].length : 0; }

QString CodeEditorController::counterText(const QString& noneText) const { return matchCounter(matches_, current_, noneText); }

// Recomputes the ranges from the text of every block, hidden ones included, then drops folds that
// no longer exist. Folds are identified by their first line number alone.
void CodeEditorController::refreshFolds() {
  QTextDocument* doc = document();
  if (!doc) return;
  QStringList lines;
  lines.reserve(doc->blockCount());
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) lines.push_back(b.text());
  folds_ = foldRanges(lines);
  // A fold whose opening line no longer opens a range is gone; the others stay folded.
  std::vector<int> still;
  for (int line : folded_) {
    if (std::any_of(folds_.begin(), folds_.end(), [&](const FoldRange& r) { return r.first == line; })) still.push_back(line);
  }
  // Must be compared before the move below. The loop keeps the order of folded_, so a difference
  // means that an entry was dropped.
  const bool changed = still != folded_;
  // The line count is part of the test because lineCount is notified through layoutChanged too: a
  // new line may leave the ranges equal. The initial -1 makes the first refresh signal.
  const bool sameFolds = lines.size() == lastLineCount_ && folds_ == lastFolds_;
  folded_ = std::move(still);
  // applyFolding() reads folded_, so the new list has to be in place first.
  if (changed) applyFolding();
  lastLineCount_ = lines.size();
  lastFolds_ = folds_;
  if (!changed && sameFolds) return;
  emit layoutChanged();
}

// An open fold is found by its first line. Unfolding is tried first; a line that opens no range
// changes nothing and gives no signal.
void CodeEditorController::toggleFold(int line) {
  auto it = std::find(folded_.begin(), folded_.end(), line);
  if (it != folded_.end()) {
    folded_.erase(it);
  } else if (std::any_of(folds_.begin(), folds_.end(), [&](const FoldRange& r) { return r.first == line; })) {
    folded_.push_back(line);
  } else {
    return;
  }
  applyFolding();
  emit layoutChanged();
}

void CodeEditorController::applyFolding() {
  QTextDocument* doc = document();
  if (!doc) return;
  std::vector<bool> hidden(static_cast<std::size_t>(doc->blockCount()), false);
  for (const auto& r : folds_) {
    if (std::find(folded_.begin(), folded_.end(), r.first) == folded_.end()) continue;
    for (int l = r.first + 1; l <= r.last && l < static_cast<int>(hidden.size()); ++l) hidden[static_cast<std::size_t>(l)] = true;
  }
  // Visibility is layout, not content: no undo step.
  int index = 0;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next(), ++index) {
    const bool visible = !hidden[static_cast<std::size_t>(index)];
    if (b.isVisible() != visible) b.setVisible(visible);
  }
  // A change of no characters makes the layout (and the Quick item) measure the blocks again.
  doc->markContentsDirty(0, doc->characterCount());
}

QVariantList CodeEditorController::foldMarks() const {
  QVariantList out;
  for (const auto& r : folds_) {
    const bool folded = std::find(folded_.begin(), folded_.end(), r.first) != folded_.end();
    out.push_back(QVariantMap{{"line", r.first}, {"last", r.last}, {"folded", folded}});
  }
  return out;
}

// No document or a line out of range counts as visible.
bool CodeEditorController::isLineVisible(int line) const {
  QTextDocument* doc = document();
  if (!doc) return true;
  const QTextBlock b = doc->findBlockByNumber(line);
  return !b.isValid() || b.isVisible();
}

int CodeEditorController::lineStart(int line) const {
  QTextDocument* doc = document();
  if (!doc) return 0;
  const QTextBlock b = doc->findBlockByNumber(line);
  return b.isValid() ? b.position() : 0;
}

// characterCount() includes the final block separator, which cannot be selected, so the text
// length is one less: an empty document gives 0.
QStringList CodeEditorController::menuEntries(int selectionStart, int selectionEnd) const {
  return selectionMenuEntries(selectionStart, selectionEnd, document() ? document()->characterCount() - 1 : 0);
}

bool CodeEditorController::isImportUrl(const QString& text) const { return common::isUrl(text.toStdString()); }

// Runs to its end within the call. The bytes are decoded before the text is touched, so a refused
// or unreadable file leaves it as it was, and `notice` comes before `imported`.
void CodeEditorController::importFile(const QUrl& file) {
  if (!file.isValid() || file.isEmpty()) return;
  try {
    const auto picked = manager::readPickedFile(file.toLocalFile().toStdString());
    const auto decoded = decodeUtf8(QByteArray::fromStdString(picked.bytes));
    if (!decoded) {
      emit notice(theme::lookupText(QString::fromLatin1(l10n::key::notUtf8Tip)));
      emit imported(false);
      return;
    }
    replaceAll(*decoded);
    emit imported(true);
  } catch (const std::exception& e) {
    emit notice(theme::lookupText(QString::fromLatin1(l10n::key::importFailedTip), {QString::fromStdString(e.what())}));
    emit imported(false);
  }
}

void CodeEditorController::importUrl(const QString& url) {
  // The task ends by itself; a destroyed controller is noticed through alive_.
  common::runDetached(fetchInto(url.toStdString()), "editor import");
}

QCoro::Task<void> CodeEditorController::fetchInto(std::string url) {
  // A copy in the coroutine's frame, which stays valid when the controller is gone.
  auto alive = alive_;
  importing_ = true;
  emit importingChanged();
  // The outcome is only recorded in the try block. Reporting it emits signals on this object,
  // which has to wait for the check of the flag.
  std::optional<profile::FileResponse> response;
  QString failure;
  try {
    auto fetch = urlFetcher();
    response = co_await fetch(url);
  } catch (const std::exception& e) {
    failure = QString::fromStdString(e.what());
  }
  // The controller may have been destroyed during the fetch; past this point members are used
  // again.
  if (!*alive) co_return;
  // Cleared before the outcome is reported, so receivers of `notice` and `imported` already see
  // the import as ended.
  importing_ = false;
  emit importingChanged();
  if (!response) {
    emit notice(theme::lookupText(QString::fromLatin1(l10n::key::importFailedTip), {failure}));
    emit imported(false);
    co_return;
  }
  // A response without a body is decoded as empty bytes, not reported as a failed fetch.
  const auto decoded = decodeUtf8(QByteArray::fromStdString(response->body.value_or("")));
  if (!decoded) {
    emit notice(theme::lookupText(QString::fromLatin1(l10n::key::notUtf8Tip)));
    emit imported(false);
    co_return;
  }
  replaceAll(*decoded);
  // The script will run over the engine configuration; say when it came unencrypted.
  if (QUrl(QString::fromStdString(url)).scheme() == QLatin1String("http")) {
    emit notice(theme::lookupText(QString::fromLatin1(l10n::key::insecureImportTip)));
  }
  emit imported(true);
}

}  // namespace zup::editor

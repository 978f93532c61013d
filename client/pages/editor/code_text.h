// The editor page's text work without a window: highlighting rules for YAML, JavaScript
// and JSON in the Atom One Light colours, fold ranges by indentation, search by regular
// expression, the UTF-8 reading of imported bytes and the entries of the selection menu.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace zup::editor {

enum class CodeLanguage { yaml, javaScript, json };
// "yaml", "javaScript", "json"; none for another name.
std::optional<CodeLanguage> languageFromName(QStringView name);

enum class TokenKind { comment, keyword, string, number, literal, key, builtIn, punctuation };

struct TokenSpan {
  int start = 0;
  int length = 0;
  TokenKind kind = TokenKind::comment;
  friend bool operator==(const TokenSpan&, const TokenSpan&) = default;
};

// The state a line leaves for the next: inside a block comment or a template string of
// JavaScript, else none.
enum class LineState : int { normal = 0, blockComment = 1, templateString = 2 };

// The spans of one line, left to right, and the state after it.
struct LineTokens {
  std::vector<TokenSpan> spans;
  LineState after = LineState::normal;
};
LineTokens tokenizeLine(CodeLanguage language, QStringView line, LineState before);

// The colour of a kind in Atom One Light (used in light and dark mode alike).
QColor tokenColor(TokenKind kind);
bool tokenItalic(TokenKind kind);
inline constexpr QRgb kEditorBackground = 0xFFFAFAFA;
inline constexpr QRgb kEditorForeground = 0xFF383A42;

// One foldable range: the line that opens it and the last line it hides (0-based).
struct FoldRange {
  int first = 0;
  int last = 0;
  friend bool operator==(const FoldRange&, const FoldRange&) = default;
};
// A line folds the lines after it that are indented deeper than it, up to the last such
// non-blank line (blank lines inside the block go with it). Tabs count as one column.
std::vector<FoldRange> foldRanges(const QStringList& lines);

struct TextMatch {
  int start = 0;
  int length = 0;
  friend bool operator==(const TextMatch&, const TextMatch&) = default;
};
// Every match of the pattern (literal unless `regex`); none for an invalid expression or
// an empty pattern. Empty matches of an expression are skipped.
std::optional<std::vector<TextMatch>> findMatches(const QString& text, const QString& pattern, bool caseSensitive,
                                                  bool regex);
// "3/7" for the third of seven; the `none` text when there is no result.
QString matchCounter(const std::optional<std::vector<TextMatch>>& matches, int current, const QString& noneText);

// The bytes as UTF-8 text; none when they are not valid UTF-8 (a byte-per-character
// reading would corrupt every non-ASCII character). A leading byte-order mark is dropped.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

// The selection menu's entries, in order: copy, paste, cut, selectAll.
QStringList selectionMenuEntries(int selectionStart, int selectionEnd, int textLength);

}  // namespace zup::editor

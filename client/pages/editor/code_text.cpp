#include "client/pages/editor/code_text.h"

#include <algorithm>

#include <QRegularExpression>
#include <QStringDecoder>

namespace zup::editor {

namespace codetext_detail {

bool isIdentStart(QChar c) { return c.isLetter() || c == u'_' || c == u'$'; }
bool isIdentPart(QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'$'; }

const QStringList& jsKeywords() {
  static const QStringList words{
      "async", "await",  "break",  "case",  "catch",  "class",      "const",  "continue", "debugger", "default",
      "delete", "do",    "else",   "export", "extends", "finally",  "for",    "function", "if",       "import",
      "in",    "instanceof", "let", "new",   "of",     "return",     "static", "super",    "switch",   "this",
      "throw", "try",    "typeof", "var",   "void",   "while",      "with",   "yield"};
  return words;
}
const QStringList& jsLiterals() {
  static const QStringList words{"true", "false", "null", "undefined", "NaN", "Infinity"};
  return words;
}
const QStringList& jsBuiltIns() {
  static const QStringList words{"console", "Math",   "JSON",  "Object", "Array", "String", "Number",
                                 "Boolean", "Promise", "Date", "RegExp", "Map",   "Set",    "Error"};
  return words;
}
const QStringList& yamlLiterals() {
  static const QStringList words{"true", "false", "null", "~", "yes", "no", "True", "False", "Null", "TRUE", "FALSE", "NULL"};
  return words;
}

// The end (exclusive) of a quoted run opened at `start`, or the line's end when unclosed.
int quotedEnd(QStringView line, int start, QChar quote) {
  int i = start + 1;
  while (i < line.size()) {
    if (line[i] == u'\\') {
      i += 2;
      continue;
    }
    if (line[i] == quote) return i + 1;
    ++i;
  }
  return static_cast<int>(line.size());
}

int numberEnd(QStringView line, int start) {
  int i = start;
  if (i < line.size() && (line[i] == u'-' || line[i] == u'+')) ++i;
  while (i < line.size()) {
    const QChar c = line[i];
    if (c.isLetterOrNumber() || c == u'.' || c == u'_') {
      ++i;
    } else if ((c == u'-' || c == u'+') && i > start && (line[i - 1] == u'e' || line[i - 1] == u'E')) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

bool looksNumeric(QStringView text) {
  static const QRegularExpression re(QStringLiteral("^[-+]?(0x[0-9a-fA-F]+|0o[0-7]+|[0-9][0-9_]*(\\.[0-9]*)?([eE][-+]?[0-9]+)?|\\.[0-9]+|\\.inf|\\.nan)$"));
  return re.match(text).hasMatch();
}

void push(LineTokens& out, int start, int end, TokenKind kind) {
  if (end > start) out.spans.push_back({start, end - start, kind});
}

LineTokens javaScript(QStringView line, LineState before) {
  LineTokens out;
  int i = 0;
  const int n = static_cast<int>(line.size());
  if (before == LineState::blockComment) {
    const int close = static_cast<int>(line.indexOf(u"*/"));
    if (close < 0) {
      push(out, 0, n, TokenKind::comment);
      out.after = LineState::blockComment;
      return out;
    }
    push(out, 0, close + 2, TokenKind::comment);
    i = close + 2;
  } else if (before == LineState::templateString) {
    const int close = quotedEnd(line, -1, u'`');
    const bool closed = close <= n && close > 0 && line[close - 1] == u'`';
    push(out, 0, close, TokenKind::string);
    if (!closed) {
      out.after = LineState::templateString;
      return out;
    }
    i = close;
  }
  while (i < n) {
    const QChar c = line[i];
    if (c == u'/' && i + 1 < n && line[i + 1] == u'/') {
      push(out, i, n, TokenKind::comment);
      return out;
    }
    if (c == u'/' && i + 1 < n && line[i + 1] == u'*') {
      const int close = static_cast<int>(line.indexOf(u"*/", i + 2));
      if (close < 0) {
        push(out, i, n, TokenKind::comment);
        out.after = LineState::blockComment;
        return out;
      }
      push(out, i, close + 2, TokenKind::comment);
      i = close + 2;
      continue;
    }
    if (c == u'"' || c == u'\'') {
      const int end = quotedEnd(line, i, c);
      push(out, i, end, TokenKind::string);
      i = end;
      continue;
    }
    if (c == u'`') {
      const int end = quotedEnd(line, i, c);
      const bool closed = end > i + 1 && line[end - 1] == u'`';
      push(out, i, end, TokenKind::string);
      if (!closed) {
        out.after = LineState::templateString;
        return out;
      }
      i = end;
      continue;
    }
    if (c.isDigit() || (c == u'.' && i + 1 < n && line[i + 1].isDigit())) {
      const int end = numberEnd(line, i);
      push(out, i, end, TokenKind::number);
      i = end;
      continue;
    }
    if (isIdentStart(c)) {
      int end = i + 1;
      while (end < n && isIdentPart(line[end])) ++end;
      const QString word = line.mid(i, end - i).toString();
      // A member name after "." is not a keyword (config.default).
      const bool member = i > 0 && line[i - 1] == u'.';
      if (!member && jsKeywords().contains(word)) {
        push(out, i, end, TokenKind::keyword);
      } else if (!member && jsLiterals().contains(word)) {
        push(out, i, end, TokenKind::literal);
      } else if (!member && jsBuiltIns().contains(word)) {
        push(out, i, end, TokenKind::builtIn);
      }
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

LineTokens json(QStringView line) {
  LineTokens out;
  int i = 0;
  const int n = static_cast<int>(line.size());
  while (i < n) {
    const QChar c = line[i];
    if (c == u'"') {
      const int end = quotedEnd(line, i, c);
      int after = end;
      while (after < n && line[after].isSpace()) ++after;
      push(out, i, end, after < n && line[after] == u':' ? TokenKind::key : TokenKind::string);
      i = end;
      continue;
    }
    if (c.isDigit() || (c == u'-' && i + 1 < n && line[i + 1].isDigit())) {
      const int end = numberEnd(line, i);
      push(out, i, end, TokenKind::number);
      i = end;
      continue;
    }
    if (c.isLetter()) {
      int end = i + 1;
      while (end < n && line[end].isLetter()) ++end;
      const auto word = line.mid(i, end - i);
      if (word == u"true" || word == u"false" || word == u"null") push(out, i, end, TokenKind::literal);
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

// The start of a comment: "#" at the start or after a blank, outside quotes.
int yamlCommentStart(QStringView line, int from) {
  QChar quote;
  for (int i = from; i < line.size(); ++i) {
    const QChar c = line[i];
    if (!quote.isNull()) {
      if (c == quote) quote = QChar();
      continue;
    }
    if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'#' && (i == 0 || line[i - 1].isSpace())) {
      return i;
    }
  }
  return -1;
}

void yamlScalar(LineTokens& out, QStringView line, int start, int end) {
  while (start < end && line[start].isSpace()) ++start;
  while (end > start && line[end - 1].isSpace()) --end;
  if (start >= end) return;
  const QChar first = line[start];
  if (first == u'"' || first == u'\'') {
    push(out, start, std::min(end, quotedEnd(line, start, first)), TokenKind::string);
    return;
  }
  const auto text = line.mid(start, end - start);
  if (yamlLiterals().contains(text.toString())) {
    push(out, start, end, TokenKind::literal);
  } else if (looksNumeric(text)) {
    push(out, start, end, TokenKind::number);
  } else if (first == u'&' || first == u'*' || first == u'!') {
    push(out, start, end, TokenKind::builtIn);
  }
}

LineTokens yaml(QStringView line) {
  LineTokens out;
  const int n = static_cast<int>(line.size());
  int i = 0;
  while (i < n && line[i].isSpace()) ++i;
  if (line.mid(i).startsWith(u"---") || line.mid(i).startsWith(u"...")) {
    push(out, i, i + 3, TokenKind::keyword);
    i += 3;
  }
  const int comment = yamlCommentStart(line, i);
  const int end = comment < 0 ? n : comment;
  // Sequence dashes.
  while (i + 1 <= end && line[i] == u'-' && (i + 1 == end || line[i + 1].isSpace())) {
    i += 1;
    while (i < end && line[i].isSpace()) ++i;
  }
  // A key: text up to a ":" followed by a blank or the end, outside quotes.
  int colon = -1;
  {
    QChar quote;
    for (int k = i; k < end; ++k) {
      const QChar c = line[k];
      if (!quote.isNull()) {
        if (c == quote) quote = QChar();
        continue;
      }
      if ((c == u'"' || c == u'\'') && k == i) {
        quote = c;
      } else if (c == u':' && (k + 1 == end || line[k + 1].isSpace())) {
        colon = k;
        break;
      } else if (c == u'{' || c == u'[') {
        break;
      }
    }
  }
  if (colon > i) {
    push(out, i, colon, TokenKind::key);
    yamlScalar(out, line, colon + 1, end);
  } else if (i < end) {
    yamlScalar(out, line, i, end);
  }
  if (comment >= 0) push(out, comment, n, TokenKind::comment);
  return out;
}

int indentOf(const QString& line) {
  int i = 0;
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  return i;
}

}  // namespace codetext_detail

std::optional<CodeLanguage> languageFromName(QStringView name) {
  if (name == u"yaml") return CodeLanguage::yaml;
  if (name == u"javaScript") return CodeLanguage::javaScript;
  if (name == u"json") return CodeLanguage::json;
  return std::nullopt;
}

LineTokens tokenizeLine(CodeLanguage language, QStringView line, LineState before) {
  switch (language) {
    case CodeLanguage::javaScript:
      return codetext_detail::javaScript(line, before);
    case CodeLanguage::json:
      return codetext_detail::json(line);
    case CodeLanguage::yaml:
      return codetext_detail::yaml(line);
  }
  return {};
}

QColor tokenColor(TokenKind kind) {
  switch (kind) {
    case TokenKind::comment:
      return QColor(0xA0, 0xA1, 0xA7);
    case TokenKind::keyword:
      return QColor(0xA6, 0x26, 0xA4);
    case TokenKind::string:
      return QColor(0x50, 0xA1, 0x4F);
    case TokenKind::number:
    case TokenKind::key:
      return QColor(0x98, 0x68, 0x01);
    case TokenKind::literal:
      return QColor(0x01, 0x84, 0xBB);
    case TokenKind::builtIn:
      return QColor(0xC1, 0x84, 0x01);
    case TokenKind::punctuation:
      return QColor(kEditorForeground);
  }
  return QColor(kEditorForeground);
}

bool tokenItalic(TokenKind kind) { return kind == TokenKind::comment; }

std::vector<FoldRange> foldRanges(const QStringList& lines) {
  struct Open {
    int line;
    int indent;
  };
  std::vector<FoldRange> out;
  std::vector<Open> open;
  int lastNonBlank = -1;
  auto close = [&](int indentLimit) {
    while (!open.empty() && open.back().indent >= indentLimit) {
      if (lastNonBlank > open.back().line) out.push_back({open.back().line, lastNonBlank});
      open.pop_back();
    }
  };
  for (int i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    if (line.trimmed().isEmpty()) continue;
    const int indent = codetext_detail::indentOf(line);
    close(indent);
    open.push_back({i, indent});
    lastNonBlank = i;
  }
  close(-1);
  std::sort(out.begin(), out.end(), [](const FoldRange& a, const FoldRange& b) { return a.first < b.first; });
  return out;
}

std::optional<std::vector<TextMatch>> findMatches(const QString& text, const QString& pattern, bool caseSensitive,
                                                  bool regex) {
  if (pattern.isEmpty()) return std::nullopt;
  std::vector<TextMatch> out;
  if (!regex) {
    const Qt::CaseSensitivity cs = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    qsizetype at = text.indexOf(pattern, 0, cs);
    while (at >= 0) {
      out.push_back({static_cast<int>(at), static_cast<int>(pattern.size())});
      at = text.indexOf(pattern, at + pattern.size(), cs);
    }
    return out;
  }
  QRegularExpression re(pattern, caseSensitive ? QRegularExpression::NoPatternOption
                                               : QRegularExpression::CaseInsensitiveOption);
  if (!re.isValid()) return std::nullopt;
  auto it = re.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    if (m.capturedLength() == 0) continue;
    out.push_back({static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength())});
  }
  return out;
}

QString matchCounter(const std::optional<std::vector<TextMatch>>& matches, int current, const QString& noneText) {
  if (!matches || matches->empty()) return noneText;
  return QString::number(current + 1) + u'/' + QString::number(matches->size());
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

QStringList selectionMenuEntries(int selectionStart, int selectionEnd, int textLength) {
  const bool hasSelection = selectionStart != selectionEnd;
  QStringList out;
  if (hasSelection) out << QStringLiteral("copy");
  out << QStringLiteral("paste");
  if (hasSelection) out << QStringLiteral("cut");
  const bool all = std::min(selectionStart, selectionEnd) == 0 && std::max(selectionStart, selectionEnd) == textLength;
  if (hasSelection && !all) out << QStringLiteral("selectAll");
  return out;
}

}  // namespace zup::editor

#include "client/pages/editor/code_text.h"

#include <gtest/gtest.h>

namespace zup::editor {
namespace {

using K = TokenKind;

struct Span {
  const char* text;
  TokenKind kind;
};

// The spans as (text, kind) pairs, so a case reads like the line.
std::vector<std::pair<std::string, TokenKind>> spansOf(const QString& line, const LineTokens& t) {
  std::vector<std::pair<std::string, TokenKind>> out;
  for (const auto& s : t.spans) out.emplace_back(line.mid(s.start, s.length).toStdString(), s.kind);
  return out;
}

TEST(EditorHighlight, Lines) {
  struct Case {
    CodeLanguage language;
    const char* line;
    LineState before;
    std::vector<std::pair<std::string, TokenKind>> want;
    LineState after;
  };
  const Case cases[] = {
      {CodeLanguage::javaScript, "const main = (config) => {", LineState::normal, {{"const", K::keyword}}, LineState::normal},
      {CodeLanguage::javaScript, "  return config; // done", LineState::normal,
       {{"return", K::keyword}, {"// done", K::comment}}, LineState::normal},
      {CodeLanguage::javaScript, "let s = 'a\\'b' + \"c\" + 1.5e-3;", LineState::normal,
       {{"let", K::keyword}, {"'a\\'b'", K::string}, {"\"c\"", K::string}, {"1.5e-3", K::number}}, LineState::normal},
      {CodeLanguage::javaScript, "x = null /* open", LineState::normal, {{"null", K::literal}, {"/* open", K::comment}},
       LineState::blockComment},
      {CodeLanguage::javaScript, "still */ if (true)", LineState::blockComment,
       {{"still */", K::comment}, {"if", K::keyword}, {"true", K::literal}}, LineState::normal},
      {CodeLanguage::javaScript, "t = `multi", LineState::normal, {{"`multi", K::string}}, LineState::templateString},
      {CodeLanguage::javaScript, "line` + console.log", LineState::templateString,
       {{"line`", K::string}, {"console", K::builtIn}}, LineState::normal},
      // A member named like a keyword is a name.
      {CodeLanguage::javaScript, "config.default", LineState::normal, {}, LineState::normal},
      {CodeLanguage::json, "  \"port\": 7890, \"tls\": true, \"name\": \"a:b\"", LineState::normal,
       {{"\"port\"", K::key}, {"7890", K::number}, {"\"tls\"", K::key}, {"true", K::literal}, {"\"name\"", K::key},
        {"\"a:b\"", K::string}},
       LineState::normal},
      {CodeLanguage::json, "[-1, null]", LineState::normal, {{"-1", K::number}, {"null", K::literal}}, LineState::normal},
      {CodeLanguage::yaml, "mixed-port: 7890 # the port", LineState::normal,
       {{"mixed-port", K::key}, {"7890", K::number}, {"# the port", K::comment}}, LineState::normal},
      {CodeLanguage::yaml, "  - name: \"hk #1\"", LineState::normal, {{"name", K::key}, {"\"hk #1\"", K::string}},
       LineState::normal},
      {CodeLanguage::yaml, "allow-lan: true", LineState::normal, {{"allow-lan", K::key}, {"true", K::literal}}, LineState::normal},
      {CodeLanguage::yaml, "  - MATCH,DIRECT", LineState::normal, {}, LineState::normal},
      {CodeLanguage::yaml, "url: http://a.b/c#d", LineState::normal, {{"url", K::key}}, LineState::normal},
      {CodeLanguage::yaml, "---", LineState::normal, {{"---", K::keyword}}, LineState::normal},
  };
  for (const auto& c : cases) {
    const QString line = QString::fromUtf8(c.line);
    const auto t = tokenizeLine(c.language, line, c.before);
    EXPECT_EQ(spansOf(line, t), c.want) << c.line;
    EXPECT_EQ(t.after, c.after) << c.line;
  }
}

TEST(EditorHighlight, AtomOneLightColours) {
  EXPECT_EQ(tokenColor(K::keyword), QColor("#a626a4"));
  EXPECT_EQ(tokenColor(K::string), QColor("#50a14f"));
  EXPECT_EQ(tokenColor(K::comment), QColor("#a0a1a7"));
  EXPECT_TRUE(tokenItalic(K::comment));
  EXPECT_FALSE(tokenItalic(K::string));
  EXPECT_EQ(languageFromName(u"javaScript"), CodeLanguage::javaScript);
  EXPECT_EQ(languageFromName(u"python"), std::nullopt);
}

TEST(EditorFolding, RangesByIndentation) {
  struct Case {
    const char* text;
    std::vector<FoldRange> want;
  };
  const Case cases[] = {
      {"const main = (config) => {\n  return config;\n}", {{0, 1}}},
      {"a:\n  b:\n    c: 1\n  d: 2\ne: 3", {{0, 3}, {1, 2}}},
      // Blank lines inside a block go with it; trailing blank lines do not.
      {"a:\n  b: 1\n\n  c: 2\n\nd: 1", {{0, 3}}},
      {"flat\nlines\n", {}},
      {"", {}},
      {"\tx\n\t\ty\nz", {{0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(foldRanges(QString::fromUtf8(c.text).split(u'\n')), c.want) << c.text;
}

TEST(EditorSearch, Matches) {
  const QString text = "a1 A2 a3 b4 a5 a6 a7 a8";
  struct Case {
    const char* pattern;
    bool caseSensitive;
    bool regex;
    std::optional<int> count;
  };
  const Case cases[] = {
      {"a", false, false, 7},
      {"a", true, false, 6},
      {"a[0-9]", true, true, 6},
      {"A[0-9]", false, true, 7},
      {"[", false, true, std::nullopt},  // invalid expression: no result
      {"[", false, false, 0},
      {"", false, false, std::nullopt},
      {"x*", false, true, 0},  // only empty matches
  };
  for (const auto& c : cases) {
    const auto m = findMatches(text, c.pattern, c.caseSensitive, c.regex);
    EXPECT_EQ(m.has_value(), c.count.has_value()) << c.pattern;
    if (m && c.count) EXPECT_EQ(static_cast<int>(m->size()), *c.count) << c.pattern;
  }
  std::vector<TextMatch> seven(7);
  EXPECT_EQ(matchCounter(seven, 2, "none"), "3/7");
  EXPECT_EQ(matchCounter(std::nullopt, 0, "none"), "none");
  EXPECT_EQ(matchCounter(std::vector<TextMatch>{}, 0, "none"), "none");
}

TEST(EditorImport, Utf8) {
  struct Case {
    QByteArray bytes;
    std::optional<QString> want;
  };
  const Case cases[] = {
      {QByteArray("plain"), QString("plain")},
      {QByteArray("\xe4\xbd\xa0\xe5\xa5\xbd"), QString::fromUtf8("你好")},
      {QByteArray("\xef\xbb\xbfwith bom"), QString("with bom")},
      {QByteArray("caf\xe9"), std::nullopt},  // Latin-1
      {QByteArray("\xe4\xbd"), std::nullopt},  // cut short
      {QByteArray("\xc0\xaf"), std::nullopt},  // overlong
      {QByteArray(), QString()},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUtf8(c.bytes), c.want) << c.bytes.toHex().toStdString();
}

TEST(EditorMenu, Entries) {
  struct Case {
    int start, end, length;
    QStringList want;
  };
  const Case cases[] = {
      {3, 3, 10, {"paste"}},
      {2, 5, 10, {"copy", "paste", "cut", "selectAll"}},
      {0, 10, 10, {"copy", "paste", "cut"}},
      {10, 0, 10, {"copy", "paste", "cut"}},
  };
  for (const auto& c : cases) EXPECT_EQ(selectionMenuEntries(c.start, c.end, c.length), c.want) << c.start << "-" << c.end;
}

}  // namespace
}  // namespace zup::editor

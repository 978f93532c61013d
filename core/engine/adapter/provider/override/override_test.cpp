/*
 * Exercises the override expression language layer by layer: lexing, parsing, statements that
 * rewrite a mapping, value streams, functions, operators, YAML text and the evaluation budget.
 * Tables of small cases feed one of three routes. Raw text goes to the lexer or to the parse entry
 * points for token and syntax checks; Stream parses a single value expression and lists what it
 * yields for an input; Applied parses a whole expression, applies it to a mapping and prints the
 * changed mapping. Stream and Applied turn a failure at either step into "error: " text, so a row
 * can expect a result or an exact message in the same column. The tests share no state, so they
 * can run in any order.
 */
#include "core/engine/adapter/provider/override/override.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/engine/common/structure/json.h"

namespace engine::adapter::provider {
namespace override_test {

using common::structure::LoadJSON;

// Malformed JSON is recorded as a failure but does not stop the test: the caller gets a default
// Value and goes on, and the offending text is in the failure output.
Value J(std::string_view json) {
  auto v = LoadJSON(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : Value();
}

// A value that ToJSON refuses is shown as its type in angle brackets, so a comparison still fails
// with something readable instead of reading a result that is not there.
std::string Show(const Value& v) {
  auto j = common::structure::ToJSON(v);
  return j ? *j : "<" + overrideType(v) + ">";
}

// The results of a value expression on an input, as a JSON list, or "error: <text>".
std::string Stream(std::string_view expr, const Value& input) {
  // This route takes one union expression, so a top-level comma is allowed here and a row can
  // check several results at once. OverrideExpression::Parse refuses the same comma outside
  // parentheses.
  auto node = parseOverrideValueExpr(expr);
  if (!node) return "error: " + node.error().Message();
  OverrideBudget budget;
  OverrideStream out;
  // A failure part way drops the results already in out; a row sees either the full list or the
  // error, not a mixture.
  if (auto r = evalOverrideStream(**node, input, out, budget); !r) return "error: " + r.error().Message();
  return Show(Value(List(out)));
}

// The mapping after applying a whole expression, or "error: <text>".
std::string Applied(std::string_view expr, std::string_view mapping_json) {
  auto e = OverrideExpression::Parse(expr);
  if (!e) return "error: " + e.error().Message();
  Value m = J(mapping_json);
  // proxy refers into m, so what Apply writes is visible when m is serialised below. The mapping
  // text therefore has to be a JSON object.
  Map& proxy = m.AsMap();
  if (auto r = e->Apply(proxy); !r) return "error: " + r.error().Message();
  // Sorted keys make the expected text independent of insertion order: an input written as tags,
  // n, o comes back as n, o, tags.
  common::structure::JSONWriter w(common::structure::JSONWriter::Options{.sort_map_keys = true});
  w.Write(m);
  return w.Text();
}

// Pins where tokens begin and end, since the parser depends on these splits. A hyphen inside a
// name belongs to it ("x-1" is one token), but after a space it is a minus, so "a -b" gives three
// tokens.
TEST(OverrideLexer, Tokens) {
  using K = overrideTokenKind;
  // want leaves out the closing EOF token; eof is that token's position, a zero-based byte offset
  // equal to the length of the text, with trailing blanks and comments counted.
  struct Case {
    std::string_view text;
    std::vector<std::pair<K, std::string>> want;
    int64_t eof;
  };
  // Several rows hold malformed numbers such as "1e+" and "0x" that still lex as number tokens;
  // rejecting them is left to the parser. The last row shows that a comment runs to the end of the
  // text and not to the newline: ".a" on the second line gives no tokens, and EOF sits at 12.
  const Case cases[] = {
      {".name = \"x\" # set name",
       {{K::overrideTokenDot, "."}, {K::overrideTokenIdent, "name"}, {K::overrideTokenAssign, "="}, {K::overrideTokenString, "x"}},
       22},
      {"skip-cert-verify x-1", {{K::overrideTokenIdent, "skip-cert-verify"}, {K::overrideTokenIdent, "x-1"}}, 20},
      {"a -b", {{K::overrideTokenIdent, "a"}, {K::overrideTokenMinus, "-"}, {K::overrideTokenIdent, "b"}}, 4},
      {"1.foo", {{K::overrideTokenNumber, "1."}, {K::overrideTokenIdent, "foo"}}, 5},
      {"1..2", {{K::overrideTokenNumber, "1."}, {K::overrideTokenDot, "."}, {K::overrideTokenNumber, "2"}}, 4},
      {"0x1F 0xg", {{K::overrideTokenNumber, "0x1F"}, {K::overrideTokenNumber, "0x"}, {K::overrideTokenIdent, "g"}}, 8},
      {"1e+ 1E5", {{K::overrideTokenNumber, "1e+"}, {K::overrideTokenNumber, "1E5"}}, 7},
      {"a != b", {{K::overrideTokenIdent, "a"}, {K::overrideTokenNotEqual, "!="}, {K::overrideTokenIdent, "b"}}, 6},
      {"x /= 2",
       {{K::overrideTokenIdent, "x"}, {K::overrideTokenSlash, "/"}, {K::overrideTokenAssign, "="}, {K::overrideTokenNumber, "2"}},
       6},
      {"|= += -= *= // == <= >= < > % ~ |",
       {{K::overrideTokenUpdateAssign, "|="}, {K::overrideTokenAddAssign, "+="}, {K::overrideTokenSubAssign, "-="},
        {K::overrideTokenMulAssign, "*="}, {K::overrideTokenAlternative, "//"}, {K::overrideTokenEqual, "=="},
        {K::overrideTokenLessEqual, "<="}, {K::overrideTokenGreaterEqual, ">="}, {K::overrideTokenLess, "<"},
        {K::overrideTokenGreater, ">"}, {K::overrideTokenPercent, "%"}, {K::overrideTokenIdent, "~"},
        {K::overrideTokenPipe, "|"}},
       33},
      {"\"a\\\"b\"", {{K::overrideTokenString, "a\\\"b"}}, 6},
      {"\ta\n\xA0" "b", {{K::overrideTokenIdent, "a"}, {K::overrideTokenIdent, "b"}}, 5},
      {"   # only\n.a", {}, 12},
  };
  for (const auto& c : cases) {
    auto toks = lexOverrideExpr(c.text);
    ASSERT_TRUE(toks) << c.text << ": " << toks.error().Message();
    // This must stop the case on a mismatch, because the loop below indexes the tokens by the size
    // of want. The extra one is the EOF token.
    ASSERT_EQ(toks->size(), c.want.size() + 1) << c.text;
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ((*toks)[i].kind, c.want[i].first) << c.text << " token " << i;
      EXPECT_EQ((*toks)[i].text, c.want[i].second) << c.text << " token " << i;
    }
    EXPECT_EQ(toks->back().kind, K::overrideTokenEOF) << c.text;
    EXPECT_EQ(toks->back().pos, c.eof) << c.text;
  }
  // Token text keeps its escapes, so decoding is a separate step. It resolves an escaped quote,
  // backslash and newline, and leaves other sequences as written: \t and \( keep their backslash.
  EXPECT_EQ(decodeOverrideString("a\\\"b"), "a\"b");
  EXPECT_EQ(decodeOverrideString("x\\\\y\\nz\\t\\("), "x\\y\nz\\t\\(");
}

// Columns are one-based and count bytes. Each byte is taken as one Latin-1 character: in the two
// bytes of "é", 0xC3 is a letter and is accepted, and 0xA9 is reported at column 2 as the
// character U+00A9. An unterminated string is reported at its opening quote.
TEST(OverrideLexer, Errors) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"a!b", "unexpected '!' at column 2"},
      {"\"abc", "unterminated string at column 1"},
      {"  \"abc\\\"", "unterminated string at column 3"},
      {"\xC3\xA9", "unexpected '\xC2\xA9' at column 2"},
      {"a \x01", "unexpected '\\x01' at column 3"},
      {"\x80", "unexpected '\\u0080' at column 1"},
      {"$", "unexpected '$' at column 1"},
  };
  for (const auto& c : cases) {
    auto toks = lexOverrideExpr(c.text);
    // Fatal because the next line reads error(), which exists only when lexing failed.
    ASSERT_FALSE(toks) << c.text;
    EXPECT_EQ(toks.error().Message(), c.want) << c.text;
  }
}

// Pins the message and the column for each way a parse can fail, together with near neighbours
// that must parse. An error at the end of the text points one past the last byte: ".a |" has four
// bytes and fails at column 5.
TEST(OverrideParser, Errors) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: parses
  };
  // A statement takes no bare comma or "and", so ".a = 1, 2" fails while ".a = (1, 2)" parses.
  // "(.a) + 1" opens like a parenthesised assignment target and must fall back to a plain
  // expression. Errors inside an interpolation keep their own column, counted from the start of
  // the inner text, behind the column of the enclosing string.
  const Case cases[] = {
      {"", "expression is empty"},
      {"   # only a comment", "expression is empty"},
      {".a = 1 |", "column 9: expected expression after pipe"},
      {".a |", "column 5: expected value"},
      {".a = 1 .b", "column 8: unexpected \".\""},
      {"del(.a) del(.b)", "column 9: unexpected \"del\""},
      {"del(.)", "column 7: del(.) cannot be represented by a mapping override"},
      {"del .a", "column 5: expected '(' after del"},
      {"del(.a 1)", "column 8: expected ')' after del arguments"},
      {"del(.a, .b[0], .c[])", ""},
      {".a = .b and .c", "column 9: unexpected \"and\""},
      {".a = (.b and .c)", ""},
      {".a = 1, 2", "column 7: unexpected \",\""},
      {".a = (1, 2)", ""},
      {"(.a) = 1", ""},
      {"(select(.x)) = 1", "column 14: conditional assignment must select a path"},
      {"(select .x) = 1", "column 9: expected '(' after select"},
      {"(select(.x 1) | .a) = 1", "column 12: expected ')' after select condition"},
      {"(.a 1) = 1", "column 5: expected ')' after assignment path"},
      {"(.a) + 1", ""},
      {".a[-1] = 1", ""},
      {".a[1.5]", "column 4: invalid array index \"1.5\""},
      {".a[- x]", "column 6: expected array index after '-'"},
      {".a[(]", "column 4: expected field name or array index"},
      {".a[x] | .a[\"x\"] | .a[]", ""},
      {".a[0 1", "column 6: expected ']' after path index"},
      {".a.0", "column 4: expected field name after '.'"},
      {"a", "column 1: unknown function \"a\""},
      {"-.a", "column 1: unary '-' is only supported for number literals"},
      {"1e", "column 1: invalid number \"1e\""},
      {"0x", "column 1: invalid number \"0x\""},
      {"-0x10", "column 2: invalid number \"-0x10\""},
      {"9223372036854775808", "column 1: invalid number \"9223372036854775808\""},
      {"1e999", "column 1: invalid number \"1e999\""},
      {"foo", "column 1: unknown function \"foo\""},
      {"foo(", "column 5: expected value"},
      {"test(\"a\" \"b\")", "column 10: expected ')' after function arguments"},
      {"(1", "column 3: expected ')'"},
      {"[1,]", "column 4: expected value"},
      {"[1 2]", "column 4: expected ']' after array"},
      {"{a: 1}", "column 2: expected quoted map key"},
      {"{\"a\" 1}", "column 6: expected ':' after map key"},
      {"{\"a\": 1 \"b\"}", "column 9: expected '}' after map"},
      {". | del(.a)", "column 5: unknown function \"del\""},
      {"\"a\\()b\"", "column 1: invalid interpolation: column 1: expected value"},
      {"\"a\\(.b\"", "column 1: unterminated interpolation"},
      {"\"x\\(\\\")\\\")\"", "column 1: invalid interpolation: unterminated string at column 1"},
      {"\"a!\\(1 ! 2)\"", "column 1: invalid interpolation: unexpected '!' at column 3"},
      {"{} | []", ""},
  };
  for (const auto& c : cases) {
    auto e = OverrideExpression::Parse(c.text);
    // The message after << is evaluated only if the check fails, so error() is not touched on a
    // result that parsed.
    if (c.want.empty()) {
      EXPECT_TRUE(e) << c.text << ": " << e.error().Message();
    } else {
      ASSERT_FALSE(e) << c.text;
      EXPECT_EQ(e.error().Message(), c.want) << c.text;
    }
  }
}

// The limit is inclusive: 100 nested parentheses parse and the 101st opener is refused, at its own
// column.
TEST(OverrideParser, NestingBound) {
  std::string deep(kOverrideMaxNesting, '(');
  deep += "1" + std::string(kOverrideMaxNesting, ')');
  EXPECT_TRUE(OverrideExpression::Parse(deep)) << "at the bound";
  struct Case {
    std::string text;
    std::string want;
  };
  // A call uses up a level like a parenthesis does. In the last row "length(" fills columns 1 to 7
  // and is level 1, so the 100th parenthesis of deep is level 101 and stands at column 107.
  const Case cases[] = {
      {"(" + deep + ")", "column 101: expression nested too deeply"},
      {std::string(101, '[') + std::string(101, ']'), "column 101: expression nested too deeply"},
      {"length(" + deep + ")", "column 107: expression nested too deeply"},
  };
  for (const auto& c : cases) {
    auto e = OverrideExpression::Parse(c.text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.want);
  }
  // Chained updates and interpolations count as nesting too.
  std::string chain;
  // Each ".a = " takes the next update as its value, so 200 of them nest 200 deep although the
  // text has no brackets.
  for (int i = 0; i < 200; i++) chain += ".a = ";
  chain += "1";
  auto e = OverrideExpression::Parse(chain);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message().find("expression nested too deeply"), std::string::npos) << e.error().Message();
  std::string interp = "1";
  for (int i = 0; i < 120; i++) interp = "\"\\(" + interp + ")\"";
  EXPECT_FALSE(OverrideExpression::Parse(interp));
}

// Looks at node types and fields directly, for what a printed result cannot tell apart, such as a
// float 1 from an integer 1.
TEST(OverrideParser, Trees) {
  // Another node type gives "<not a path>", so a wrong tree shows up as a failed comparison and
  // not as a null dereference.
  auto path = [](std::string_view text) {
    auto node = parseOverrideValueExpr(text);
    EXPECT_TRUE(node) << text;
    auto* p = dynamic_cast<overridePathExpr*>(node->get());
    return p ? p->path.String() : std::string("<not a path>");
  };
  // Spaces between the parts of a path are dropped, and a quoted key in brackets is the same step
  // as a dotted one: .a["x"] prints as .a.x.
  EXPECT_EQ(path(". a [0]"), ".a[0]");
  EXPECT_EQ(path(".a[-1].b"), ".a[-1].b");
  EXPECT_EQ(path(".[0]"), ".[0]");
  EXPECT_EQ(path(".a[\"x\"][]"), ".a.x[]");
  EXPECT_EQ(path("."), ".");
  // The sign is joined to the digits before conversion. That is why -9223372036854775808 is
  // accepted here while the same digits without the minus are an invalid number. In 0xE the E is a
  // hex digit worth 14 and not an exponent.
  EXPECT_EQ(Stream("-5, - 5, 0x1F, 0xE, 1., -9223372036854775808", Value()), "[-5,-5,31,14,1,-9223372036854775808]");
  auto one = parseOverrideValueExpr("1.");
  auto* lit = dynamic_cast<overrideLiteralExpr*>(one->get());
  ASSERT_TRUE(lit);
  // The dot alone makes the literal a float, even though the stream above prints it as 1.
  EXPECT_TRUE(lit->value.IsFloat());
  auto s = parseOverrideValueExpr("\"x-\\(.name)\"");
  auto* str = dynamic_cast<overrideStringExpr*>(s->get());
  ASSERT_TRUE(str);
  // The string splits into the literal "x-" and the expression .name; the pieces carry no empty
  // literal after the closing parenthesis.
  ASSERT_EQ(str->parts.size(), 2u);
  EXPECT_EQ(str->parts[0].literal, "x-");
  EXPECT_TRUE(str->parts[1].expression);
  // The expression text holds two backslashes before the parenthesis, an escaped backslash
  // followed by an ordinary "(", so no interpolation starts and the string folds to a plain
  // literal node.
  auto plain = parseOverrideValueExpr("\"a\\\\(b\"");
  EXPECT_TRUE(dynamic_cast<overrideLiteralExpr*>(plain->get()));
  // (1 < 2) < 3: a boolean cannot be ordered against a number.
  EXPECT_EQ(Stream("1 < 2 < 3", Value()), "error: cannot compare !!bool and !!int");
  // Subtraction groups to the left: 7 - 2 - 1 is (7 - 2) - 1 = 4, where grouping to the right
  // would give 6.
  EXPECT_EQ(Stream("1 - -2, 7 - 2 - 1", Value()), "[3,4]");
  // Arguments may be separated by a semicolon or a comma, and a function without arguments may
  // drop its parentheses.
  EXPECT_EQ(Stream("test(\"a\"; \"g\"), test(\"a\", \"g\")", Value("a")), "[true,true]");
  EXPECT_EQ(Stream("keys, keys()", J(R"({"b":1,"a":2})")), R"([["a","b"],["a","b"]])");
}

// Covers assignment, update, delete and filter statements on a mapping, including the rule that
// whatever replaces the root must itself be a mapping.
TEST(OverrideStatements, Apply) {
  struct Case {
    std::string_view expr;
    std::string_view in;
    std::string_view want;
  };
  // Missing mappings on the way are created and short lists are padded with null, but a scalar on
  // the way is left alone, so .name.x = 1 on a string changes nothing. A missing key assigns null,
  // whereas an empty stream skips the assignment. A top-level pipe starts a new statement: ".name
  // = .name | upcase" runs upcase on the whole mapping and fails. Paths in one del count in the
  // original list: del(.a[0], .a[1]) turns [1,2,3] into [3], where deleting in turn would leave
  // [2].
  const Case cases[] = {
      {".udp = true", R"({"name":"a"})", R"({"name":"a","udp":true})"},
      {".udp = true", R"({"udp":false})", R"({"udp":true})"},
      {".a.b = 1", R"({})", R"({"a":{"b":1}})"},
      {".a[2] = \"x\"", R"({"a":["p"]})", R"({"a":["p",null,"x"]})"},
      {".a[-1] = 0", R"({"a":[]})", "error: update .a[-1]: array index -1 is out of range"},
      {".name.x = 1 | .name[0] = 1", R"({"name":"t"})", R"({"name":"t"})"},
      {".a = .missing", R"({})", R"({"a":null})"},
      {".a = .missing[]", R"({"b":1})", R"({"b":1})"},
      {". = 5", R"({})", "error: root expression must produce a mapping, got !!int"},
      {". = {\"name\": \"n\"}", R"({"a":1,"b":2})", R"({"name":"n"})"},
      {"(select(.type == \"ss\") | .udp) = true", R"({"type":"ss"})", R"({"type":"ss","udp":true})"},
      {"(select(.type == \"ss\") | .udp) = true", R"({"type":"vmess"})", R"({"type":"vmess"})"},
      {"(.[] | select(. == null)) = \"\"", R"({"a":null,"b":1,"c":null})", R"({"a":"","b":1,"c":""})"},
      {"(.) |= 1", R"({})", "error: root expression must produce a mapping, got !!int"},
      {"(select(.udp) | .) |= {\"z\": 1}", R"({"udp":true})", R"({"z":1})"},
      {".", R"({"a":1})", R"({"a":1})"},
      {".name", R"({"name":"x"})", "error: filter expression must produce a mapping, got !!str"},
      {".missing[]", R"({})", "error: filter expression produced no result; a mapping is required"},
      {".a[]", R"({"a":[{},{}]})", "error: expression produced 2 results; collect them with [...]"},
      {"del(.a[0], .a[1])", R"({"a":[1,2,3]})", R"({"a":[3]})"},
      {"del(.a[0], .a[0])", R"({"a":[1,2,3]})", R"({"a":[2,3]})"},
      {"del(.a[-1], .a[2])", R"({"a":[1,2,3]})", R"({"a":[1,2]})"},
      {"del(.a[5])", R"({"a":[1,2,3]})", R"({"a":[1,2,3]})"},
      {"del(.a[].x)", R"({"a":[{"x":1,"y":2},3]})", R"({"a":[{"y":2},3]})"},
      {"del(.[])", R"({"a":1,"b":2})", R"({})"},
      {"del(.a, .a.b)", R"({"a":{"b":1},"c":1})", R"({"c":1})"},
      {"del(.missing) | del(.a.b)", R"({"a":"t"})", R"({"a":"t"})"},
      {".name = .name | upcase", R"({"name":"a"})", "error: upcase requires string input"},
      {".name |= upcase", R"({"name":"hk"})", R"({"name":"HK"})"},
      {".tags += [\"x\"] | .n -= 1 | .o *= {\"a\": {\"c\": 2}}", R"({"tags":["a"],"n":3,"o":{"a":{"b":1}}})",
       R"({"n":2,"o":{"a":{"b":1,"c":2}},"tags":["a","x"]})"},
      {".n += \"x\"", R"({"n":[1]})", R"({"n":[1,"x"]})"},
      {".n |= . + true", R"({"n":1})", "error: update .n: operator + cannot be used with !!int and !!bool"},
      {"(.x) |= . + true", R"({"x":1})", "error: update selected path: operator + cannot be used with !!int and !!bool"},
      {".a = (1, 2)", R"({})", "error: expression produced 2 results; collect them with [...]"},
      {".b.c |= select(. != null)", R"({})", R"({"b":{"c":null}})"},
      {".a = 1 | .b = .a + 1", R"({})", R"({"a":1,"b":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Applied(c.expr, c.in), c.want) << c.expr << " on " << c.in;
}

// One mapping is assigned to both elements of x and then changed through the first. Were the two
// places sharing storage, the second element would show k as 2 as well.
TEST(OverrideStatements, TargetsGetSeparateCopies) {
  auto e = OverrideExpression::Parse("(.x[]) = {\"k\": 1} | .x[0].k = 2");
  ASSERT_TRUE(e);
  Value m = J(R"({"x":[1,2]})");
  ASSERT_TRUE(e->Apply(m.AsMap()));
  EXPECT_EQ(Show(m), R"({"x":[{"k":2},{"k":1}]})");
}

TEST(OverrideEval, Streams) {
  // One const input serves every row, so an update used as a value has to work on a copy. The last
  // row reads .list after an earlier row set .list[1] to 9 and still sees [1,2,3].
  const Value in = J(R"({"name":"hk","port":443,"list":[1,2,3],"m":{"b":2,"a":1},"t":"x","obj":{"a":[1,2]}})");
  struct Case {
    std::string_view expr;
    std::string want;
  };
  // Binary operators take the left result as the outer loop: (1, 2) + (10, 20) gives 11, 21, 12,
  // 22. A comma after a pipe runs each branch over all inputs before the next one, hence 1, 2, 3,
  // 10, 20, 30 and not 1, 10, 2, 20. In a map entry the last of several results wins and an empty
  // stream drops the key. An update with no result keeps the mapping at .m but turns the scalars
  // at .m.a and .t into null.
  const Case cases[] = {
      {".missing, .missing[], .name.x", "[null,null]"},
      {".list[-1], .list[5]", "[3,null]"},
      {".m[]", "[1,2]"},
      {"[.list[0], .list[]]", "[[1,1,2,3]]"},
      {"{\"a\": (1, 2)}", R"([{"a":2}])"},
      {"{\"a\": .missing[]}", "[{}]"},
      {"(null, 1) // 2", "[2,1]"},
      {".missing[] // 3", "[3]"},
      {"false and .x[0].y", "[false]"},
      {"(true, false) and (true, false)", "[true,false,false]"},
      {"(false, true) or (true, false)", "[true,false,true]"},
      {"(1, 2) + (10, 20)", "[11,21,12,22]"},
      {".list[] | (. , . * 10)", "[1,2,3,10,20,30]"},
      {"[.list[] | select(. > 1)]", "[[2,3]]"},
      {"length(.list[])", "error: expression produced 3 results; collect them with [...]"},
      {"\"p=\\(.port) l=\\(.list) m=\\(.missing) n=\\(.name)\"", R"(["p=443 l=- 1\n- 2\n- 3 m=null n=hk"])"},
      {".a = .missing[]", R"([{"name":"hk","port":443,"list":[1,2,3],"m":{"b":2,"a":1},"t":"x","obj":{"a":[1,2]}}])"},
      {"(.m |= .missing[]) | .m", R"([{"b":2,"a":1}])"},
      {"(.m.a |= .missing[]) | .m", R"([{"b":2,"a":null}])"},
      {"(.t |= .missing[]) | .t", "[null]"},
      {"(.list[1] = 9) | .list", "[[1,9,3]]"},
      {".list", "[[1,2,3]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stream(c.expr, in), c.want) << c.expr;
}

// Each row runs a function on its own input, with argument counts, argument types and input types
// checked alongside the results.
TEST(OverrideFunctions, Results) {
  struct Case {
    std::string_view expr;
    std::string_view in;
    std::string_view want;
  };
  // length counts UTF-8 bytes, so "héllo" is 6, and for numbers and booleans it counts their text.
  // In a sub replacement "$1x" names a group called 1x, which does not exist and yields nothing,
  // while "${1}x" gives "ax". Mappings are visited in key order, so map(.) on b, a lists the value
  // of a first. A callback without results drops the entry in with_entries but keeps the old value
  // in map_values.
  const Case cases[] = {
      {"has(\"a\"), has(\"z\")", R"({"a":null})", "[true,false]"},
      {"has(\"a\"), has(-1), has(3), has(1.0)", R"([1,2])", "[false,true,false,false]"},
      {"has(\"a\")", R"("abc")", "[false]"},
      {"has(1; 2)", "{}", "error: has expects [1] arguments, got 2"},
      {"test(\"a\"; \"g\"; 1)", R"("a")", "error: test expects [1 2] arguments, got 3"},
      {"has(1)", "{}", "error: has argument 1 must be a string"},
      {"select(.missing[]), select(0), select(false)", "1", "[1]"},
      {"not, all, any", "[]", "[false,true,false]"},
      {"all", "{}", "error: all only supports arrays, got !!map"},
      {"length", R"("héllo")", "[6]"},
      {"length", "1.5", "[3]"},
      {"length", "null", "[0]"},
      {"length", "false", "[5]"},
      {"type", "1.0", R"(["!!float"])"},
      {"keys", R"({"b":1,"a":2,"c":3})", R"([["a","b","c"]])"},
      {"keys", R"([5,6])", "[[0,1]]"},
      {"keys", R"("x")", "error: keys cannot be used with !!str"},
      {"sort", R"([3,"a",null,true,1.5])", R"([[null,true,1.5,3,"a"]])"},
      {"sort", R"([[1],[2]])", "error: sort only supports scalar array values in override-expr"},
      {"sort", "1", "error: sort only supports arrays in override-expr, got !!int"},
      {"unique", R"([1,"1",2,1.0])", "[[1,2]]"},
      {"flatten, flatten(1), flatten(0)", "[1,[2,[3]]]", "[[1,2,3],[1,2,[3]],[1,[2,[3]]]]"},
      {"flatten(-1)", "[]", "error: flatten depth must be a non-negative integer"},
      {"flatten(1.5)", "[]", "error: flatten depth must be a non-negative integer"},
      {"flatten(-1)", "1", "error: flatten only supports arrays, got !!int"},
      {"reverse", "[1,2,3]", "[[3,2,1]]"},
      {"join(\"-\")", R"([1,null,"a",[2]])", R"(["1--a-"])"},
      {"join(\"-\")", "{}", "error: join requires array input"},
      {"join(1)", "[]", "error: join argument 1 must be a string"},
      {"split(\",\")", R"("")", R"([[""]])"},
      {"split(\",\")", R"("a,b,")", R"([["a","b",""]])"},
      {"split(\"\")", R"("aé")", R"([["a","é"]])"},
      {"split(\",\")", "null", "[]"},
      {"split(\",\")", "1", "error: split requires string input"},
      {"test(\"a\"; \"gg\")", R"("xa")", "[true]"},
      {"test(\"a\"; \"i\")", R"("xa")", R"(error: unsupported test options "i")"},
      {"test(\"^b\"), test(\"A\"), test(\"a.b\")", "\"a\\nb\"", "[false,false,false]"},
      {"test(\"(\")", R"("a")", "error: invalid regular expression: missing ): ("},
      {"test(\"a\")", "1", "error: test requires string input"},
      {"sub(\"(a)(b)\"; \"$2$1\")", R"("xaby")", R"(["xbay"])"},
      {"sub(\"(a)\"; \"$1x|${1}x|$$|$9\")", R"("a")", R"(["|ax|$|"])"},
      {"sub(\"(?P<w>b+)\"; \"[$w]\")", R"("abbc")", R"(["a[bb]c"])"},
      {"sub(\"x*\"; \"-\")", R"("abc")", R"(["-a-b-c-"])"},
      {"sub(\"b*\"; \"-\")", R"("abc")", R"(["-a-c-"])"},
      {"sub(\"a\"; 1)", R"("a")", "error: sub argument 2 must be a string"},
      {"upcase, downcase", R"("Straße ǅ é")", R"(["STRAßE Ǆ É","straße ǆ é"])"},
      {"trim", "\"\\u3000 a b\\u00a0\\n\"", R"(["a b"])"},
      {"tonumber", R"("0x1F")", "[31]"},
      {"tonumber", R"("0o17")", "[15]"},
      {"tonumber", R"("0b101")", R"(error: cannot convert "0b101" to number)"},
      {"tonumber | type", R"("1e3")", R"(["!!float"])"},
      {"tonumber", R"("-0x10")", R"(error: cannot convert "-0x10" to number)"},
      {"tonumber | type", R"("9223372036854775808")", R"(["!!float"])"},
      {"tonumber", "true", "error: tonumber requires string or number input"},
      {"tostring", "null", R"(["null"])"},
      {"tostring", R"({"b":[1,"2"],"a10":1,"a9":{"x":"y: z"}})", R"(["a9:\n    x: \"y: z\"\na10: 1\nb:\n    - 1\n    - \"2\""])"},
      {"contains(\"fo\")", R"(["foo","bar"])", "error: !!str cannot check contained in !!seq"},
      {"contains([\"fo\"])", R"(["foo","bar"])", "[true]"},
      {"contains({\"a\": 1})", R"({"a":1,"b":2})", "[true]"},
      {"contains([3])", "[1,[2,3]]", "[true]"},
      {"contains([1.0])", "[1]", "[false]"},
      {"contains(1), contains(1.0)", "1", "[true,false]"},
      {"contains([1])", "1", "error: !!seq cannot check contained in !!int"},
      {"contains(1)", R"("a")", "error: contains argument 1 must be a string"},
      {"to_entries", "null", "[]"},
      {"to_entries | from_entries", R"(["a"])", "error: entry 0 key must be a string in override-expr"},
      {"to_entries", R"({"b":1,"a":2})", R"([[{"key":"a","value":2},{"key":"b","value":1}]])"},
      {"to_entries", "1", "error: !!int has no keys"},
      {"from_entries", R"([1])", "error: entry 0 must be a mapping"},
      {"from_entries", R"([{"value":1}])", "error: entry 0 has no key"},
      {"from_entries", R"([{"key":"a"}])", "error: entry 0 has no value"},
      {"from_entries", "{}", "error: from_entries only supports arrays"},
      {"to_entries(1)", "{}", "error: to_entries expects no arguments"},
      {"with_entries(.missing[])", R"({"a":1})", "[{}]"},
      {"with_entries(.value |= . + 1)", R"({"a":1})", R"([{"a":2}])"},
      {"with_entries(.)", "[]", "error: with_entries only supports mappings, got !!seq"},
      {"map(.)", R"({"b":2,"a":1})", "[[1,2]]"},
      {"map(. , . * 10)", R"([1,2])", "[[1,2,10,20]]"},
      {"map(.)", R"("x")", "error: map: expected array or mapping, got !!str"},
      {"map", "[]", "error: map expects an expression"},
      {"filter(. > 1)", "[1,2,3]", "[[2,3]]"},
      {"all_c(. > 1), any_c(. > 1)", "[]", "[true,false]"},
      {"all_c(. > 0), any_c(. > 2)", "[1,2,3]", "[true,true]"},
      {"all_c(. > 1)", "{}", "error: all_c only supports arrays, got !!map"},
      {"any_c", "[]", "error: any_c expects a condition"},
      {"map_values(. + 1)", R"({"a":1,"b":2})", R"([{"a":2,"b":3}])"},
      {"map_values(select(false))", "[1]", "[[1]]"},
      {"map_values(.)", "1", "error: map_values only supports arrays and mappings, got !!int"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stream(c.expr, J(c.in)), c.want) << c.expr << " on " << c.in;
}

// These rows need no input, so they run on a default Value and depend on their literals alone.
TEST(OverrideValues, Operators) {
  struct Case {
    std::string_view expr;
    std::string_view want;
  };
  // A null on the left yields the right operand, even for minus, but 5 + null is an error.
  // Equality is loose between strings and scalars ("1" == 1) yet strict between integer and float,
  // and two lists do not compare equal. A pipe binds tighter than a comma, so in "7 / 2, 4 / 2 |
  // type" only the second quotient reaches type. "ab" * 5000001 passes the limit on the count and
  // fails on the size, at 10000002 bytes.
  const Case cases[] = {
      {"null + 5, null - 5", "[5,5]"},
      {"5 + null", "error: operator + cannot be used with !!int and !!null"},
      {"\"a\" + null, 1 + \"a\", \"a\" + true, \"a\" + 1.5", R"(["a","1a","atrue","a1.5"])"},
      {"\"a\" + [1]", "error: cannot add string and !!seq"},
      {"[1, 2] + 3, [1, 2] + [3], [1] + null", "[[1,2,3],[1,2,3],[1]]"},
      {"[1, 2, 2, 3] - [2]", "[[1,3]]"},
      {"[1] - 1", "error: !!int cannot be subtracted from !!seq"},
      {"{} + null", "error: cannot add mapping and !!null"},
      {"{\"a\": 1} * null", R"([{"a":1}])"},
      {"null * [1]", "[[1]]"},
      {"{\"a\": {\"x\": 1, \"y\": 2}} + {\"a\": {\"x\": 3}}", R"([{"a":{"x":3}}])"},
      {"{\"a\": {\"x\": 1, \"y\": 2}} * {\"a\": {\"x\": 3}}", R"([{"a":{"x":3,"y":2}}])"},
      {"{} * 1", "error: cannot multiply mapping and !!int"},
      {"[1] * [2, 3]", "[[2,3]]"},
      {"\"ab\" * 3, 3 * \"ab\", \"ab\" * 0", R"(["ababab","ababab",""])"},
      {"\"ab\" * 10000001", "error: string multiplier cannot exceed 10 million"},
      {"\"ab\" * 5000001", "error: string multiplier result cannot exceed 10 million bytes"},
      {"\"ab\" * 1.0", "error: string multiplier must be a non-negative integer"},
      {"\"ab\" * -1", "error: string multiplier must be a non-negative integer"},
      {"\"a,b\" / \",\", \"\" / \",\"", R"([["a","b"],[]])"},
      {"\"a\" / 1", "error: operator / cannot be used with !!str and !!int"},
      {"7 / 2, 4 / 2 | type", R"([3.5,"!!float"])"},
      {"1 / 0 | tostring", R"([".inf"])"},
      {"7 % 0", "error: cannot modulo by zero"},
      {"7.5 % 2, -7 % 3, 5 % -1, -9223372036854775808 % -1", "[1.5,-1,0,0]"},
      {"2 + 3, 2 + 3.0 | type", R"([5,"!!float"])"},
      {"9007199254740993 + 0", "[9007199254740992]"},
      {"9223372036854775807 + 0, 9223372036854775807 * 2", "[9223372036854775807,-2]"},
      {"true + false", "error: operator + cannot be used with !!bool and !!bool"},
      {"1 == 1.0, \"1\" == 1, null == null, null == false, [1] == [1], [1] != [1], \"true\" == true, 1.0 == \"1\"",
       "[false,true,true,false,false,true,true,true]"},
      {"null <= null, null < 1, 1 > null, \"abc\" < \"abd\", 1 < 1.5, \"ab\" < \"abc\", 2 >= 2", "[true,false,false,true,true,true,true]"},
      {"true < false", "error: cannot compare !!bool and !!bool"},
      {"1 < \"a\"", "error: cannot compare number and !!str"},
      {"[1] < 1", "error: cannot compare !!seq and !!int"},
      {"1000000.0 | tostring", R"(["1e+06"])"},
      {"\"\\(100000.0) \\(0.00001) \\(123456.5) \\(3.0) \\(123456789.0)\"", R"(["100000 1e-05 123456.5 3 1.23456789e+08"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stream(c.expr, Value()), c.want) << c.expr;
}

// Calls the value helpers directly, for values that expression text or JSON cannot easily produce,
// such as unsigned integers and NaN.
TEST(OverrideValues, Model) {
  EXPECT_EQ(overrideType(Value(uint64_t{1})), "!!int");
  EXPECT_EQ(overrideType(overrideNoMatch()), "!!nomatch");
  EXPECT_TRUE(overrideEqual(Value(int64_t{1}), Value(uint64_t{1})));
  // Signedness is ignored when two scalars are compared, as the line above shows, but not between
  // the elements of lists.
  EXPECT_FALSE(overrideEqual(Value(List{int64_t{1}}), Value(List{uint64_t{1}})));
  // The helper accepts a string against a list and matches substrings of its elements. The
  // contains function refuses that pairing, so its type check is not made in here.
  EXPECT_TRUE(overrideContains(J(R"(["foo","bar"])"), Value("fo")));
  EXPECT_FALSE(overrideContains(J("[1]"), Value(1.0)));
  // This text differs from what tostring gives for the same number, which is the YAML form ".inf".
  EXPECT_EQ(formatOverrideReal(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatOverrideReal(std::nan("")), "NaN");
  OverrideBudget budget;
  // A value near 2^64 saturates instead of trapping.
  auto r = evaluateOverrideBinary("+", Value(uint64_t{18446744073709551615u}), Value(int64_t{1}), budget);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AsInt(), std::numeric_limits<int64_t>::min());
  // Strings that would read back as another type or as structure are quoted: the empty string,
  // "true", "1_0", "- x" and ".inf". Keys come out sorted, and empty containers stay on the line
  // of their key.
  auto y = overrideYAMLText(J(R"({"s":["","true","1_0","- x",".inf"],"e":{},"l":[],"f":1e300})"));
  ASSERT_TRUE(y);
  EXPECT_EQ(*y, "e: {}\nf: 1e+300\nl: []\ns:\n    - \"\"\n    - \"true\"\n    - \"1_0\"\n    - \"- x\"\n    - \".inf\"\n");
  // A mapping inside a list starts on the line of its dash, with its later keys aligned under the
  // first, and a list inside a list puts two dashes on one line.
  auto nested = overrideYAMLText(J(R"([{"a":1,"b":[2,{"c":3}]},[4]])"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, "- a: 1\n  b:\n      - 2\n      - c: 3\n- - 4\n");
}

// Each expression here is short or cheap to parse but would grow without bound when evaluated. All
// statements of one application draw on the same budget, so splitting the work over many
// statements does not get around it.
TEST(OverrideBounds, Budget) {
  // Doubling a list grows exponentially; the budget stops it.
  std::string doubling = ".a = [1]";
  // Forty doublings of a one-element list would end with 2^40 elements.
  for (int i = 0; i < 40; i++) doubling += " | .a += .a";
  EXPECT_EQ(Applied(doubling, "{}"), "error: override-expr evaluation limit exceeded");
  std::string cross = ".a = [";
  // Eight streams of ten values each are added together, and each + pairs every left result with
  // every right one, so the list would hold 10^8 sums.
  for (int i = 0; i < 8; i++) cross += std::string(i ? " + " : "") + "(1,2,3,4,5,6,7,8,9,10)";
  cross += "]";
  EXPECT_EQ(Applied(cross, "{}"), "error: override-expr evaluation limit exceeded");
  // There are just eleven additions here, but the last result would be 12 million bytes, so the
  // size of a string has to count and not merely the number of steps. The repetition itself stays
  // below its own limit of 10 million.
  EXPECT_EQ(Applied(".a = (\"x\" * 1000000) | .a = .a + .a + .a + .a + .a + .a + .a + .a + .a + .a + .a + .a", "{}"),
            "error: override-expr evaluation limit exceeded");
  // Storing at this index would first pad the list with 100 million nulls; the limit has to be met
  // before that much memory is taken.
  EXPECT_EQ(Applied(".a[100000000] = 1", "{}"), "error: update .a[100000000]: override-expr evaluation limit exceeded");
  std::string deep = ".a = 1";
  // Each round holds eight copies of the previous value, so 30 rounds would hold 8^30 leaves. Only
  // the end of the message is compared, which leaves open whether an "update" prefix comes before
  // it.
  for (int i = 0; i < 30; i++) deep += " | .a = [.a, .a, .a, .a, .a, .a, .a, .a]";
  EXPECT_TRUE(Applied(deep, "{}").ends_with("override-expr evaluation limit exceeded")) << Applied(deep, "{}");
  std::string nest = ".a = 1";
  // Here the value does not branch: each statement adds one list around it, so what grows is the
  // depth, up to 2005 levels.
  for (int i = 0; i < 2005; i++) nest += " | .a = [.a]";
  EXPECT_TRUE(Applied(nest, "{}").ends_with("override-expr evaluation limit exceeded"));
  // The keys of a path do not count as parser nesting, so 2101 of them parse although the nesting
  // bound is 100, and it is the evaluation that has to stop them.
  std::string long_path = ".x";
  for (int i = 0; i < 2100; i++) long_path += ".y";
  // The prefix names the whole path, about 4200 characters, so the check looks at its first
  // letters and then searches for the reason.
  EXPECT_EQ(Applied(long_path + " = 1", "{}").substr(0, 8), "error: u");
  EXPECT_NE(Applied(long_path + " = 1", "{}").find("override-expr evaluation limit exceeded"), std::string::npos);
  // The parenthesised form resolves its target before it updates, and that route has to respect
  // the same limit.
  EXPECT_NE(Applied("(" + long_path + ") = 1", "{}").find("override-expr evaluation limit exceeded"), std::string::npos);
  // Each application gets a fresh budget.
  auto e = OverrideExpression::Parse(".n = ((.tags | length) + 1)");
  ASSERT_TRUE(e);
  // The expression is parsed once and applied 1000 times. If the spending carried over from one
  // application to the next, a long enough run would hit the limit.
  for (int i = 0; i < 1000; i++) {
    Value m = J(R"({"tags":[1,2]})");
    ASSERT_TRUE(e->Apply(m.AsMap()));
  }
}

}  // namespace override_test
}  // namespace engine::adapter::provider

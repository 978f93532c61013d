/*
 * Tests the JSON reader: what it keeps from a document, the exact text and position of its errors,
 * its nesting limit, and how number literals and UTF-8 are judged.
 */
#include "updater/src/lib/json.h"

#include <gtest/gtest.h>

namespace zup::updater {
namespace {

TEST(Json, ParsesDocumentsAndKeepsDuplicates) {
  // The escapes cover a two-byte character and a surrogate pair, which must come out as one
  // four-byte character.
  auto v = ParseJson(" {\"a\": [1, -2.5e3, \"x\\u00e9\\ud83d\\ude00\"], \"a\": null, \"b\": true} \n");
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->kind, JsonValue::Kind::kObject);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "a");
  EXPECT_EQ(v->members[1].key, "a");
  const auto& arr = v->members[0].value;
  ASSERT_EQ(arr.items.size(), 3u);
  // The literal is kept as written, not converted.
  EXPECT_EQ(arr.items[1].text, "-2.5e3");
  EXPECT_EQ(arr.items[2].text, "x\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->members[2].value.kind, JsonValue::Kind::kBool);
}

TEST(Json, ErrorsNameTheFaultAndItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The column counts the bytes consumed on the line, the one at fault included: in {"a" 1} the 1
  // is the sixth byte. Text that ends too early reports its full length, so empty text gives
  // column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Message(), c.want) << c.text;
  }
}

TEST(Json, NestingIsBounded) {
  // 200 levels exceed the parser's limit of 128; without a limit the error would be an early end
  // of the text.
  std::string deep(200, '[');
  auto v = ParseJson(deep);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Message().starts_with("recursion limit exceeded")) << v.error().Message();
}

TEST(Json, ClassifiesNumbers) {
  struct Case {
    std::string_view literal;
    bool whole, negative;
    std::optional<uint64_t> value;
  };
  // 18446744073709551615 is the largest 64-bit value; one more is still whole but has no value.
  const Case cases[] = {
      {"0", true, false, 0},
      {"1234", true, false, 1234},
      {"18446744073709551615", true, false, UINT64_MAX},
      {"18446744073709551616", true, false, std::nullopt},
      {"-1", true, true, std::nullopt},
      {"-0", true, false, 0},
      {"1.0", false, false, std::nullopt},
      {"1e3", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    JsonNumber n = ClassifyNumber(c.literal);
    EXPECT_EQ(n.whole, c.whole) << c.literal;
    EXPECT_EQ(n.negative, c.negative) << c.literal;
    EXPECT_EQ(n.value, c.value) << c.literal;
  }
}

TEST(Json, Utf8Validity) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The refused cases are a sequence cut short, overlong forms of "/" in two and three bytes, an
  // encoded surrogate, and a byte that UTF-8 does not use.
  const Case cases[] = {
      {"plain", true},         {"\xc3\xa9", true},         {"\xf0\x9f\x98\x80", true}, {"\xc3", false},
      {"\xc0\xaf", false},     {"\xed\xa0\x80", false},    {"\xff", false},            {"\xe0\x80\xaf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace zup::updater

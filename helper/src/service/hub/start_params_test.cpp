/*
 * Feeds whole bodies to ParseStartParams and compares either the two fields or the complete error
 * text. Because the texts include line and column, a change in how many bytes the reader consumes
 * before it fails shows up here, even if the wording stays the same.
 */
#include "helper/src/service/hub/start_params.h"

#include <gtest/gtest.h>

namespace zup::helper {
namespace {

TEST(StartParams, Accepted) {
  struct Case {
    std::string_view body;
    std::string path, arg;
  };
  const Case cases[] = {
      {R"({"path":"/opt/zup/VantixCore","arg":"40123"})", "/opt/zup/VantixCore", "40123"},
      {" \n{ \"arg\" : \"\", \"path\" : \"p\" } \r\n", "p", ""},
      {R"({"path":"a","arg":"b","extra":{"deep":[1,2.5e3,true,null,"x"]}})", "a", "b"},
      {R"(["C:\\Zup\\VantixCore.exe","7"])", "C:\\Zup\\VantixCore.exe", "7"},
      {R"({"path":"\u00e9\ud83d\ude00\n\/","arg":"a b \"q\""})", "\xc3\xa9\xf0\x9f\x98\x80\n/", "a b \"q\""},
      {"{\"path\":\"\xe6\x97\xa5\",\"arg\":\"1\"}", "\xe6\x97\xa5", "1"},
  };
  for (const auto& c : cases) {
    auto r = ParseStartParams(c.body);
    // An assertion rather than an expectation, since the lines below read the result, which exists
    // only on success.
    ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
    EXPECT_EQ(r->path, c.path) << c.body;
    EXPECT_EQ(r->arg, c.arg) << c.body;
  }
}

TEST(StartParams, Refused) {
  struct Case {
    std::string_view body;
    std::string_view message;  // the whole description, place included
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
      {R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
      {R"({"path":"a","path":"b","arg":"c"})", "duplicate field `path` at line 1 column 19"},
      {R"({"path":"a","arg":"b","arg":"c"})", "duplicate field `arg` at line 1 column 28"},
      {R"({"path":5,"arg":"b"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"path":"a","arg":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"path":"a","arg":[]})", "invalid type: sequence, expected a string at line 1 column 20"},
      {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
      {R"("text")", "invalid type: string \"text\", expected struct StartParams at line 1 column 6"},
      {"12.5", "invalid type: floating point `12.5`, expected struct StartParams at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
      {R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array at line 1 column 13"},
      {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"({"path":"a",})", "trailing comma at line 1 column 13"},
      {R"({"path" "a"})", "expected `:` at line 1 column 9"},
      {R"({path:"a"})", "key must be a string at line 1 column 2"},
      {R"({"path":"a)", "EOF while parsing a string at line 1 column 10"},
      {"{\"path\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"path\":\"\xff\",\"arg\":\"\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"path":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"path":"\ud800","arg":""})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"path":tru})", "expected ident at line 1 column 12"},
      {R"({"path":01})", "invalid number at line 1 column 10"},
      {"nope", "expected ident at line 1 column 2"},
      {"{\"path\":\"a\",\n\"arg\":}", "expected value at line 2 column 7"},
  };
  for (const auto& c : cases) {
    auto r = ParseStartParams(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.message) << c.body;
  }
}

TEST(StartParams, DeepNestingIsRefusedNotFollowed) {
  // The value of x starts at depth 1, so the reader gives up at the 129th bracket and never sees
  // the rest. Without the limit it would recurse 100000 levels.
  std::string body = R"({"path":"a","arg":"b","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = ParseStartParams(body);
  ASSERT_FALSE(r);
  // Only the start of the message is compared, so the test does not depend on the exact limit.
  EXPECT_TRUE(r.error().Message().starts_with("recursion limit exceeded")) << r.error().Message();
}

}  // namespace
}  // namespace zup::helper

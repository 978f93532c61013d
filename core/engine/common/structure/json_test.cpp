/*
 * Checks the exact text the JSON writer produces and the values the reader builds. Writer cases go
 * through ToJSON, so they cover both the text and the error path. Reader cases cover number kinds,
 * key order, broken input and the nesting limit.
 */
#include "core/engine/common/structure/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace engine::common::structure::json_test {

TEST(StructureJSON, WriterForms) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(-3), "-3"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(100.0), "100"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(0.000001), "0.000001"},
      {Value("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Value("tab\tnl\n\x01"), R"("tab\tnl\n\u0001")"},
      {Value("\xe2\x80\xa8 \xff \xc3\xa9"), "\"\\u2028 \\ufffd \xc3\xa9\""},
      {Value(List{1, "a", List{}, Map{}}), R"([1,"a",[],{}])"},
      {Value(Map{{"z", 1}, {"a", nullptr}}), R"({"z":1,"a":null})"},
  };
  for (const auto& c : cases) {
    auto j = ToJSON(c.v);
    ASSERT_TRUE(j) << c.want;
    EXPECT_EQ(*j, c.want);
  }
  // The {true} sets sort_map_keys; the table above shows the unsorted order with "z" first.
  EXPECT_EQ(ToJSON(Value(Map{{"z", 1}, {"a", 2}}), {true}).value(), R"({"a":2,"z":1})");
  auto nan = ToJSON(Value(List{NAN}));
  // The NaN sits inside a list, so its failure must survive until the whole value is written.
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

TEST(StructureJSON, Reader) {
  auto v = LoadJSON(R"({"b": [1, -2, 18446744073709551615, 2.5, "x", true, null], "a": {}})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, (Value(Map{{"b", List{1, -2, uint64_t{18446744073709551615u}, 2.5, "x", true, nullptr}}, {"a", Map{}}})));
  // "b" stays first although "a" sorts lower, so the order comes from the text.
  EXPECT_EQ(v->AsMap()[0].first, "b");
  EXPECT_FALSE(LoadJSON("{\"a\": 1"));
  EXPECT_FALSE(LoadJSON("[1] x"));
  // The brackets are balanced, so only the depth limit can refuse this text.
  auto deep = LoadJSON(std::string(3000, '[') + std::string(3000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "json: exceeded max depth of 2000");
}

}  // namespace engine::common::structure::json_test

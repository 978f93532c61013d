/*
 * Feeds YAML texts to LoadYAML and compares the Value trees it gives, or its error messages, with
 * expected ones. The scalar and refusal tests run from tables of cases and print the input when
 * one fails. The last test builds values without the parser and pins down equality, copying and
 * type names, on which the other tests' comparisons rest.
 */
#include "core/engine/common/structure/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace engine::common::structure {
namespace {

// An unquoted scalar gets its type from its spelling, while quotes, a block scalar or !!str keep
// it a string. A leading 0 means octal, so 017 gives 1*8+7 = 15; 08 has no octal reading and is
// expected as the float 8.0. 18446744073709551615 still fits uint64_t, but twenty nines do not and
// become 1e20. Map keys stay strings, even a bare 1.
TEST(StructureYAML, ScalarResolution) {
  struct Case {
    std::string text;
    Value want;
  };
  const Case cases[] = {
      {"a: ~", Map{{"a", nullptr}}},
      {"a:", Map{{"a", nullptr}}},
      {"a: null", Map{{"a", nullptr}}},
      {"a: 'null'", Map{{"a", "null"}}},
      {"a: True", Map{{"a", true}}},
      {"a: FALSE", Map{{"a", false}}},
      {"a: yes", Map{{"a", "yes"}}},
      {"a: 'true'", Map{{"a", "true"}}},
      {"a: 0x1F", Map{{"a", 31}}},
      {"a: 0o17", Map{{"a", 15}}},
      {"a: 017", Map{{"a", 15}}},
      {"a: 0b101", Map{{"a", 5}}},
      {"a: 1_000", Map{{"a", 1000}}},
      {"a: -42", Map{{"a", -42}}},
      {"a: +7", Map{{"a", 7}}},
      {"a: 18446744073709551615", Map{{"a", uint64_t{18446744073709551615u}}}},
      {"a: 99999999999999999999", Map{{"a", 1e20}}},
      {"a: 1.5", Map{{"a", 1.5}}},
      {"a: 1e3", Map{{"a", 1000.0}}},
      {"a: .5", Map{{"a", 0.5}}},
      {"a: 08", Map{{"a", 8.0}}},
      {"a: -.inf", Map{{"a", -INFINITY}}},
      {"a: \"7890\"", Map{{"a", "7890"}}},
      {"a: |\n  12\n", Map{{"a", "12\n"}}},
      {"a: !!str 12", Map{{"a", "12"}}},
      {"a: 1.2.3.4", Map{{"a", "1.2.3.4"}}},
      {"a: 0x", Map{{"a", "0x"}}},
      {"a: 2024-01-01", Map{{"a", "2024-01-01"}}},
      {"1: x", Map{{"1", "x"}}},
      {"[1, b, [c]]", List{1, "b", List{"c"}}},
      {"", Value()},
      {"# only a comment\n", Value()},
      {"plain", Value("plain")},
  };
  for (const auto& c : cases) {
    auto v = LoadYAML(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // NaN is unequal even to itself, so it can't be a row of the table and is tested with isnan.
  auto nan = LoadYAML(".nan");
  ASSERT_TRUE(nan && nan->IsFloat());
  EXPECT_TRUE(std::isnan(nan->AsFloat()));
}

// A repeated key keeps its first position but takes the last value: a stays second, between b and
// c, and holds 4.
TEST(StructureYAML, MappingKeepsDocumentOrder) {
  auto v = LoadYAML("b: 1\na: 2\nc: 3\na: 4\n");
  ASSERT_TRUE(v) << v.error().Message();
  const Map& m = v->AsMap();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[1].second, Value(4));
  EXPECT_EQ(m[2].first, "c");
}

TEST(StructureYAML, LargeMapLookups) {
  std::string doc;
  for (int i = 0; i < 100; i++) doc += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  auto v = LoadYAML(doc);
  ASSERT_TRUE(v) << v.error().Message();
  Map& m = v->AsMap();
  for (int i = 0; i < 100; i++) ASSERT_EQ(*m.Find("k" + std::to_string(i)), Value(i));
  // Erasing an entry in the middle must not upset lookups of the ones after it, hence the check of
  // k51. Set gives false when it replaces an existing key's value and true when it adds the key,
  // which then goes last.
  EXPECT_TRUE(m.Erase("k50"));
  EXPECT_EQ(m.Find("k50"), nullptr);
  EXPECT_EQ(*m.Find("k51"), Value(51));
  EXPECT_FALSE(m.Set("k51", 5));
  EXPECT_TRUE(m.Set("new", 1));
  EXPECT_EQ(m[m.size() - 1].first, "new");
}

// A key written in the map itself beats a merged one, wherever the merge stands: p gets port 2,
// and q keeps port 3 though its merge comes later. In a list of merged maps the earlier one wins,
// so q's type is ss and only cipher comes from the second map.
TEST(StructureYAML, AliasesAndMerges) {
  auto v = LoadYAML(R"(
base: &b {type: ss, port: 1, udp: true}
list: &l [1, 2]
p:
  <<: *b
  port: 2
q:
  port: 3
  <<: [*b, {cipher: x, type: vmess}]
r: *l
)");
  ASSERT_TRUE(v) << v.error().Message();
  const Map& m = v->AsMap();
  EXPECT_EQ(*m.Find("p"), (Value(Map{{"type", "ss"}, {"port", 2}, {"udp", true}})));
  EXPECT_EQ(*m.Find("q"), (Value(Map{{"port", 3}, {"type", "ss"}, {"udp", true}, {"cipher", "x"}})));
  EXPECT_EQ(*m.Find("r"), Value(List{1, 2}));
}

TEST(StructureYAML, Refusals) {
  // Nine levels of ten aliases each: 10^9 leaves from a few hundred bytes.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // The first round adds b as a list of ten aliases to a, the next c as ten aliases to b, and so
  // on up to i.
  for (char c = 'b'; c <= 'i'; c++) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; i++) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  // An empty err asks only for a refusal whose message starts with "yaml: "; otherwise the whole
  // message must match.
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {laughs, "yaml: document contains excessive aliasing"},
      {std::string(5000, '[') + std::string(5000, ']'), ""},
      {"a: [1, 2", ""},
      {"a: *nowhere", ""},
      {"a: b: c", ""},
      {"p:\n  <<: 1\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"? [a]\n: 1\n", "yaml: invalid map key: a mapping or sequence"},
  };
  for (const auto& c : cases) {
    auto v = LoadYAML(c.text);
    ASSERT_FALSE(v) << c.text.substr(0, 60);
    if (!c.err.empty()) {
      EXPECT_EQ(v.error().Message(), c.err);
    }
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(v.error().Message().rfind("yaml: ", 0), 0u) << v.error().Message();
  }
  auto syntax = LoadYAML("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().Message().find("line "), std::string::npos) << syntax.error().Message();
  EXPECT_NE(syntax.error().Message().find("column "), std::string::npos) << syntax.error().Message();
}

TEST(StructureValue, BuildAndCompare) {
  Value a = Map{{"name", "a"}, {"ports", List{1, 2u, 3.5}}, {"on", true}, {"none", nullptr}};
  Value b = Map{{"on", true}, {"none", nullptr}, {"name", "a"}, {"ports", List{1, 2u, 3.5}}};
  EXPECT_EQ(a, b);  // order aside
  Value c = a;
  // Changing the element in c must leave a as it was. The new value is also 2, so the inequality
  // comes from the number's kind alone.
  c.AsMap().Find("ports")->AsList()[1] = 2;  // int, not uint
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.AsMap().Find("ports")->AsList()[1], Value(2u));  // copies are deep
  EXPECT_EQ(Value(List{}).TypeName(), "[]interface {}");
  EXPECT_EQ(Value(Map{}).KindName(), "map");
  // Opaque values are equal when they share the same object: o3 holds another int of the same
  // value and type name, yet differs from o1.
  auto obj = std::make_shared<int>(1);
  Value o1 = Opaque{obj, "*int"}, o2 = Opaque{obj, "*int"}, o3 = Opaque{std::make_shared<int>(1), "*int"};
  EXPECT_EQ(o1, o2);
  EXPECT_FALSE(o1 == o3);
  EXPECT_EQ(o1.TypeName(), "*int");
}

}  // namespace
}  // namespace engine::common::structure

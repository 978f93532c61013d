/*
 * Fills the map through the YAML decoder, the JSON reader and plain Set calls, and checks that
 * keys keep first-insertion order each way. The YAML cases decode into a small struct whose field
 * table leads the decoder to the map's own hook.
 */
#include "core/engine/common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/yaml.h"

namespace engine::common::orderedmap::orderedmap_test {

using structure::Value;
using Policy = OrderedMap<std::string, Value>;

struct DNSLike {
  Policy NameserverPolicy;
};

// The pointer is never read; its type alone selects this overload. The table is built on the first
// call and lives until exit, so returning a reference is fine.
const structure::Table<DNSLike>& StructureFields(const DNSLike*) {
  static const structure::Table<DNSLike> t{
      "orderedmap.DNSLike", "yaml", {structure::F("nameserver-policy,omitempty", &DNSLike::NameserverPolicy)}};
  return t;
}

namespace {

std::vector<std::string> Keys(const Policy& m) {
  std::vector<std::string> out;
  for (const auto& p : m) out.push_back(p.Key);
  return out;
}

// An error from loading the text or from decoding it comes back in the same Result, so callers
// check once.
Result<DNSLike> ReadYAML(const std::string& yaml) {
  auto v = structure::LoadYAML(yaml);
  if (!v) return v.error();
  structure::DecoderSettings s;
  s.Tag = "yaml";
  s.YAMLRules = true;
  DNSLike d;
  if (auto r = structure::Decoder(s).Decode(*v, &d); !r) return r.error();
  return d;
}

TEST(OrderedMap, YAMLKeepsDocumentOrder) {
  auto d = ReadYAML("nameserver-policy:\n  b: 1\n  a: [x]\n  c: {k: v}\n");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(Keys(d->NameserverPolicy), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(d->NameserverPolicy.MarshalJSON().value(), R"({"b":1,"a":["x"],"c":{"k":"v"}})");

  // A repeated key is no error: a keeps its first place and ends with the later value 2.
  auto dup = ReadYAML("nameserver-policy:\n  a: 1\n  b: 0\n  a: 2\n");
  ASSERT_TRUE(dup) << dup.error().Message();
  EXPECT_EQ(Keys(dup->NameserverPolicy), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dup->NameserverPolicy.Get("a"), Value(2));
}

TEST(OrderedMap, YAMLErrors) {
  struct Case {
    std::string yaml, err;
  };
  // The number in the message is 2 for a list and 8 for any other non-mapping, so text and
  // integers read alike.
  const Case cases[] = {
      {"nameserver-policy: [a, b]", "pipeline must contain YAML mapping, has 2"},
      {"nameserver-policy: plain", "pipeline must contain YAML mapping, has 8"},
      {"nameserver-policy: 3", "pipeline must contain YAML mapping, has 8"},
  };
  for (const auto& c : cases) {
    auto d = ReadYAML(c.yaml);
    ASSERT_FALSE(d) << c.yaml;
    EXPECT_EQ(d.error().Message(), c.err) << c.yaml;
  }
  // A key without a value leaves the map unfilled, hence null instead of {}.
  auto absent = ReadYAML("nameserver-policy:\n");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->NameserverPolicy.Len(), 0u);
  EXPECT_FALSE(absent->NameserverPolicy.Initialised());
  EXPECT_EQ(absent->NameserverPolicy.MarshalJSON().value(), "null");
  EXPECT_TRUE(Keys(absent->NameserverPolicy).empty());
}

TEST(OrderedMap, JSON) {
  Policy m;
  ASSERT_TRUE(m.UnmarshalJSON(R"( {"b": 1, "a": "<x&y>", "c": null, "a": 2.5} )"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.MarshalJSON().value(), R"({"b":1,"a":2.5,"c":null})");
  Policy esc;
  esc.Set("<k>", Value("a&b"));
  EXPECT_EQ(esc.MarshalJSON().value(), R"({"\u003ck\u003e":"a\u0026b"})");

  Policy empty;
  ASSERT_TRUE(empty.UnmarshalJSON("{}"));
  EXPECT_TRUE(empty.Initialised());
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_EQ(empty.MarshalJSON().value(), "{}");

  for (std::string bad : {"[1]", "1", "\"x\"", ""}) {
    Policy p;
    auto r = p.UnmarshalJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "expect JSON object open with '{'") << bad;
  }
  // This gets past the opening-brace check and fails in the JSON loader, so the fixed message
  // above does not apply.
  Policy broken;
  EXPECT_FALSE(broken.UnmarshalJSON("{\"a\": }"));
}

TEST(OrderedMap, SetReportsThePreviousValue) {
  Policy m;
  auto [prev, had] = m.Set("a", Value(1));
  EXPECT_FALSE(had);
  EXPECT_FALSE(prev);
  auto [prev2, had2] = m.Set("a", Value(2));
  EXPECT_TRUE(had2);
  EXPECT_EQ(prev2, Value(1));
  // Copying rebuilds the index over the copy's own list; copied iterators would still point into
  // m, and changes through the copy would reach it.
  Policy copy = m;
  copy.Set("b", Value(3));
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(Keys(copy), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace engine::common::orderedmap::orderedmap_test

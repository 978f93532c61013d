/*
 * Pins down which names each kind of trie pattern matches, which pattern wins when several do, and
 * the exact error text for malformed patterns.
 */
#include "core/engine/component/resolver/trie.h"

#include <gtest/gtest.h>

namespace engine::component::resolver {
namespace {

// "+." matches the domain itself and names below it at any depth, a leading dot only the names
// below it, and "*" exactly one label. Under both.example the most specific pattern wins: x gets 6
// from the exact entry, y gets 4 from the star, and y.x gets 5 from the dot.
TEST(DomainTrie, PatternForms) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("+.plus.example", 1));
  ASSERT_TRUE(t.Insert(".dot.example", 2));
  ASSERT_TRUE(t.Insert("*.star.example", 3));
  ASSERT_TRUE(t.Insert("*.both.example", 4));
  ASSERT_TRUE(t.Insert(".both.example", 5));
  ASSERT_TRUE(t.Insert("x.both.example", 6));
  ASSERT_TRUE(t.Insert("a.*.mid.example", 7));
  struct Case {
    const char* name;
    int want;  // 0: none
  };
  const Case cases[] = {
      {"plus.example", 1},  {"x.y.plus.example", 1}, {"dot.example", 0},    {"x.dot.example", 2},
      {"x.star.example", 3}, {"star.example", 0},    {"y.x.star.example", 0}, {"y.both.example", 4},
      {"y.x.both.example", 5}, {"x.both.example", 6}, {"X.Both.Example", 6}, {"a.q.mid.example", 7},
      {".dot.example", 0},  {"", 0},
  };
  for (const auto& c : cases) {
    auto n = t.Search(c.name);
    // A miss is turned into 0, which is why no pattern above stores 0.
    EXPECT_EQ(n ? n->data : 0, c.want) << c.name;
  }
}

TEST(DomainTrie, RefusesInvalidPatterns) {
  struct Case {
    const char* pattern;
    const char* reason;
  };
  const Case cases[] = {
      {"a..b", "label 2 is empty"},
      {"a.b.", "trailing dot is not allowed"},
      {"a+.b", "\"+\" wildcard must occupy the entire label 1"},
      {"b.+.c", "\"+\" wildcard is only allowed in the first label"},
      {"+", "\"+\" wildcard must be followed by another label"},
      {"x*.a", "\"*\" wildcard must occupy the entire label 1"},
      {" a.b", "leading whitespace is not allowed"},
      {"", "domain is empty"},
  };
  for (const auto& c : cases) {
    // A fresh trie for each pattern keeps the cases independent.
    DomainTrie<int> t;
    auto r = t.Insert(c.pattern, 1);
    // ASSERT, because the lines below read the error, which a successful insert wouldn't have.
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_TRUE(Is(r.error(), ErrInvalidDomain)) << c.pattern;
    EXPECT_EQ(r.error().Message(), Sprintf("invalid domain %q: %s", c.pattern, c.reason));
  }
}

}  // namespace
}  // namespace engine::component::resolver

/*
 * Checks the domain trie: which pattern wins a lookup, which patterns are refused with which
 * message, and what a repeated insert does. Each lookup table runs on a trie as built and on one
 * after Optimize, and both must answer alike. The refusals are checked on ValidAndSplitDomain
 * directly and again through Insert, which must then leave the trie empty.
 */
#include "core/engine/component/trie/domain.h"

#include <gtest/gtest.h>

namespace engine::component::trie {
namespace {

// Returns 0 for a miss, so the patterns in the tables carry values from 1 up.
int Find(const DomainTrie<int>& t, std::string_view name) {
  auto* n = t.Search(name);
  return n ? n->data : 0;
}

TEST(DomainTrie, WildcardForms) {
  struct Case {
    std::vector<std::pair<std::string, int>> patterns;
    std::vector<std::pair<std::string, int>> lookups;  // 0 = not found
  };
  // Different values show which pattern answered. With "*.a.b" as 4, ".a.b" as 5 and "x.a.b" as 6,
  // "x.a.b" gives 6 because an exact label goes before "*", and "z.a.b" gives 4 because "*" goes
  // before the leading dot. Without the exact pattern, "y.x.a.b" is too deep for "*" and falls
  // back to 5.
  const Case cases[] = {
      {{{"+.a.b", 1}}, {{"a.b", 1}, {"x.y.a.b", 1}, {"b", 0}}},
      {{{".a.b", 2}}, {{"a.b", 0}, {"x.a.b", 2}, {"y.x.a.b", 2}}},
      {{{"*.a.b", 3}}, {{"x.a.b", 3}, {"a.b", 0}, {"y.x.a.b", 0}}},
      {{{"*.a.b", 4}, {".a.b", 5}}, {{"x.a.b", 4}, {"y.x.a.b", 5}}},
      {{{"*.a.b", 4}, {".a.b", 5}, {"x.a.b", 6}}, {{"x.a.b", 6}, {"z.a.b", 4}}},
      {{{"x.*.a.b", 7}}, {{"x.q.a.b", 7}, {"y.q.a.b", 0}, {"x.a.b", 0}}},
      {{{"Example.COM", 8}}, {{"EXAMPLE.com", 8}, {"example.com", 8}}},
      // A plain path that does not end in a pattern backtracks to the wildcard.
      {{{"a.x.b", 9}, {"*.x.b", 10}}, {{"a.x.b", 9}, {"c.x.b", 10}, {"d.a.x.b", 0}}},
      {{{".a.b", 11}}, {{".a.b", 0}}},
  };
  for (const auto& c : cases) {
    for (bool optimize : {false, true}) {
      DomainTrie<int> t;
      for (const auto& [p, v] : c.patterns) EXPECT_TRUE(t.Insert(p, v)) << p;
      if (optimize) t.Optimize();
      for (const auto& [name, want] : c.lookups) EXPECT_EQ(Find(t, name), want) << name << " optimize=" << optimize;
    }
  }
}

TEST(DomainTrie, InvalidPatterns) {
  struct Case {
    std::string_view in, want;
  };
  // Labels are counted from 1 in the messages, so the gap in "a..b" is label 2. The bytes C2 A0
  // are a no-break space in UTF-8, which must count as whitespace too.
  const Case cases[] = {
      {"", "invalid domain \"\": domain is empty"},
      {"a..b", "invalid domain \"a..b\": label 2 is empty"},
      {"a.b.", "invalid domain \"a.b.\": trailing dot is not allowed"},
      {"a+.b", "invalid domain \"a+.b\": \"+\" wildcard must occupy the entire label 1"},
      {"b.+.c", "invalid domain \"b.+.c\": \"+\" wildcard is only allowed in the first label"},
      {"+", "invalid domain \"+\": \"+\" wildcard must be followed by another label"},
      {"x*.a", "invalid domain \"x*.a\": \"*\" wildcard must occupy the entire label 1"},
      {" a.b", "invalid domain \" a.b\": leading whitespace is not allowed"},
      {"a.b\xC2\xA0", "invalid domain \"a.b\xC2\xA0\": trailing whitespace is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = ValidAndSplitDomain(c.in);
    EXPECT_FALSE(r) << c.in;
    if (r) continue;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(Is(r.error(), ErrInvalidDomain));
    DomainTrie<int> t;
    EXPECT_FALSE(t.Insert(c.in, 1));
    EXPECT_TRUE(t.Empty());
  }
  // The leading dot is kept as an empty first label, the one place where an empty label is
  // accepted, and the other labels come back in lower case.
  auto ok = ValidAndSplitDomain(".Sub.Example.com");
  EXPECT_TRUE(ok);
  if (ok) {
    EXPECT_EQ(*ok, (std::vector<std::string>{"", "sub", "example", "com"}));
  }
}

TEST(DomainTrie, ReinsertReplacesValue) {
  DomainTrie<std::string> t;
  EXPECT_TRUE(t.Insert("a.b", "one"));
  // Differs from the first pattern only in case, so it lands on the same node and its value takes
  // over.
  EXPECT_TRUE(t.Insert("A.B", "two"));
  ASSERT_NE(t.Search("a.b"), nullptr);
  EXPECT_EQ(t.Search("a.b")->data, "two");
}

}  // namespace
}  // namespace engine::component::trie

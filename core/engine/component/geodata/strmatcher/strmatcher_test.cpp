/*
 * Checks the string matchers from the bottom up: single matchers, the two hash functions, the
 * keyword automaton, then the perfect-hash group that takes all four pattern kinds. Most tests run
 * a table of subjects with the expected answer and print the subject on failure. The automaton and
 * the group are filled first, then built, then queried, and the tests keep to that order.
 */
#include "core/engine/component/geodata/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

namespace engine::component::geodata::strmatcher {
namespace {

TEST(StrMatcher, SingleMatchersCompareBytesExactly) {
  struct Case {
    Type t;
    const char* pattern;
    const char* subject;
    bool want;
  };
  const Case cases[] = {
      {TypeFull, "example.com", "example.com", true},
      {TypeFull, "example.com", "www.example.com", false},
      {TypeFull, "example.com", "EXAMPLE.com", false},
      {TypeSubstr, "ads", "bads.example", true},
      {TypeSubstr, "ads", "ADS.example", false},
      {TypeDomain, "example.com", "example.com", true},
      {TypeDomain, "example.com", "a.b.example.com", true},
      {TypeDomain, "example.com", "badexample.com", false},
      {TypeDomain, "example.com", "example.com.cn", false},
      {TypeRegex, "^ad[0-9]+\\.", "ad12.example", true},
      {TypeRegex, "[0-9]+", "www.a1.com", true},  // unanchored search
      {TypeRegex, "^ad[0-9]+\\.", "xad12.example", false},
  };
  for (const auto& c : cases) {
    auto m = New(c.t, c.pattern);
    // Stops the test here if construction failed, since the lines below dereference the result.
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.subject), c.want) << (*m)->String() << " on " << c.subject;
  }
  EXPECT_EQ((*New(TypeFull, "a"))->String(), "full:a");
  EXPECT_EQ((*New(TypeSubstr, "a"))->String(), "keyword:a");
  EXPECT_EQ((*New(TypeDomain, "a"))->String(), "domain:a");
  EXPECT_EQ((*New(TypeRegex, "a"))->String(), "regexp:a");
  EXPECT_FALSE(New(TypeRegex, "(unclosed"));
}

TEST(StrMatcher, RollingHashOfDottedSuffix) {
  // The group enters "." + pattern with h * 16777619 + '.'; that must be the hash of the text.
  uint32_t h = RollingHash("example.com");
  // The hash runs from the last byte to the first, so a byte put in front is one more step on the
  // finished hash. From 0, "a" gives 0 * 16777619 + 97 = 97.
  EXPECT_EQ(h * 16777619u + '.', RollingHash(".example.com"));
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), uint32_t('a'));
}

TEST(StrMatcher, MemHashCoversEveryLengthClass) {
  // Each length class reads different words; a changed byte anywhere must change the hash,
  // and the seed must matter.
  for (size_t len : {0, 1, 2, 3, 4, 7, 8, 9, 16, 17, 31, 32, 33, 64, 65, 100}) {
    // At length 0 the inner loop does not run, so only the seed is checked.
    std::string s(len, 'x');
    uint64_t base = MemHashFallback(s, 0);
    EXPECT_NE(base, MemHashFallback(s, 1)) << len;
    for (size_t i = 0; i < len; i++) {
      std::string t = s;
      t[i] = 'y';
      EXPECT_NE(MemHashFallback(t, 0), base) << "len " << len << " at " << i;
    }
  }
}

TEST(ACAutomaton, KeywordsAnywhereIgnoringCase) {
  ACAutomaton ac;
  ac.Add("ad", TypeSubstr);
  ac.Add("bads", TypeSubstr);
  ac.Add("tracker", TypeSubstr);
  ac.Build();
  struct Case {
    const char* s;
    bool want;
  };
  // "b" is only the start of "bads", and the dot in "a.d" breaks up "ad", so neither may match.
  for (const auto& c : {Case{"xads", true}, Case{"bads", true}, Case{"AD.example", true}, Case{"a.d", false},
                        Case{"my-TRACKER.net", true}, Case{"trackr", false}, Case{"", false}, Case{"b", false}}) {
    EXPECT_EQ(ac.Match(c.s), c.want) << c.s;
  }
  // Bytes above 126 have no slot; they must not end the walk badly.
  EXPECT_FALSE(ac.Match("\xc3\xa9\xff"));
  // The literal is split because a hex escape takes every hex digit that follows, and 'a' and 'd'
  // are hex digits.
  EXPECT_TRUE(ac.Match("\xff" "ad"));
}

TEST(MphMatcherGroup, FullDomainKeywordRegex) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("Example.COM", TypeDomain));
  ASSERT_TRUE(g.AddPattern("exact.org", TypeFull));
  ASSERT_TRUE(g.AddPattern("ads", TypeSubstr));
  ASSERT_TRUE(g.AddPattern("^tr[0-9]+\\.net$", TypeRegex));
  // Adds site0 to site499, which makes site500.test below the first name outside the set.
  for (int i = 0; i < 500; i++) ASSERT_TRUE(g.AddPattern("site" + std::to_string(i) + ".test", TypeDomain));
  EXPECT_FALSE(g.AddPattern("(bad", TypeRegex));
  g.Build();
  struct Case {
    const char* d;
    bool want;
  };
  for (const auto& c : {Case{"example.com", true}, Case{"www.example.com", true}, Case{"badexample.com", false},
                        Case{"exact.org", true}, Case{"www.exact.org", false}, Case{"xads.io", true},
                        Case{"tr12.net", true}, Case{"tr12.net.cn", false}, Case{"site499.test", true},
                        Case{"a.site0.test", true}, Case{"site500.test", false}, Case{"com", false}, Case{"", false}}) {
    EXPECT_EQ(g.MatchAny(c.d), c.want) << c.d;
    // No subject in the table fits two patterns, so the list holds one identifier or none and must
    // agree with MatchAny.
    EXPECT_EQ(g.Match(c.d).size(), c.want ? 1u : 0u) << c.d;
  }
  // Identifiers start at 1, and this pattern was added first, in mixed case.
  EXPECT_EQ(g.Match("example.com"), std::vector<uint32_t>{1});
}

TEST(MphMatcherGroup, OnlyKeywordsHoldsTheEmptyKey) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("ads", TypeSubstr));
  g.Build();
  EXPECT_EQ(g.RuleCount(), 1u);
  // Matches although "ads" is not in it: with no full or domain pattern added, this text is the
  // group's single rule.
  EXPECT_TRUE(g.MatchAny("empty___"));
  EXPECT_FALSE(g.MatchAny("example.com"));
  MphMatcherGroup none;
  none.Build();
  EXPECT_FALSE(none.MatchAny("example.com"));
}

}  // namespace
}  // namespace engine::component::geodata::strmatcher

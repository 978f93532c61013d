/*
 * Runs a table of pattern and name pairs through Match and checks each verdict, covering empty
 * input, star runs, backtracking and case.
 */
#include "core/engine/component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace engine::component::wildcard {
namespace {

TEST(Wildcard, Match) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  // "*bc" against "abcbc" needs backtracking: the first "bc" ends too early, so the star grows to
  // take "abc".
  const Case cases[] = {
      {"*.cd", "ab.cd", true},   {"*.cd", ".cd", true},      {"*.cd", "ab.cde", false},
      {"a?c", "abc", true},      {"a?c", "ac", false},       {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxcyyb", false}, {"**", "", true},         {"", "", true},
      {"", "a", false},          {"*", "anything", true},    {"ABC", "abc", false},
      {"*bc", "abcbc", true},    {"a*", "", false},          {"?", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

}  // namespace
}  // namespace engine::component::wildcard

/*
 * Checks how a chosen proxy is resolved through nested groups, which delay a member then shows,
 * and how a group's members are ordered by each sort type. The cases build small group lists with
 * P and G and hand in the user's choices as a plain map. The delay and sort checks build on the
 * resolving ones, since a nested group shows the delay of the proxy it resolves to.
 */
#include "client/models/selection.h"

#include <gtest/gtest.h>

namespace zup::models {
namespace {

using enums::GroupType;

// The type is given only where the member stands for a nested group.
Proxy P(const char* name, const char* type = "Shadowsocks") { return Proxy({.name = name, .type = type}); }

// `now` is the group's own current member; it stays null where the selected map has to decide.
Group G(GroupType type, const char* name, ProxyList all, std::optional<std::string> now = std::nullopt,
        std::optional<std::string> testUrl = std::nullopt) {
  return Group({.type = type, .all = std::move(all), .now = now, .testUrl = testUrl, .name = name});
}

TEST(Selection, ResolvesThroughNestedGroups) {
  const GroupList groups = {
      G(GroupType::Selector, "A", {P("B", "Selector"), P("p")}, std::nullopt, "https://a"),
      G(GroupType::Selector, "B", {P("p"), P("q")}),
      G(GroupType::URLTest, "Auto", {P("p"), P("q")}, "q", "https://auto"),
      G(GroupType::Selector, "Empty", {}),
  };
  struct Case {
    const char* name;
    SelectedMap selected;
    SelectedProxyState want;
  };
  // The `group` flag is true even for "plain", which names no group here, and false for the empty
  // name. When A selects Empty, the walk ends there without passing through it, so A's test URL
  // stays in the result.
  const Case cases[] = {
      // A selects B, B selects p: p, with B's test URL (none), not A's.
      {"A", {{"A", "B"}, {"B", "p"}}, SelectedProxyState({.proxyName = "p", .group = true})},
      {"A", {{"A", "p"}}, SelectedProxyState({.proxyName = "p", .group = true, .testUrl = "https://a"})},
      // A URLTest group's own choice wins over the stored one.
      {"Auto", {{"Auto", "p"}}, SelectedProxyState({.proxyName = "q", .group = true, .testUrl = "https://auto"})},
      {"plain", {}, SelectedProxyState({.proxyName = "plain", .group = true})},
      {"", {}, SelectedProxyState({.proxyName = "", .group = false})},
      // A group without a current member ends the walk with its own name.
      {"Empty", {}, SelectedProxyState({.proxyName = "Empty", .group = true})},
      {"A", {{"A", "Empty"}}, SelectedProxyState({.proxyName = "Empty", .group = true, .testUrl = "https://a"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeRealSelectedProxyState(c.name, groups, c.selected), c.want) << c.name;
  }
}

TEST(Selection, CycleStopsAtTheFirstRepeatedGroup) {
  const GroupList groups = {
      G(GroupType::Selector, "A", {P("B", "Selector")}, std::nullopt, "https://a"),
      G(GroupType::Selector, "B", {P("A", "Selector")}, std::nullopt, "https://b"),
      G(GroupType::Selector, "C", {P("C", "Selector")}),
  };
  // The walk goes A, B, A: B is the last group passed before A repeats, so the URL is B's and not
  // A's. C selects itself and repeats at the first step.
  EXPECT_EQ(computeRealSelectedProxyState("A", groups, {{"A", "B"}, {"B", "A"}}),
            SelectedProxyState({.proxyName = "A", .group = true, .testUrl = "https://b"}));
  EXPECT_EQ(computeRealSelectedProxyState("C", groups, {{"C", "C"}}),
            SelectedProxyState({.proxyName = "C", .group = true}));
}

TEST(Selection, DelayStateAndSort) {
  const GroupList groups = {
      G(GroupType::Selector, "GLOBAL", {P("a"), P("b"), P("c"), P("d"), P("Sub", "Selector")}),
      G(GroupType::Selector, "Sub", {P("d")}, std::nullopt, "https://sub"),
  };
  DelayMap delays = {{"https://default", {{"a", 120}, {"b", 0}, {"c", -1}, {"d", 35}}},
                     {"https://sub", {{"d", 400}}}};
  EXPECT_EQ(computeProxyDelayState(delays, groups, "a", {}, "https://default"), DelayState({.delay = 120, .group = true}));
  EXPECT_EQ(computeProxyDelayState(delays, groups, "x", {}, "https://default"), DelayState({.delay = 0, .group = true}));
  // Sub resolves to d under Sub's own test URL.
  EXPECT_EQ(computeProxyDelayState(delays, groups, "Sub", {{"Sub", "d"}}, "https://default").delay(), 400);
  // A stored null counts the same as a missing entry.
  DelayMap with_null = {{"u", {{"a", std::nullopt}}}};
  EXPECT_EQ(computeProxyDelayState(with_null, groups, "a", {}, "u").delay(), 0);

  auto names = [](const Group& g) {
    std::vector<std::string> out;
    for (const auto& p : g.all()) out.push_back(p.name());
    return out;
  };
  using V = std::vector<std::string>;
  SelectedMap selected = {{"Sub", "d"}};
  // Positive delays come first, lowest in front: d 35, a 120, Sub 400 (d under Sub's URL). Then
  // follow b with 0 and c with -1, so neither passes for a fast proxy.
  EXPECT_EQ(names(computeSort("https://default", delays, groups, selected, enums::ProxiesSortType::delay)[0]),
            (V{"d", "a", "Sub", "b", "c"}));
  EXPECT_EQ(names(computeSort("https://default", delays, groups, selected, enums::ProxiesSortType::none)[0]),
            (V{"a", "b", "c", "d", "Sub"}));
  // A comparison of the UTF-8 bytes would swap the last two names, as 0xEF is below 0xF0; in
  // UTF-16 the pair starts with 0xD83D, below 0xFF41.
  GroupList named = {G(GroupType::Selector, "N", {P("b"), P("B"), P("a"), P("\xEF\xBD\x81"), P("\xF0\x9F\x98\x80")})};
  // Code unit order: "B" < "a" < "b"; a surrogate pair (U+1F600) sorts before U+FF41.
  EXPECT_EQ(names(computeSort("", {}, named, {}, enums::ProxiesSortType::name)[0]),
            (V{"B", "a", "b", "\xF0\x9F\x98\x80", "\xEF\xBD\x81"}));
}

}  // namespace
}  // namespace zup::models

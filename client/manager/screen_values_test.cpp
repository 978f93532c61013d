/*
 * Checks the values the screens show: column counts, filtered groups, proxy descriptions, delays,
 * the colour seed and the navigation items. The plain tests call functions on hand-made data and
 * need no store. The Screens tests write inputs to providers in a container and read derived
 * providers back, so the order of writes within a test matters: later reads build on the state the
 * earlier steps left.
 */
#include "client/providers/screen_values.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/manager/manager_test_support.h"
#include "client/providers/account_state.h"
#include "client/providers/navigation.h"

namespace zup::providers {
namespace screen_values_test {

using enums::PageLabel;
using models::Group;
using models::Proxy;

// Builds a group from member names. Members get the type Shadowsocks even when they name another
// group, as Auto does inside Select; the tests rely on the name to lead to that group.
models::Group group(std::string name, std::vector<std::string> members, std::optional<std::string> now = {},
                    std::optional<std::string> testUrl = {}, bool hidden = false, enums::GroupType type = enums::GroupType::Selector) {
  models::ProxyList all;
  for (auto& m : members) all.push_back(Proxy({.name = m, .type = "Shadowsocks"}));
  return Group({.type = type, .all = std::move(all), .now = std::move(now), .hidden = hidden, .testUrl = std::move(testUrl),
                .name = std::move(name)});
}

std::vector<std::string> labels(const models::NavigationItems& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.emplace_back(enums::Name(i.label()));
  return out;
}

TEST(ScreenValues, Columns) {
  struct Case { double width; enums::ProxiesLayout layout; std::int64_t want; };
  using L = enums::ProxiesLayout;
  // Standard still gives 4 at 1000 and gives 5 at 1001, so 1000 belongs to the lower step. At
  // widths 0 and 1000 tight has one column more than standard and loose one fewer, which still
  // leaves one column at width 0.
  const Case cases[] = {{0, L::standard, 2},   {0, L::tight, 3},      {0, L::loose, 1},
                        {1000, L::standard, 4}, {1000, L::tight, 5},   {1000, L::loose, 3},
                        {1001, L::standard, 5}, {250, L::standard, 2}, {750.5, L::standard, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(proxiesColumns(c.width, c.layout), c.want) << c.width << " " << enums::Name(c.layout);
  }
}

TEST(ScreenValues, FilterIsCaseInsensitiveOnMembersAndDropsEmptyGroups) {
  const models::GroupList groups = {group("HongKong", {"HK 01", "hk 02", "US 01"}), group("hk-only", {"JP 01"}),
                                    group("Mixed", {"jp hk", "SG"})};
  struct Case { std::string text; std::vector<std::vector<std::string>> want; };
  const Case cases[] = {
      {"", {{"HK 01", "hk 02", "US 01"}, {"JP 01"}, {"jp hk", "SG"}}},
      {"HK", {{"HK 01", "hk 02"}, {"jp hk"}}},  // "hk-only" matches by name only: dropped
      {"hk", {{"HK 01", "hk 02"}, {"jp hk"}}},
      {"zz", {}},
  };
  for (const auto& c : cases) {
    // Only member names are collected, so a dropped group shows as a missing inner list, and the
    // order of groups and members counts.
    std::vector<std::vector<std::string>> got;
    for (const auto& g : filterGroups(groups, c.text)) {
      std::vector<std::string> names;
      for (const auto& p : g.all()) names.push_back(p.name());
      got.push_back(names);
    }
    EXPECT_EQ(got, c.want) << "'" << c.text << "'";
  }
}

TEST(ScreenValues, DescriptionsAndDelays) {
  const models::GroupList groups = {
      group("Select", {"Auto", "B"}, "Auto"),
      group("Auto", {"A", "B"}, "A", "https://auto.test/", false, enums::GroupType::URLTest),
      group("Empty", {}, std::nullopt),
  };
  // Only Select has an entry here; Auto is resolved by its own now value. So Select leads to Auto
  // and on to A, which gives Selector(A).
  const models::SelectedMap selected = {{"Select", "Auto"}};
  struct DescCase { Proxy proxy; std::string want; };
  const DescCase descs[] = {
      {Proxy({.name = "Select", .type = "Selector"}), "Selector(A)"},
      {Proxy({.name = "Auto", .type = "URLTest"}), "URLTest(A)"},
      // Nothing chosen: the resolution stops at the group itself.
      {Proxy({.name = "Empty", .type = "Selector"}), "Selector(Empty)"},
      {Proxy({.name = "Chain", .type = "Relay"}), "Relay"},  // no group of that name
      {Proxy({.name = "A", .type = "Shadowsocks"}), "Shadowsocks"},
  };
  for (const auto& d : descs) EXPECT_EQ(proxyDescription(d.proxy, groups, selected), d.want) << d.proxy.name();

  // A has a different delay under each address, so the result tells which one was used: Select
  // must give 80, not the 120 stored under the address passed in.
  const models::DelayMap delays = {{"https://auto.test/", {{"A", 80}, {"B", 90}}},
                                   {"https://default.test/", {{"A", 120}, {"B", 60}}}};
  struct DelayCase { std::string name; std::string url; std::optional<std::int64_t> want; };
  const DelayCase cases[] = {
      {"Select", "https://default.test/", 80},  // resolves through Auto, under Auto's URL
      {"B", "https://default.test/", 60},
      {"B", "https://other.test/", std::nullopt},
      {"Nope", "https://default.test/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvedDelay(delays, groups, selected, c.name, c.url), c.want) << c.name;
}

TEST(ScreenValues, ColourSeedOrder) {
  struct Case { std::optional<std::uint32_t> given; bool ignore; std::optional<std::int64_t> configured;
                std::optional<std::uint32_t> system; std::uint32_t want; };
  // The order is the given colour, then the configured one unless ignore is set, then the
  // system's, and last the fallback passed to colorSeed. In the third row the configured
  // 0xFF445566 is present but skipped, so 0xFF778899 is expected.
  const Case cases[] = {
      {0xFF112233, false, 0xFF445566, 0xFF778899, 0xFF112233},
      {std::nullopt, false, 0xFF445566, 0xFF778899, 0xFF445566},
      {std::nullopt, true, 0xFF445566, 0xFF778899, 0xFF778899},
      {std::nullopt, true, 0xFF445566, std::nullopt, 0xFFD8C0C3},
      {std::nullopt, false, std::nullopt, std::nullopt, 0xFFD8C0C3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colorSeed(c.given, c.ignore, c.configured, c.system, 0xFFD8C0C3), c.want) << std::hex << c.want;
  }
}

// googletest builds a new fixture for each TEST_F, so each test starts with a newly built
// RootStore.
class Screens : public ::testing::Test, public manager::testing_support::RootStore {};

TEST_F(Screens, NavigationWithAndWithoutProxiesAndSignIn) {
  auto keep = container->listen(currentNavigationItemsStateProvider, [](const auto&, const auto&) {});
  auto current = [&] { return labels(container->read(currentNavigationItemsStateProvider).value()); };
  auto all = [&] { return labels(container->read(navigationItemsStateProvider).value()); };
  container->notifier(viewSizeProvider)->setValue(models::Size({.width = 1000, .height = 700}));

  // Before the core is up, profiles decide; the proxies item is listed but shown nowhere.
  EXPECT_EQ(all(), std::vector<std::string>({"dashboard", "proxies", "purchase", "userInfo", "tools"}));
  EXPECT_EQ(current(), std::vector<std::string>({"dashboard", "purchase", "userInfo", "tools"}));
  container->notifier(profilesProvider)->setProfile(models::Profile({.id = "p"}));
  EXPECT_EQ(current(), std::vector<std::string>({"dashboard", "proxies", "purchase", "userInfo", "tools"}));

  // Once the core is up, the current groups decide: direct mode lists none.
  container->notifier(groupsProvider)->setValue(models::GroupList{group("Select", {"A"})});
  // The one stored group keeps the proxies item, so the count stays at five. Direct mode then
  // removes it although the group and the profile are still stored.
  container->notifier(initProvider)->setValue(true);
  EXPECT_EQ(current().size(), 5u);
  container->notifier(patchOrvexConfigProvider)->updateState([](const models::OrvexConfig& c) {
    return std::optional<models::OrvexConfig>(c.copyWith({.mode = enums::Mode::direct}));
  });
  EXPECT_EQ(current(), std::vector<std::string>({"dashboard", "purchase", "userInfo", "tools"}));

  // Signing in adds the referral page between purchase and user information.
  global.loginState().set(true);
  EXPECT_EQ(all(), std::vector<std::string>({"dashboard", "proxies", "purchase", "referer", "userInfo", "tools"}));

  // The navigation index is the current label's position, else 0.
  container->notifier(currentPageLabelProvider)->setValue(PageLabel::userInfo);
  // The current list is now dashboard, purchase, referer, userInfo, tools, which puts userInfo at
  // 3. Direct mode leaves proxies out of it, so that label falls back to 0.
  EXPECT_EQ(container->read(navigationStateProvider).currentIndex(), 3);
  container->notifier(currentPageLabelProvider)->setValue(PageLabel::proxies);
  EXPECT_EQ(container->read(navigationStateProvider).currentIndex(), 0);
  EXPECT_TRUE(container->read(moreToolsSelectorStateProvider).navigationItems().empty());
}

TEST_F(Screens, ItemsShownByWidthAndTheirModes) {
  const auto items = Navigation::getItems(true, false);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_FALSE(items[0].keep());
  EXPECT_TRUE(items[1].keep());
  EXPECT_EQ(items[4].modes(), models::NavigationItemModes({enums::NavigationItemMode::desktop,
                                                            enums::NavigationItemMode::mobile}));
  // Without proxies the item keeps its place at index 1 but has no modes, which is how it can be
  // in the full list and absent from the current one.
  EXPECT_TRUE(Navigation::getItems(false, false)[1].modes().empty());
  struct Case { double width; enums::ViewMode mode; };
  // 840 is still laptop and 840.5 desktop, so the limit belongs to the lower mode. NaN compares
  // false with any number, and desktop is the mode expected for it.
  const Case cases[] = {{600, enums::ViewMode::mobile}, {840, enums::ViewMode::laptop},
                        {840.5, enums::ViewMode::desktop}, {std::numeric_limits<double>::quiet_NaN(), enums::ViewMode::desktop}};
  for (const auto& c : cases) {
    container->notifier(viewSizeProvider)->setValue(models::Size({.width = c.width, .height = 500}));
    EXPECT_EQ(container->read(viewModeProvider), c.mode) << c.width;
    EXPECT_EQ(container->read(overlayTopOffsetProvider), 96) << c.width;
  }
}

TEST_F(Screens, ListStateFollowsTheSearchAndColumnsAndDelaysFollowTheResolution) {
  container->notifier(viewSizeProvider)->setValue(models::Size({.width = 1100, .height = 700}));
  container->notifier(sideWidthProvider)->setValue(100);
  container->notifier(groupsProvider)->setValue(models::GroupList{
      group("Select", {"Auto", "hk"}, "Auto"), group("Auto", {"HK 1", "US 1"}, "HK 1", "https://auto.test/", false,
                                                     enums::GroupType::URLTest)});
  auto keep = container->listen(proxiesListStateProvider, [](const auto&, const auto&) {});
  // 1100 less the side width of 100 leaves 1000, for which the Columns test expects 4 in the
  // standard layout; at 1001 it already expects 5.
  EXPECT_EQ(container->read(proxiesListStateProvider).columns(), 4);
  container->notifier(queryProvider(enums::QueryTag::proxies))->setValue("HK");
  const auto list = container->read(proxiesListStateProvider);
  // Both groups stay: Select through its member hk, matched regardless of case, and Auto through
  // HK 1. Select loses its member Auto, leaving one.
  ASSERT_EQ(list.groups().size(), 2u);
  EXPECT_EQ(list.groups()[0].all().size(), 1u);
  // The selection is blanked in the listed groups.
  EXPECT_EQ(list.groups()[0].now(), std::optional<std::string>(""));

  container->notifier(delayDataSourceProvider)->setDelay(models::Delay({.name = "HK 1", .url = "https://auto.test/", .value = 42}));
  // The key gives no address. Select leads to Auto and on to HK 1, and the 42 is found under
  // Auto's own test address.
  EXPECT_EQ(container->read(getDelayProvider(DelayKey{"Select", std::nullopt})), std::optional<std::int64_t>(42));
  EXPECT_EQ(container->read(getProxyDescProvider(Proxy({.name = "Select", .type = "Selector"}))), "Selector(HK 1)");
  // An unknown group yields no value. Select still answers Auto after being blanked in the list
  // above, so the blanking leaves the stored selection alone; the answer is the direct choice, not
  // the resolved HK 1.
  EXPECT_EQ(container->read(getSelectedProxyNameProvider("Nope")), std::nullopt);
  EXPECT_EQ(container->read(getSelectedProxyNameProvider("Select")), std::optional<std::string>("Auto"));
}

}  // namespace screen_values_test
}  // namespace zup::providers

/*
 * Turns watched state into the values the screens show, through small pure functions wrapped by
 * derived providers. The view width starts the layout chain: it gives the view mode and, less the
 * side width, the content width that sets the card columns. The groups follow a second chain, in
 * which the search text narrows them for the list and tab states, while selection and delay
 * lookups resolve names against the full set. The pure functions take plain arguments and the
 * providers gather them, so several rules exist in both forms and have to change together.
 */
#include "client/providers/screen_values.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/providers/account_state.h"
#include "client/providers/navigation.h"
#include "client/state/global_state.h"

namespace zup::providers {

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// characters pass through intact. Accented capitals therefore still differ from their small forms
// in a search.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// begin and end come from separate modes() calls, so modes() has to return a reference to one
// container, not a fresh copy.
bool hasMode(const models::NavigationItem& item, enums::NavigationItemMode mode) {
  return std::find(item.modes().begin(), item.modes().end(), mode) != item.modes().end();
}

// The match is exact and case-sensitive; a type spelled otherwise, such as "selector", is
// described like a plain proxy.
bool isGroupTypeName(const std::string& type) {
  return type == "Selector" || type == "URLTest" || type == "Fallback" || type == "LoadBalance" || type == "Relay";
}

// Uses find at both levels because the table is const and a missing URL or name must give none
// rather than a new entry.
std::optional<std::int64_t> lookupDelay(const models::DelayMap& delays, const std::string& url, const std::string& name) {
  auto byUrl = delays.find(url);
  if (byUrl == delays.end()) return std::nullopt;
  auto byName = byUrl->second.find(name);
  if (byName == byUrl->second.end()) return std::nullopt;
  return byName->second;
}

// The resolution's own test URL wins over the one asked for.
std::string delayUrl(const models::SelectedProxyState& state, const std::string& testUrl) {
  // An own URL that is present but empty counts as absent, so the lookup falls back to testUrl.
  return state.testUrl() && !state.testUrl()->empty() ? *state.testUrl() : testUrl;
}

// A "Selector" resolved to "Tokyo" gives "Selector(Tokyo)"; with an empty resolved name it gives
// "Selector(*)".
std::string groupDescription(const std::string& type, const std::string& resolved) {
  return type + "(" + (resolved.empty() ? std::string("*") : resolved) + ")";
}

}  // namespace

models::GroupList filterGroups(const models::GroupList& groups, const std::string& text) {
  // Without this return the loop would still drop groups that have no members, since nothing would
  // be kept for them.
  if (text.empty()) return groups;
  const std::string needle = lowerAscii(text);
  models::GroupList out;
  for (const auto& g : groups) {
    models::ProxyList kept;
    for (const auto& p : g.all()) {
      // Matches anywhere in the name: "hk" finds both "HK-01" and "my-hk". The proxy is copied
      // with its original spelling.
      if (lowerAscii(p.name()).find(needle) != std::string::npos) kept.push_back(p);
    }
    // Only the member list is replaced in the copy; the caller's group is left as it was.
    if (!kept.empty()) out.push_back(g.copyWith({.all = std::move(kept)}));
  }
  return out;
}

std::int64_t proxiesColumns(double contentWidth, enums::ProxiesLayout layout) {
  // The minimum of 2 applies before the layout is considered, so loose can still go down to 1. A
  // width of 760 gives ceil(3.04) = 4, hence 5 for tight and 3 for loose; a width of 200 gives 2,
  // hence 3 and 1.
  const auto c = std::max<std::int64_t>(2, static_cast<std::int64_t>(std::ceil(contentWidth / 250)));
  switch (layout) {
    case enums::ProxiesLayout::tight:
      return c + 1;
    case enums::ProxiesLayout::loose:
      return c - 1;
    case enums::ProxiesLayout::standard:
      break;
  }
  return c;
}

std::string proxyDescription(const models::Proxy& proxy, const models::GroupList& groups,
                             const models::SelectedMap& selectedMap) {
  // Both tests are needed: a proxy with a group type but no group under its name has nothing to
  // resolve and shows its bare type. getProxyDescProvider applies the same rule to watched values.
  if (isGroupTypeName(proxy.type()) && models::getGroup(groups, proxy.name()) != nullptr) {
    return groupDescription(proxy.type(),
                            models::computeRealSelectedProxyState(proxy.name(), groups, selectedMap).proxyName());
  }
  return proxy.type();
}

std::optional<std::int64_t> resolvedDelay(const models::DelayMap& delays, const models::GroupList& groups,
                                          const models::SelectedMap& selectedMap, const std::string& name,
                                          const std::string& testUrl) {
  // The URL and the name looked up both come from this one resolution, so asking for a group
  // yields the delay of the proxy it ends at. getDelayProvider repeats these steps on watched
  // values.
  const models::SelectedProxyState state = models::computeRealSelectedProxyState(name, groups, selectedMap);
  return lookupDelay(delays, delayUrl(state, testUrl), state.proxyName());
}

std::uint32_t colorSeed(std::optional<std::uint32_t> given, bool ignoreConfig, std::optional<std::int64_t> configured,
                        std::optional<std::uint32_t> systemPrimary, std::uint32_t accent) {
  // Tests for presence, not value, so a given colour of 0 still wins, and it wins whatever
  // ignoreConfig says.
  if (given) return *given;
  // The cast keeps the low 32 bits, so 4278190335 stays 0xFF0000FF and a negative -1 becomes
  // 0xFFFFFFFF.
  if (!ignoreConfig && configured) return static_cast<std::uint32_t>(*configured);
  if (systemPrimary) return *systemPrimary;
  return accent;
}

// Selects the width alone, so the height plays no part in the layout values built on this one.
const DerivedProvider<double> viewWidthProvider{"viewWidthProvider", [](Ref& ref) {
  return ref.select(viewSizeProvider, [](const models::Size& s) { return s.width(); });
}};

// The breakpoints sit in viewModeOf, while currentNavigationItemsStateProvider compares the width
// with 600 itself; a changed breakpoint has to be considered in both places.
const DerivedProvider<enums::ViewMode> viewModeProvider{"viewModeProvider", [](Ref& ref) {
  return models::viewModeOf(ref.watch(viewWidthProvider));
}};

const DerivedProvider<bool> isMobileViewProvider{"isMobileViewProvider", [](Ref& ref) {
  return ref.watch(viewModeProvider) == enums::ViewMode::mobile;
}};

// A view width of 1000 with a side width of 200 leaves 800, which makes ceil(3.2) = 4 standard
// columns.
const DerivedProvider<double> contentWidthProvider{"contentWidthProvider", [](Ref& ref) {
  return ref.watch(viewWidthProvider) - ref.watch(sideWidthProvider);
}};

const DerivedProvider<double> overlayTopOffsetProvider{"overlayTopOffsetProvider", [](Ref& ref) {
  // The mobile layout and the system version would move it elsewhere; on the desktop it stays.
  ref.watch(isMobileViewProvider);
  // The watched results are discarded: they register dependencies, but the constant returned is
  // the same for every size and version.
  ref.watch(versionProvider);
  ref.watch(viewSizeProvider);
  return kOverlayTopOffset;
}};

const DerivedFamily<models::GroupsState, std::string> filterGroupsStateProvider{
    "filterGroupsStateProvider", [](Ref& ref, const std::string& text) {
      const models::GroupsState current = ref.watch(currentGroupsStateProvider);
      // Hands back the watched state itself, so no group is rebuilt when there is no search text.
      if (text.empty()) return current;
      return models::GroupsState({.value = filterGroups(current.value(), text)});
    }};

const DerivedProvider<models::NavigationItemsState> navigationItemsStateProvider{
    "navigationItemsStateProvider", [](Ref& ref) {
      // No field of the settings is read here; the watch only makes the items depend on them.
      ref.watch(appSettingProvider);
      const bool signedIn = ref.watch(signedInProvider);
      // This flag and the next are both read on every run, before the choice between them, so both
      // dependencies are registered whichever one is used.
      const bool hasProfiles = ref.select(profilesProvider, [](const ProfileList& p) { return !p.empty(); });
      const bool hasGroups =
          ref.select(currentGroupsStateProvider, [](const models::GroupsState& g) { return !g.value().empty(); });
      const bool isInit = ref.watch(initProvider);
      // Until initProvider is true the profiles decide in place of the groups. With one profile
      // and no groups, getItems receives true before that point and false after it.
      return models::NavigationItemsState({.value = Navigation::getItems(isInit ? hasGroups : hasProfiles, signedIn)});
    }};

// A width of exactly 600 is still mobile. An item that carries only the more mode passes neither
// filter and is reached through moreToolsSelectorStateProvider instead.
const DerivedProvider<models::NavigationItemsState> currentNavigationItemsStateProvider{
    "currentNavigationItemsStateProvider", [](Ref& ref) {
      const double width = ref.watch(viewWidthProvider);
      const auto items = ref.watch(navigationItemsStateProvider).value();
      // A width that is not a number counts as wide.
      const auto mode = !(width <= 600) ? enums::NavigationItemMode::desktop : enums::NavigationItemMode::mobile;
      // Keeps the order of the full list; the index in navigationStateProvider counts positions in
      // this filtered one.
      models::NavigationItems out;
      for (const auto& item : items) {
        if (hasMode(item, mode)) out.push_back(item);
      }
      return models::NavigationItemsState({.value = std::move(out)});
    }};

const DerivedProvider<models::NavigationState> navigationStateProvider{"navigationStateProvider", [](Ref& ref) {
  const enums::PageLabel label = ref.watch(currentPageLabelProvider);
  auto items = ref.watch(currentNavigationItemsStateProvider).value();
  // Stays 0 when no item carries the current label, as for a page absent from the bar, and also
  // when the list is empty. Index 0 therefore does not prove that the first item is the current
  // page.
  std::int64_t index = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].label() == label) index = static_cast<std::int64_t>(i);
  }
  // The index has to be found before this point, because the items are moved into the result here.
  return models::NavigationState({.pageLabel = label,
                                  .navigationItems = std::move(items),
                                  .viewMode = ref.watch(viewModeProvider),
                                  .locale = ref.watch(appSettingProvider).locale(),
                                  .currentIndex = index});
}};

const DerivedProvider<models::MoreToolsSelectorState> moreToolsSelectorStateProvider{
    "moreToolsSelectorStateProvider", [](Ref& ref) {
      const bool mobile = ref.watch(viewModeProvider) == enums::ViewMode::mobile;
      // Held in a local so that the list outlives the loop; iterating over value() of a temporary
      // could leave the loop with a dangling reference.
      const models::NavigationItemsState all = ref.watch(navigationItemsStateProvider);
      models::NavigationItems out;
      for (const auto& item : all.value()) {
        // An item with both more and desktop is listed only in the mobile view mode, while one
        // with more but without desktop is listed in every view mode.
        if (hasMode(item, enums::NavigationItemMode::more) && (!hasMode(item, enums::NavigationItemMode::desktop) || mobile)) {
          out.push_back(item);
        }
      }
      return models::MoreToolsSelectorState({.navigationItems = std::move(out)});
    }};

const DerivedProvider<models::DashboardState> dashboardStateProvider{"dashboardStateProvider", [](Ref& ref) {
  // Selects just the widget list, so the other application settings do not enter this state.
  auto widgets = ref.select(appSettingProvider, [](const models::AppSettingProps& a) { return a.dashboardWidgets(); });
  return models::DashboardState({.dashboardWidgets = std::move(widgets), .contentWidth = ref.watch(contentWidthProvider)});
}};

const DerivedProvider<std::int64_t> getProxiesColumnsProvider{"getProxiesColumnsProvider", [](Ref& ref) {
  // Uses the content width rather than the view width, so a wider side area can cost a column.
  const double width = ref.watch(contentWidthProvider);
  const auto layout = ref.select(proxiesStyleSettingProvider, [](const models::ProxiesStyle& s) { return s.layout(); });
  return proxiesColumns(width, layout);
}};

const DerivedProvider<models::ProxiesListState> proxiesListStateProvider{"proxiesListStateProvider", [](Ref& ref) {
  // The inner watch gives the search text, which then picks the family member to watch; a new text
  // moves this state to another filtered result. The tab state reads the same query, so both show
  // the same groups.
  return models::ProxiesListState({
      .groups = ref.watch(filterGroupsStateProvider(ref.watch(queryProvider(enums::QueryTag::proxies)))).value(),
      .currentUnfoldSet = ref.watch(unfoldSetProvider),
      .proxyCardType =
          ref.select(proxiesStyleSettingProvider, [](const models::ProxiesStyle& s) { return s.cardType(); }),
      .columns = ref.watch(getProxiesColumnsProvider),
  });
}};

const DerivedProvider<models::ProxiesTabState> proxiesTabStateProvider{"proxiesTabStateProvider", [](Ref& ref) {
  return models::ProxiesTabState({
      .groups = ref.watch(filterGroupsStateProvider(ref.watch(queryProvider(enums::QueryTag::proxies)))).value(),
      .currentGroupName = ref.select(currentProfileProvider,
                                     [](const std::optional<models::Profile>& p) {
                                       // No current profile gives no group name. The name is not
                                       // checked against the filtered groups, so it may belong to
                                       // a group the search has dropped.
                                       return p ? p->currentGroupName() : std::optional<std::string>();
                                     }),
      .proxyCardType =
          ref.select(proxiesStyleSettingProvider, [](const models::ProxiesStyle& s) { return s.cardType(); }),
      .columns = ref.watch(getProxiesColumnsProvider),
  });
}};

const DerivedProvider<models::VM2<models::StringList, std::optional<std::string>>> proxiesTabControllerStateProvider{
    "proxiesTabControllerStateProvider", [](Ref& ref) {
      // Reduces the tab state to the group names, in their filtered order, and the current name;
      // card type and columns are left out of the result.
      return ref.select(proxiesTabStateProvider, [](const models::ProxiesTabState& s) {
        models::StringList names;
        for (const auto& g : s.groups()) names.push_back(g.name());
        return models::VM2<models::StringList, std::optional<std::string>>{std::move(names), s.currentGroupName()};
      });
    }};

const DerivedFamily<models::SelectedProxyState, std::string> realSelectedProxyStateProvider{
    "realSelectedProxyStateProvider", [](Ref& ref, const std::string& name) {
      // Takes the unfiltered groups, so a search never changes what a name resolves to. The local
      // handle is kept while the list behind it is in use.
      const models::Shared<models::GroupList> groups = ref.watch(groupsProvider);
      return models::computeRealSelectedProxyState(name, groups.get(), ref.watch(selectedMapProvider));
    }};

const DerivedFamily<std::optional<std::string>, std::string> getProxyNameProvider{
    "getProxyNameProvider", [](Ref& ref, const std::string& group) {
      // The group name is captured by value, so the selector does not depend on the parameter's
      // lifetime. It reports the recorded choice alone, without checking that the group still has
      // such a member.
      return ref.select(selectedMapProvider, [group](const models::ProfileSelectedMap& m) {
        auto it = m.find(group);
        return it == m.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
      });
    }};

const DerivedFamily<std::optional<std::string>, std::string> getSelectedProxyNameProvider{
    "getSelectedProxyNameProvider", [](Ref& ref, const std::string& group) {
      const std::optional<std::string> chosen = ref.watch(getProxyNameProvider(group));
      return ref.select(groupsProvider, [group, chosen](const models::Shared<models::GroupList>& groups) {
        const models::Group* g = models::getGroup(groups.get(), group);
        if (g == nullptr) return std::optional<std::string>();
        // With no recorded choice the group is asked with an empty name, and its answer is
        // returned as present; none is reserved for an unknown group.
        return std::optional<std::string>(g->getCurrentSelectedName(chosen.value_or("")));
      });
    }};

const DerivedFamily<std::string, models::Proxy> getProxyDescProvider{
    "getProxyDescProvider", [](Ref& ref, const models::Proxy& proxy) {
      const models::Shared<models::GroupList> groups = ref.watch(groupsProvider);
      // Returns before the resolution is watched, so a plain proxy takes on no dependency on the
      // selected map here.
      if (!isGroupTypeName(proxy.type()) || models::getGroup(groups.get(), proxy.name()) == nullptr) return proxy.type();
      return groupDescription(proxy.type(), ref.watch(realSelectedProxyStateProvider(proxy.name())).proxyName());
    }};

const DerivedFamily<std::optional<std::int64_t>, DelayKey> getDelayProvider{
    "getDelayProvider", [](Ref& ref, const DelayKey& key) {
      const std::string testUrl = ref.watch(getRealTestUrlProvider(key.b));
      const models::SelectedProxyState state = ref.watch(realSelectedProxyStateProvider(key.a));
      // The URL and name are settled first and captured by value, which narrows the whole delay
      // table to one entry. A resolution with its own test URL overrides the one found above.
      return ref.select(delayDataSourceProvider,
                        [url = delayUrl(state, testUrl), name = state.proxyName()](
                            const models::Shared<models::DelayMap>& delays) { return lookupDelay(*delays, url, name); });
    }};

const DerivedFamily<common::MaterialColors, SchemeKey> genColorSchemeProvider{
    "genColorSchemeProvider", [](Ref& ref, const SchemeKey& key) {
      // Only the primary colour and the variant are taken, so other theme settings do not enter
      // the scheme.
      const auto theme = ref.select(themeSettingProvider, [](const models::ThemeProps& t) {
        return std::make_pair(t.primaryColor(), t.schemeVariant());
      });
      std::optional<std::uint32_t> given;
      // An absent colour has to stay absent so that colorSeed moves on to the configured one; a
      // present colour keeps its low 32 bits.
      if (key.b) given = static_cast<std::uint32_t>(*key.b);
      // No system palette on this platform: the accent colour is the system's seed.
      const std::uint32_t seed = colorSeed(given, key.c, theme.first, std::nullopt, ref.globalState().accentColor);
      // The variant is converted by number, so the two enumerations must keep matching values.
      return common::generateMaterialColors(seed, static_cast<common::MaterialVariant>(theme.second), key.a);
    }};

}  // namespace zup::providers

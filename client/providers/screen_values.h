// Derived values that shape the screens: layout widths and the notices' offset, the groups
// filtered by a search text, the navigation items and state, the dashboard state, the
// proxy-card columns and the proxies list and tab states, the resolved selection of a name,
// the proxy cards' descriptions and delays, and the colour scheme of a brightness.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/common/material_color.h"
#include "client/models/app_state.h"
#include "client/providers/derived.h"
#include "client/providers/store.h"

namespace zup::providers {

// The status notices sit below this offset (logical pixels) on the desktop.
inline constexpr double kOverlayTopOffset = 96;

// The members whose lower-cased name contains the lower-cased text, groups left empty
// dropped; the empty text keeps everything. Group names are not searched.
models::GroupList filterGroups(const models::GroupList& groups, const std::string& text);
// ceil(width / 250), at least 2; one more for tight, one fewer for loose.
std::int64_t proxiesColumns(double contentWidth, enums::ProxiesLayout layout);
// A group proxy with a group of its name: "<type>(<resolved name or *>)"; else the type.
std::string proxyDescription(const models::Proxy& proxy, const models::GroupList& groups,
                             const models::SelectedMap& selectedMap);
// The delay of what the name resolves to, under the resolution's test URL when it has one,
// else under testUrl; none when the table lacks either level.
std::optional<std::int64_t> resolvedDelay(const models::DelayMap& delays, const models::GroupList& groups,
                                          const models::SelectedMap& selectedMap, const std::string& name,
                                          const std::string& testUrl);
// The seed of a scheme: the given colour, else the configured one unless ignored, else the
// system palette's primary, else the accent colour.
std::uint32_t colorSeed(std::optional<std::uint32_t> given, bool ignoreConfig, std::optional<std::int64_t> configured,
                        std::optional<std::uint32_t> systemPrimary, std::uint32_t accent);

using DelayKey = models::VM2<std::string, std::optional<std::string>>;
using SchemeKey = models::VM3<enums::Brightness, std::optional<std::int64_t>, bool>;

extern const DerivedProvider<double> viewWidthProvider;
extern const DerivedProvider<bool> isMobileViewProvider;
extern const DerivedProvider<enums::ViewMode> viewModeProvider;
extern const DerivedProvider<double> contentWidthProvider;
extern const DerivedProvider<double> overlayTopOffsetProvider;
extern const DerivedFamily<models::GroupsState, std::string> filterGroupsStateProvider;
extern const DerivedProvider<models::NavigationItemsState> navigationItemsStateProvider;
extern const DerivedProvider<models::NavigationItemsState> currentNavigationItemsStateProvider;
extern const DerivedProvider<models::NavigationState> navigationStateProvider;
extern const DerivedProvider<models::MoreToolsSelectorState> moreToolsSelectorStateProvider;
extern const DerivedProvider<models::DashboardState> dashboardStateProvider;
extern const DerivedProvider<std::int64_t> getProxiesColumnsProvider;
extern const DerivedProvider<models::ProxiesListState> proxiesListStateProvider;
extern const DerivedProvider<models::ProxiesTabState> proxiesTabStateProvider;
extern const DerivedProvider<models::VM2<models::StringList, std::optional<std::string>>> proxiesTabControllerStateProvider;
extern const DerivedFamily<models::SelectedProxyState, std::string> realSelectedProxyStateProvider;
extern const DerivedFamily<std::optional<std::string>, std::string> getProxyNameProvider;
extern const DerivedFamily<std::optional<std::string>, std::string> getSelectedProxyNameProvider;
extern const DerivedFamily<std::string, models::Proxy> getProxyDescProvider;
extern const DerivedFamily<std::optional<std::int64_t>, DelayKey> getDelayProvider;
extern const DerivedFamily<common::MaterialColors, SchemeKey> genColorSchemeProvider;

}  // namespace zup::providers

// Derived values over the notifiers: the assembled settings record, the engine parameters,
// the setup-needed tuple and setup state, the system-proxy and tray states and the smaller
// triggers. Their listeners (the managers, the core container, the desktop layer) act on a
// change; the values here only compute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/models/app_state.h"
#include "client/models/config.h"
#include "client/models/core.h"
#include "client/models/profile.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/settings_notifiers.h"
#include "client/providers/store.h"

namespace zup::providers {

// The groups the proxies page lists: each selection blanked (members reduced to name and
// type), so a selection change alone gives an equal value; by mode none (direct), all
// (global) or the shown groups other than "GLOBAL" (rule).
models::GroupList currentGroups(const models::GroupList& groups, enums::Mode mode);

using NeedSetup = models::VM4<std::optional<std::string>, std::string, std::optional<models::Dns>, bool>;

extern const DerivedProvider<models::Config> configStateProvider;
extern const DerivedProvider<bool> isStartProvider;
extern const DerivedProvider<models::UpdateParams> updateParamsProvider;
extern const DerivedProvider<NeedSetup> needSetupProvider;
extern const DerivedFamily<models::SetupState, std::optional<std::string>> setupStateProvider;
extern const DerivedProvider<models::ProxyState> proxyStateProvider;
extern const DerivedProvider<models::GroupsState> currentGroupsStateProvider;
extern const DerivedProvider<models::TrayState> trayStateProvider;
extern const DerivedProvider<models::VM2<bool, bool>> autoSetSystemDnsStateProvider;
extern const DerivedProvider<models::VM3<bool, std::int64_t, enums::ProxiesSortType>> needUpdateGroupsProvider;
extern const DerivedProvider<models::VM2<std::int64_t, bool>> checkIpProvider;
extern const DerivedProvider<models::VM2<double, models::TextScale>> layoutChangeProvider;
extern const DerivedProvider<std::optional<models::Profile>> currentProfileProvider;
extern const DerivedFamily<std::optional<models::Profile>, std::string> profileProvider;
extern const DerivedProvider<models::ProfileSelectedMap> selectedMapProvider;
extern const DerivedProvider<models::ProfileUnfoldSet> unfoldSetProvider;
extern const DerivedFamily<std::string, std::optional<std::string>> getRealTestUrlProvider;

}  // namespace zup::providers

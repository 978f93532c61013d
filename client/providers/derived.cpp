/*
 * Computes read-only values from the settings and application notifiers. Each lambda names its
 * inputs through its Ref: watch depends on a whole value, select on the part its function returns,
 * so the choice between them decides which edits matter. Providers also build on one another: the
 * run time feeds isStartProvider, which feeds the proxy and tray states, and the current profile
 * feeds selectedMapProvider, which feeds the tray too. setupStateProvider differs in that its
 * inputs are only triggers and the global state supplies the result.
 */
#include "client/providers/derived.h"

#include <algorithm>
#include <tuple>

#include "client/state/global_state.h"

namespace zup::providers {

using models::Config;
using models::Profile;

models::GroupList currentGroups(const models::GroupList& groups, enums::Mode mode) {
  models::GroupList out;
  if (mode == enums::Mode::direct) return out;
  for (const auto& g : groups) {
    // An unset hidden flag counts as shown. With "GLOBAL", a hidden "A" and a plain "B", rule mode
    // keeps only "B", while global mode skips this test and keeps all three in their order.
    if (mode == enums::Mode::rule && (g.hidden().value_or(false) || g.name() == "GLOBAL")) continue;
    models::ProxyList members;
    members.reserve(g.all().size());
    // A member has a selection field of its own, so blanking only the group's would still let a
    // member's selection make two lists unequal.
    for (const auto& p : g.all()) members.push_back(models::Proxy({.name = p.name(), .type = p.type(), .now = ""}));
    // The argument is an optional that holds an empty string, not an empty optional, so the copy
    // gets a blank selection set explicitly.
    out.push_back(g.copyWith({.all = std::move(members), .now = std::optional<std::string>("")}));
  }
  return out;
}

namespace {

// Copies the profile out of the list, so the result stays valid after the list is replaced and can
// be compared by value; a null pointer from the lookup becomes an empty optional.
std::optional<Profile> findProfile(const ProfileList& profiles, const std::optional<std::string>& id) {
  const Profile* p = models::getProfile(profiles, id);
  return p != nullptr ? std::optional<Profile>(*p) : std::nullopt;
}

}  // namespace

// Every settings notifier listed is watched whole, so an edit to any of them assembles a new
// record. A field added to Config has to be added here as well, or the record carries its default;
// designated initialisers must also follow the declaration order.
const DerivedProvider<Config> configStateProvider{"configStateProvider", [](Ref& ref) {
  return Config({
      .appSetting = ref.watch(appSettingProvider),
      .profiles = ref.watch(profilesProvider),
      .hotKeyActions = ref.watch(hotKeyActionsProvider),
      .currentProfileId = ref.watch(currentProfileIdProvider),
      .overrideDns = ref.watch(overrideDnsProvider),
      .dav = ref.watch(appDAVSettingProvider),
      .networkProps = ref.watch(networkSettingProvider),
      .vpnProps = ref.watch(vpnSettingProvider),
      .themeProps = ref.watch(themeSettingProvider),
      .proxiesStyle = ref.watch(proxiesStyleSettingProvider),
      .windowProps = ref.watch(windowSettingProvider),
      .patchOrvexConfig = ref.watch(patchOrvexConfigProvider),
      .scripts = ref.watch(scriptsProvider),
      .rules = ref.watch(rulesProvider),
  });
}};

const DerivedProvider<bool> isStartProvider{"isStartProvider", [](Ref& ref) {
  // Only the presence of a run time is selected, so a tick from 1 to 2 leaves the value true and
  // gives dependents nothing new.
  return ref.select(runTimeProvider, [](const std::optional<std::int64_t>& t) { return t.has_value(); });
}};

const DerivedProvider<models::UpdateParams> updateParamsProvider{"updateParamsProvider", [](Ref& ref) {
  // The route mode is read first because the TUN settings sent to the engine are worked out from
  // it; the selector below captures it by value.
  const auto routeMode = ref.select(networkSettingProvider, [](const models::NetworkProps& n) { return n.routeMode(); });
  // Selects the finished parameters and not the whole configuration, so an edit outside these
  // fields, such as one to the DNS section, yields an equal result.
  return ref.select(patchOrvexConfigProvider, [routeMode](const models::OrvexConfig& c) {
    return models::UpdateParams({
        .tun = c.tun().getRealTun(routeMode),
        .mixedPort = c.mixedPort(),
        .allowLan = c.allowLan(),
        .findProcessMode = c.findProcessMode(),
        .mode = c.mode(),
        .logLevel = c.logLevel(),
        .ipv6 = c.ipv6(),
        .tcpConcurrent = c.tcpConcurrent(),
        .externalController = c.externalController(),
        .unifiedDelay = c.unifiedDelay(),
    });
  });
}};

const DerivedProvider<NeedSetup> needSetupProvider{"needSetupProvider", [](Ref& ref) {
  const auto id = ref.watch(currentProfileIdProvider);
  const bool overrideDns = ref.watch(overrideDnsProvider);
  // DNS edits count only while the override is on.
  std::optional<models::Dns> dns;
  // The dependency on the DNS section exists only in this branch. overrideDns is watched in either
  // case, so switching it on computes again and picks up the current DNS settings.
  if (overrideDns) dns = ref.select(patchOrvexConfigProvider, [](const models::OrvexConfig& c) { return c.dns(); });
  const bool append = ref.select(networkSettingProvider, [](const models::NetworkProps& n) { return n.appendSystemDns(); });
  return NeedSetup{id, "", dns, append};
}};

const DerivedFamily<models::SetupState, std::optional<std::string>> setupStateProvider{
    "setupStateProvider", [](Ref& ref, const std::optional<std::string>& id) {
      // The inputs only decide when to compute again; the global state builds the value
      // from its own copy of the settings, which the notifiers have already updated.
      ref.select(profilesProvider, [id](const ProfileList& profiles) {
        // Reduces the profile to what should trigger a new setup: a new update date or overwrite
        // counts, a changed proxy selection or unfold set does not. An unknown id gives three
        // empty optionals.
        auto p = findProfile(profiles, id);
        using Part = std::tuple<std::optional<std::string>, std::optional<common::DateTime>, std::optional<models::Overwrite>>;
        return p ? Part{p->id(), p->lastUpdateDate(), p->overwrite()} : Part{};
      });
      // Unlike in needSetupProvider, a DNS edit triggers here even while the override is off.
      ref.select(patchOrvexConfigProvider, [](const models::OrvexConfig& c) { return c.dns(); });
      ref.watch(overrideDnsProvider);
      ref.watch(scriptsProvider);
      ref.watch(rulesProvider);
      // Any further setting that getSetupState comes to read needs its own watch or select above,
      // or a change to it will not lead to a new computation.
      return ref.globalState().getSetupState(id);
    }};

const DerivedProvider<models::ProxyState> proxyStateProvider{"proxyStateProvider", [](Ref& ref) {
  const bool isStart = ref.watch(isStartProvider);
  // Both fields come out of one select as a pair, so an edit to any other network setting leaves
  // the pair equal.
  const auto net = ref.select(networkSettingProvider, [](const models::NetworkProps& n) {
    return std::make_pair(n.systemProxy(), n.bypassDomain());
  });
  const auto port = ref.select(patchOrvexConfigProvider, [](const models::OrvexConfig& c) { return c.mixedPort(); });
  // The proxy settings and port are passed on whatever isStart says, so a listener has to look at
  // the flag and not at an empty port or list.
  return models::ProxyState({.isStart = isStart, .systemProxy = net.first, .bassDomain = net.second, .port = port});
}};

const DerivedProvider<models::GroupsState> currentGroupsStateProvider{"currentGroupsStateProvider", [](Ref& ref) {
  const auto mode = ref.select(patchOrvexConfigProvider, [](const models::OrvexConfig& c) { return c.mode(); });
  // Since the selections are blanked, picking another proxy gives an equal state, while a changed
  // mode or member list gives a different one.
  return models::GroupsState({.value = currentGroups(ref.watch(groupsProvider).get(), mode)});
}};

const DerivedProvider<models::TrayState> trayStateProvider{"trayStateProvider", [](Ref& ref) {
  const bool isStart = ref.watch(isStartProvider);
  const bool systemProxy = ref.select(networkSettingProvider, [](const models::NetworkProps& n) { return n.systemProxy(); });
  // The tuple is read back by position below: 0 is the mode, 1 the port and 2 the TUN switch. A
  // reordering here must be matched there.
  const auto engine = ref.select(patchOrvexConfigProvider, [](const models::OrvexConfig& c) {
    return std::make_tuple(c.mode(), c.mixedPort(), c.tun().enable());
  });
  const auto app = ref.select(appSettingProvider, [](const models::AppSettingProps& a) {
    return std::make_tuple(a.autoLaunch(), a.locale(), a.showTrayTitle());
  });
  // The groups arrive with blank selections, so the chosen proxies travel separately in
  // selectedMap. tunEnable is the configured switch, not the value of realTunEnableProvider.
  return models::TrayState({
      .mode = std::get<0>(engine),
      .port = std::get<1>(engine),
      .autoLaunch = std::get<0>(app),
      .systemProxy = systemProxy,
      .tunEnable = std::get<2>(engine),
      .isStart = isStart,
      .locale = std::get<1>(app),
      .brightness = ref.watch(systemBrightnessProvider),
      .groups = ref.watch(currentGroupsStateProvider).value(),
      .selectedMap = ref.watch(selectedMapProvider),
      .showTrayTitle = std::get<2>(app),
  });
}};

const DerivedProvider<models::VM2<bool, bool>> autoSetSystemDnsStateProvider{
    "autoSetSystemDnsStateProvider", [](Ref& ref) {
      const bool isStart = ref.watch(isStartProvider);
      const bool realTun = ref.watch(realTunEnableProvider);
      const bool autoSet = ref.select(networkSettingProvider, [](const models::NetworkProps& n) { return n.autoSetSystemDns(); });
      // The first part needs both flags: a started client without real TUN gives false. The
      // setting is handed on unmerged as the second part.
      return models::VM2<bool, bool>{isStart && realTun, autoSet};
    }};

const DerivedProvider<models::VM3<bool, std::int64_t, enums::ProxiesSortType>> needUpdateGroupsProvider{
    "needUpdateGroupsProvider", [](Ref& ref) {
      // Compares inside the selector, so moving between two other pages changes nothing; leaving
      // the proxies page does change the value, and the first part tells that apart from opening
      // it.
      const bool onProxies =
          ref.select(currentPageLabelProvider, [](enums::PageLabel l) { return l == enums::PageLabel::proxies; });
      const std::int64_t sortNum = ref.watch(sortNumProvider);
      const auto sortType = ref.select(proxiesStyleSettingProvider, [](const models::ProxiesStyle& s) { return s.sortType(); });
      return models::VM3<bool, std::int64_t, enums::ProxiesSortType>{onProxies, sortNum, sortType};
    }};

const DerivedProvider<models::VM2<std::int64_t, bool>> checkIpProvider{"checkIpProvider", [](Ref& ref) {
  const std::int64_t num = ref.watch(checkIpNumProvider);
  const bool shown = ref.select(appSettingProvider, [](const models::AppSettingProps& a) {
    const auto& w = a.dashboardWidgets();
    // A missing widget, or an empty list, gives false. At count 5, adding the widget turns {5,
    // false} into {5, true}, a change without any increment.
    return std::find(w.begin(), w.end(), enums::DashboardWidget::networkDetection) != w.end();
  });
  return models::VM2<std::int64_t, bool>{num, shown};
}};

const DerivedProvider<models::VM2<double, models::TextScale>> layoutChangeProvider{"layoutChangeProvider", [](Ref& ref) {
  // Only the width counts: a resize from 800 by 600 to 800 by 700 leaves the value equal.
  const double width = ref.select(viewSizeProvider, [](const models::Size& s) { return s.width(); });
  const auto scale = ref.select(themeSettingProvider, [](const models::ThemeProps& t) { return t.textScale(); });
  return models::VM2<double, models::TextScale>{width, scale};
}};

const DerivedProvider<std::optional<Profile>> currentProfileProvider{"currentProfileProvider", [](Ref& ref) {
  const auto id = ref.watch(currentProfileIdProvider);
  // Selects the full profile, so an edit to any of its compared fields shows up here;
  // selectedMapProvider and unfoldSetProvider narrow it further.
  return ref.select(profilesProvider, [id](const ProfileList& profiles) { return findProfile(profiles, id); });
}};

const DerivedFamily<std::optional<Profile>, std::string> profileProvider{
    "profileProvider", [](Ref& ref, const std::string& id) {
      return ref.select(profilesProvider,
                        [id](const ProfileList& profiles) { return findProfile(profiles, std::optional<std::string>(id)); });
    }};

const DerivedProvider<models::ProfileSelectedMap> selectedMapProvider{"selectedMapProvider", [](Ref& ref) {
  // Without a current profile the map is empty, so users such as the tray state need no case for
  // it.
  return ref.select(currentProfileProvider, [](const std::optional<Profile>& p) {
    return p ? p->selectedMap() : models::ProfileSelectedMap{};
  });
}};

const DerivedProvider<models::ProfileUnfoldSet> unfoldSetProvider{"unfoldSetProvider", [](Ref& ref) {
  return ref.select(currentProfileProvider, [](const std::optional<Profile>& p) {
    return p ? p->unfoldSet() : models::ProfileUnfoldSet{};
  });
}};

const DerivedFamily<std::string, std::optional<std::string>> getRealTestUrlProvider{
    "getRealTestUrlProvider", [](Ref& ref, const std::optional<std::string>& url) {
      // A URL given by the caller is returned before the settings are touched, so that entry does
      // not depend on them. An absent and an empty URL both fall back to the setting.
      if (url && !url->empty()) return *url;
      return ref.select(appSettingProvider, [](const models::AppSettingProps& a) { return a.testUrl(); });
    }};

}  // namespace zup::providers

/*
 * Turns the stored application configuration into typed values and back.
 * Config::compatibleFromJson copies the stored object, folds earlier layouts into the current one,
 * then hands each section to its own reader; Config::toJson writes the current layout only.
 * Failures are handled in two ways: application settings and theme fall back to defaults as a
 * whole when their reader throws, while errors in the other sections reach the caller. An absent
 * section gives that type's defaults, and within a section the defaults come mostly from a
 * default-built Fields value. Each toJson must use the same keys as its fromJson.
 */
#include "client/models/config.h"

#include "client/common/json_read.h"

namespace zup::models {

namespace json = common::json;
using common::JsonReadError;
using enums::DashboardWidget;

namespace {

// Goes through Number so that integers and fractions in the JSON both end up as a double.
double DoubleOr(const Json& j, std::string_view key, double fallback) {
  return json::NumberOr(j, key, common::Number(fallback)).toDouble();
}

// Keeps "no value" apart from 0, which is itself a valid position. The fallback of 0 passed on
// below is just a filler argument, since absence has been dealt with first.
std::optional<double> OptionalDouble(const Json& j, std::string_view key) {
  if (json::Get(j, key) == nullptr) return std::nullopt;
  return DoubleOr(j, key, 0);
}

template <class T>
Json ListToJson(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.toJson());
  return out;
}

// An absent list gives an empty vector. Order and repeated entries are kept. One bad entry throws
// and abandons the whole list, so no caller ever sees a partly read one.
template <class T>
std::vector<T> ListFromJson(const Json& j, std::string_view key) {
  std::vector<T> out;
  if (const Json* list = json::OptionalArray(j, key)) {
    for (const auto& item : *list) out.push_back(T::fromJson(json::RequireObject(item, key)));
  }
  return out;
}

// An absent or null section is none; anything else must be an object.
const Json* Section(const Json* json) {
  if (json == nullptr || json->is_null()) return nullptr;
  // The result points into the caller's JSON and owns nothing, so that JSON must outlive it.
  return &json::RequireObject(*json, "section");
}

}  // namespace

// ---- Application ----

DashboardWidgets defaultDashboardWidgets() {
  return {DashboardWidget::networkSpeed,     DashboardWidget::systemProxyButton, DashboardWidget::tunButton,
          DashboardWidget::outboundMode,     DashboardWidget::networkDetection,  DashboardWidget::trafficUsage,
          DashboardWidget::intranetIp};
}

// All or nothing: a single entry that is not a string or not a known widget name discards the list
// and gives the default set. An empty array is valid and stays empty, so a user who removed every
// widget does not get the defaults back.
DashboardWidgets dashboardWidgetsSafeFormJson(const Json* j) {
  if (j == nullptr || !j->is_array()) return defaultDashboardWidgets();
  DashboardWidgets out;
  for (const auto& item : *j) {
    if (!item.is_string()) return defaultDashboardWidgets();
    auto w = enums::FromStored<DashboardWidget>(item.get_ref<const std::string&>());
    if (!w) return defaultDashboardWidgets();
    out.push_back(*w);
  }
  return out;
}

// Strict reader: errors are thrown, and safeFromJson is the variant that absorbs them. The widget
// list is the exception, since it falls back by itself without costing the other settings.
// Defaults are taken from d, so changing one in Fields also changes what older stored data without
// that key reads as.
AppSettingProps AppSettingProps::fromJson(const Json& j) {
  json::RequireObject(j, "appSetting");
  Fields d;
  return AppSettingProps({
      .locale = json::OptionalString(j, "locale"),
      .dashboardWidgets = dashboardWidgetsSafeFormJson(json::Get(j, "dashboardWidgets")),
      .onlyStatisticsProxy = json::BoolOr(j, "onlyStatisticsProxy", d.onlyStatisticsProxy),
      .autoLaunch = json::BoolOr(j, "autoLaunch", d.autoLaunch),
      .silentLaunch = json::BoolOr(j, "silentLaunch", d.silentLaunch),
      .autoRun = json::BoolOr(j, "autoRun", d.autoRun),
      .openLogs = json::BoolOr(j, "openLogs", d.openLogs),
      .closeConnections = json::BoolOr(j, "closeConnections", d.closeConnections),
      .testUrl = json::StringOr(j, "testUrl", d.testUrl),
      .isAnimateToPage = json::BoolOr(j, "isAnimateToPage", d.isAnimateToPage),
      .autoCheckUpdate = json::BoolOr(j, "autoCheckUpdate", d.autoCheckUpdate),
      .showLabel = json::BoolOr(j, "showLabel", d.showLabel),
      .disclaimerAccepted = json::BoolOr(j, "disclaimerAccepted", d.disclaimerAccepted),
      .crashlyticsTip = json::BoolOr(j, "crashlyticsTip", d.crashlyticsTip),
      .crashlytics = json::BoolOr(j, "crashlytics", d.crashlytics),
      .minimizeOnExit = json::BoolOr(j, "minimizeOnExit", d.minimizeOnExit),
      .hidden = json::BoolOr(j, "hidden", d.hidden),
      .developerMode = json::BoolOr(j, "developerMode", d.developerMode),
      .recoveryStrategy = json::EnumOr(j, "recoveryStrategy", d.recoveryStrategy),
      .showTrayTitle = json::BoolOr(j, "showTrayTitle", d.showTrayTitle),
  });
}

// The fallback covers the whole section: one unreadable setting resets all of them, not just
// itself.
AppSettingProps AppSettingProps::safeFromJson(const Json* j) {
  if (j == nullptr) return AppSettingProps();
  try {
    return fromJson(*j);
  } catch (const std::exception&) {
    return AppSettingProps();
  }
}

// The keys must match those in fromJson letter for letter. A mismatch raises no error; the setting
// would simply return to its default after the next save and load.
Json AppSettingProps::toJson() const {
  Json j = Json::object();
  j["locale"] = json::FromOptional(locale());
  Json widgets = Json::array();
  for (auto w : dashboardWidgets()) widgets.push_back(json::FromEnum(w));
  j["dashboardWidgets"] = std::move(widgets);
  j["onlyStatisticsProxy"] = onlyStatisticsProxy();
  j["autoLaunch"] = autoLaunch();
  j["silentLaunch"] = silentLaunch();
  j["autoRun"] = autoRun();
  j["openLogs"] = openLogs();
  j["closeConnections"] = closeConnections();
  j["testUrl"] = testUrl();
  j["isAnimateToPage"] = isAnimateToPage();
  j["autoCheckUpdate"] = autoCheckUpdate();
  j["showLabel"] = showLabel();
  j["disclaimerAccepted"] = disclaimerAccepted();
  j["crashlyticsTip"] = crashlyticsTip();
  j["crashlytics"] = crashlytics();
  j["minimizeOnExit"] = minimizeOnExit();
  j["hidden"] = hidden();
  j["developerMode"] = developerMode();
  j["recoveryStrategy"] = json::FromEnum(recoveryStrategy());
  j["showTrayTitle"] = showTrayTitle();
  return j;
}

// ---- Network and VPN ----

StringList defaultBypassDomain() {
  // Wildcard patterns for hosts that skip the proxy. The 172 entries together reach from 172.16 to
  // 172.31, with the single pattern 172.2* taking in 172.20 to 172.29.
  return {"*.baidu.com", "*.qq.com",   "*.taobao.com", "*.alipay.com", "*.jd.com", "localhost",
          "*.local",     "127.*",      "10.*",         "172.16.*",     "172.17.*", "172.18.*",
          "172.19.*",    "172.2*",     "172.30.*",     "172.31.*",     "192.168.*"};
}

// Takes a pointer so that callers can pass the result of a key lookup directly. Null gives
// defaults, but a section that is not an object throws; unlike the application settings there is
// no safe variant here.
NetworkProps NetworkProps::fromJson(const Json* json) {
  const Json* j = Section(json);
  if (j == nullptr) return NetworkProps();
  Fields d;
  return NetworkProps({.systemProxy = json::BoolOr(*j, "systemProxy", d.systemProxy),
                       .bypassDomain = json::StringListOr(*j, "bypassDomain", d.bypassDomain),
                       .routeMode = json::EnumOr(*j, "routeMode", d.routeMode),
                       .autoSetSystemDns = json::BoolOr(*j, "autoSetSystemDns", d.autoSetSystemDns),
                       .appendSystemDns = json::BoolOr(*j, "appendSystemDns", d.appendSystemDns)});
}

Json NetworkProps::toJson() const {
  Json j = Json::object();
  j["systemProxy"] = systemProxy();
  j["bypassDomain"] = json::FromStrings(bypassDomain());
  j["routeMode"] = json::FromEnum(routeMode());
  j["autoSetSystemDns"] = autoSetSystemDns();
  j["appendSystemDns"] = appendSystemDns();
  return j;
}

// The accept and reject lists are read independently of mode, so the list not in use survives a
// load and save.
AccessControl AccessControl::fromJson(const Json* json) {
  const Json* j = Section(json);
  if (j == nullptr) return AccessControl();
  Fields d;
  return AccessControl({.enable = json::BoolOr(*j, "enable", d.enable),
                        .mode = json::EnumOr(*j, "mode", d.mode),
                        .acceptList = json::StringListOr(*j, "acceptList", {}),
                        .rejectList = json::StringListOr(*j, "rejectList", {}),
                        .sort = json::EnumOr(*j, "sort", d.sort),
                        .isFilterSystemApp = json::BoolOr(*j, "isFilterSystemApp", d.isFilterSystemApp),
                        .isFilterNonInternetApp =
                            json::BoolOr(*j, "isFilterNonInternetApp", d.isFilterNonInternetApp)});
}

Json AccessControl::toJson() const {
  Json j = Json::object();
  j["enable"] = enable();
  j["mode"] = json::FromEnum(mode());
  j["acceptList"] = json::FromStrings(acceptList());
  j["rejectList"] = json::FromStrings(rejectList());
  j["sort"] = json::FromEnum(sort());
  j["isFilterSystemApp"] = isFilterSystemApp();
  j["isFilterNonInternetApp"] = isFilterNonInternetApp();
  return j;
}

VpnProps VpnProps::fromJson(const Json* json) {
  const Json* j = Section(json);
  if (j == nullptr) return VpnProps();
  Fields d;
  return VpnProps({.enable = json::BoolOr(*j, "enable", d.enable),
                   .systemProxy = json::BoolOr(*j, "systemProxy", d.systemProxy),
                   .ipv6 = json::BoolOr(*j, "ipv6", d.ipv6),
                   .allowBypass = json::BoolOr(*j, "allowBypass", d.allowBypass),
                   .dnsHijacking = json::BoolOr(*j, "dnsHijacking", d.dnsHijacking),
                   .accessControl = AccessControl::fromJson(json::Get(*j, "accessControl"))});
}

Json VpnProps::toJson() const {
  Json j = Json::object();
  j["enable"] = enable();
  j["systemProxy"] = systemProxy();
  j["ipv6"] = ipv6();
  j["allowBypass"] = allowBypass();
  j["dnsHijacking"] = dnsHijacking();
  j["accessControl"] = accessControl().toJson();
  return j;
}

// ---- Theme ----

TextScale TextScale::fromJson(const Json* json) {
  // The defaults are spelled out here instead of coming from Fields: scaling off, factor 1.0. The
  // factor is taken as stored, without a range check.
  const Json* j = Section(json);
  if (j == nullptr) return TextScale();
  return TextScale({.enable = json::BoolOr(*j, "enable", false), .scale = DoubleOr(*j, "scale", 1.0)});
}

Json TextScale::toJson() const {
  Json j = Json::object();
  j["enable"] = enable();
  j["scale"] = scale();
  return j;
}

// These constants are larger than a signed 32-bit integer can hold, so the element type of
// ColorList has to be wider or unsigned.
ColorList defaultPrimaryColors() {
  return {0xFF795548, 0xFF03A9F4, 0xFFFFFF00, 0xFFBBC9CC, 0xFFABD397, 0xFFD8C0C3, 0xFF665390};
}

// Changes part of the nested text scale and leaves the rest of it alone. Passing a new TextScale
// to copyWith would replace the fields not mentioned as well.
ThemeProps ThemeProps::copyWithTextScale(TextScale::Changes changes) const {
  return copyWith({.textScale = textScale().copyWith(std::move(changes))});
}

ThemeProps ThemeProps::fromJson(const Json& j) {
  json::RequireObject(j, "themeProps");
  Fields d;
  ColorList colors = d.primaryColors;
  // A stored list replaces the default colors instead of adding to them, hence the clear. A stored
  // empty list therefore means no colors, while an absent one keeps the defaults.
  if (const Json* list = json::OptionalArray(j, "primaryColors")) {
    colors.clear();
    for (const auto& c : *list) colors.push_back(json::ToInteger(c, "primaryColors"));
  }
  return ThemeProps({.primaryColor = json::OptionalInteger(j, "primaryColor"),
                     .primaryColors = std::move(colors),
                     .themeMode = json::EnumOr(j, "themeMode", d.themeMode),
                     .schemeVariant = json::EnumOr(j, "schemeVariant", d.schemeVariant),
                     .pureBlack = json::BoolOr(j, "pureBlack", d.pureBlack),
                     .textScale = TextScale::fromJson(json::Get(j, "textScale"))});
}

// Falls back to defaultThemeProps(), not to ThemeProps(), so a missing or unreadable theme gets
// the default primary color. A readable theme without a primaryColor goes through fromJson instead
// and does not get that color filled in.
ThemeProps ThemeProps::safeFromJson(const Json* j) {
  if (j == nullptr || j->is_null()) return defaultThemeProps();
  try {
    return fromJson(*j);
  } catch (const std::exception&) {
    return defaultThemeProps();
  }
}

Json ThemeProps::toJson() const {
  Json j = Json::object();
  j["primaryColor"] = json::FromOptional(primaryColor());
  Json colors = Json::array();
  for (auto c : primaryColors()) colors.push_back(c);
  j["primaryColors"] = std::move(colors);
  j["themeMode"] = json::FromEnum(themeMode());
  j["schemeVariant"] = json::FromEnum(schemeVariant());
  j["pureBlack"] = pureBlack();
  j["textScale"] = textScale().toJson();
  return j;
}

const ThemeProps& defaultThemeProps() {
  // Built once on first use and kept until the program ends, so the returned reference stays valid
  // and other static initializers may call this.
  static const ThemeProps theme({.primaryColor = kDefaultPrimaryColor});
  return theme;
}

// ---- Proxies screen and window ----

ProxiesStyle ProxiesStyle::fromJson(const Json* json) {
  // Choices are stored by enum name through FromEnum and EnumOr, so renaming a stored name affects
  // configurations already saved.
  const Json* j = Section(json);
  if (j == nullptr) return ProxiesStyle();
  Fields d;
  return ProxiesStyle({.type = json::EnumOr(*j, "type", d.type),
                       .sortType = json::EnumOr(*j, "sortType", d.sortType),
                       .layout = json::EnumOr(*j, "layout", d.layout),
                       .iconStyle = json::EnumOr(*j, "iconStyle", d.iconStyle),
                       .cardType = json::EnumOr(*j, "cardType", d.cardType)});
}

Json ProxiesStyle::toJson() const {
  Json j = Json::object();
  j["type"] = json::FromEnum(type());
  j["sortType"] = json::FromEnum(sortType());
  j["layout"] = json::FromEnum(layout());
  j["iconStyle"] = json::FromEnum(iconStyle());
  j["cardType"] = json::FromEnum(cardType());
  return j;
}

// Width and height of 0 mean that no size has been stored; size() turns that into a usable one.
// Top and left have no such spare value and are optional instead.
WindowProps WindowProps::fromJson(const Json* json) {
  const Json* j = Section(json);
  if (j == nullptr) return WindowProps();
  return WindowProps({.width = DoubleOr(*j, "width", 0),
                      .height = DoubleOr(*j, "height", 0),
                      .top = OptionalDouble(*j, "top"),
                      .left = OptionalDouble(*j, "left")});
}

Json WindowProps::toJson() const {
  Json j = Json::object();
  j["width"] = width();
  j["height"] = height();
  j["top"] = json::FromOptional(top());
  j["left"] = json::FromOptional(left());
  return j;
}

WindowSize WindowProps::size() const {
  // One unusable side discards both, so the pair keeps sensible proportions: a stored 900 by 0
  // gives 680 by 580, not 900 by 580.
  if (width() <= 0 || height() <= 0) return {680, 580};
  return {width(), height()};
}

// ---- WebDAV and hot keys ----

DAV DAV::fromJson(const Json& j) {
  // The address and user are required, so an incomplete section throws; password and file name
  // have fallbacks.
  json::RequireObject(j, "dav");
  return DAV({.uri = json::RequiredString(j, "uri"),
              .user = json::RequiredString(j, "user"),
              .password = json::StringOr(j, "password", ""),
              .fileName = json::StringOr(j, "fileName", "backup.zip")});
}

// The password is not written. Reading this output back gives an empty one, so the round trip is
// not lossless and the password has to be supplied separately.
Json DAV::toJson() const {
  Json j = Json::object();
  j["uri"] = uri();
  j["user"] = user();
  j["fileName"] = fileName();
  return j;
}

HotKeyAction HotKeyAction::fromJson(const Json& j) {
  json::RequireObject(j, "hotKeyActions");
  KeyboardModifiers mods;
  if (const Json* list = json::OptionalArray(j, "modifiers")) {
    // Modifiers are inserted into a container, not appended to a list, so the stored order carries
    // no meaning. An unknown name throws and fails the whole action.
    for (const auto& m : *list) mods.insert(json::ToEnum<enums::KeyboardModifier>(m, "modifiers"));
  }
  return HotKeyAction({.action = json::RequiredEnum<enums::HotAction>(j, "action"),
                       .key = json::OptionalInteger(j, "key"),
                       .modifiers = std::move(mods)});
}

Json HotKeyAction::toJson() const {
  Json j = Json::object();
  j["action"] = json::FromEnum(action());
  j["key"] = json::FromOptional(key());
  Json mods = Json::array();
  for (auto m : modifiers()) mods.push_back(json::FromEnum(m));
  j["modifiers"] = std::move(mods);
  return j;
}

// ---- Config ----

namespace {

// Earlier layouts: access control at the top level with its switch beside it, and the
// scripts inside "scriptProps". Each step that fails is skipped; the ones done stay done.
void FoldLegacy(Json& j) {
  try {
    if (json::Get(j, "accessControl") != nullptr) {
      // Works on a copy and moves it only at the end, so a throw on the way, for example when the
      // section is not an object, leaves vpnProps as it was.
      Json access = j["accessControl"];
      auto switch_it = j.find("isAccessControl");
      // The old switch lived outside the section and overrides any "enable" inside it. Without a
      // switch the value becomes null, not the one already there.
      access["enable"] = switch_it == j.end() ? Json(nullptr) : *switch_it;
      if (json::Get(j, "vpnProps") != nullptr) {
        Json& vpn = j["vpnProps"];
        // Replaces any access control already under vpnProps. Nothing is moved when vpnProps is
        // missing or not an object.
        if (vpn.is_object()) vpn["accessControl"] = std::move(access);
      }
    }
  } catch (const std::exception&) {
  }
  try {
    const Json* old = json::Get(j, "scriptProps");
    // Runs only while there is no current "scripts" entry, so newer data is not overwritten by the
    // old section. Config::toJson writes "scripts" even when the list is empty, which keeps this
    // step from running on its output.
    if (json::Get(j, "scripts") == nullptr && old != nullptr && old->is_object()) {
      auto it = old->find("scripts");
      j["scripts"] = it == old->end() ? Json(nullptr) : *it;
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

Config Config::compatibleFromJson(const Json& stored) {
  // A copy, because folding edits the object in place and the caller's JSON must stay untouched.
  Json j = json::RequireObject(stored, "config");
  FoldLegacy(j);

  // The section pointers below point into j. They are taken after FoldLegacy, which may add or
  // replace keys, and j must not be changed while they are in use.
  const Json* app = json::OptionalObject(j, "appSetting");
  const Json* theme = json::Get(j, "themeProps");
  // Checked here because safeFromJson would swallow the error: a theme of the wrong kind fails the
  // load, while a bad value inside a theme object only resets the theme.
  if (theme != nullptr) json::RequireObject(*theme, "themeProps");
  const Json* dav = json::OptionalObject(j, "dav");
  const Json* patch = json::OptionalObject(j, "patchOrvexConfig");
  // Apart from the settings and theme, a reader that throws ends the whole load; for example, one
  // broken profile means no Config is returned. Lists that are absent come out empty.
  return Config({.appSetting = AppSettingProps::safeFromJson(app),
                 .profiles = ListFromJson<Profile>(j, "profiles"),
                 .hotKeyActions = ListFromJson<HotKeyAction>(j, "hotKeyActions"),
                 .currentProfileId = json::OptionalString(j, "currentProfileId"),
                 .overrideDns = json::BoolOr(j, "overrideDns", false),
                 .dav = dav ? std::optional<DAV>(DAV::fromJson(*dav)) : std::nullopt,
                 .networkProps = NetworkProps::fromJson(json::Get(j, "networkProps")),
                 .vpnProps = VpnProps::fromJson(json::Get(j, "vpnProps")),
                 .themeProps = ThemeProps::safeFromJson(theme),
                 .proxiesStyle = ProxiesStyle::fromJson(json::Get(j, "proxiesStyle")),
                 .windowProps = WindowProps::fromJson(json::Get(j, "windowProps")),
                 .patchOrvexConfig = patch ? OrvexConfig::fromJson(*patch) : OrvexConfig(),
                 .scripts = ListFromJson<Script>(j, "scripts"),
                 .rules = ListFromJson<Rule>(j, "rules")});
}

// Writes the current layout only: access control sits inside vpnProps and scripts at the top
// level. Data read from an earlier layout is thereby converted at its first save.
Json Config::toJson() const {
  Json j = Json::object();
  j["appSetting"] = appSetting().toJson();
  j["profiles"] = ListToJson(profiles());
  j["hotKeyActions"] = ListToJson(hotKeyActions());
  j["currentProfileId"] = json::FromOptional(currentProfileId());
  j["overrideDns"] = overrideDns();
  // A missing backup account is written as null so that the key is still present.
  j["dav"] = dav() ? dav()->toJson() : Json(nullptr);
  j["networkProps"] = networkProps().toJson();
  j["vpnProps"] = vpnProps().toJson();
  j["themeProps"] = themeProps().toJson();
  j["proxiesStyle"] = proxiesStyle().toJson();
  j["windowProps"] = windowProps().toJson();
  j["patchOrvexConfig"] = patchOrvexConfig().toJson();
  j["scripts"] = ListToJson(scripts());
  j["rules"] = ListToJson(rules());
  return j;
}

// Returns a plain pointer without ownership. Keep this Config alive while using it, and handle
// null, since the current id is optional.
const Profile* Config::currentProfile() const { return getProfile(profiles(), currentProfileId()); }

// Returns a changed copy and leaves the input as it is. The flag exists in three places, the VPN
// settings, the core patch and the patch's DNS section, and all are set together so that they
// agree. Earlier values are overwritten, even an explicit false, so the caller decides when this
// applies; a second run changes nothing further.
Config applyIpv6EnabledMigration(const Config& config) {
  const OrvexConfig& patch = config.patchOrvexConfig();
  return config.copyWith({
      .vpnProps = config.vpnProps().copyWith({.ipv6 = true}),
      .patchOrvexConfig = patch.copyWith({.ipv6 = true, .dns = patch.dns().copyWith({.ipv6 = true})}),
  });
}

}  // namespace zup::models

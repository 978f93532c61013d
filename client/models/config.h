// `Config`: every setting of the desktop client that survives a restart, stored as one
// JSON text under the preferences key "config", with its ten section records.
//
// Readers are tolerant only where a section says so: the application section and the
// theme fall back to their defaults as a whole, the dashboard card list by itself; any
// other malformed value makes `Config::compatibleFromJson` raise, which the preferences
// store reports as corrupt settings.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/record.h"
#include "client/enum/enums.h"
#include "client/models/common.h"
#include "client/models/engine_settings.h"
#include "client/models/profile.h"
#include "client/models/rule.h"
#include "client/models/secret_text.h"

namespace zup::enums {

enum class ThemeMode { system, light, dark };
ZUP_ENUM_TRAITS(ThemeMode, {"system"}, {"light"}, {"dark"});

// The variants of the Material 3 dynamic colour system.
enum class SchemeVariant { tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow, fruitSalad };
ZUP_ENUM_TRAITS(SchemeVariant, {"tonalSpot"}, {"fidelity"}, {"monochrome"}, {"neutral"}, {"vibrant"},
                {"expressive"}, {"content"}, {"rainbow"}, {"fruitSalad"});

}  // namespace zup::enums

namespace zup::models {

using DashboardWidgets = std::vector<enums::DashboardWidget>;

DashboardWidgets defaultDashboardWidgets();

// Never fails: the default cards for none, a non-list, or any element that is not a
// known card name.
DashboardWidgets dashboardWidgetsSafeFormJson(const Json* json);

// The delay-test URL until the user sets another.
inline constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";

class AppSettingProps {
#define ZUP_FIELDS(F)                                                              \
  F(std::optional<std::string>, locale)                                            \
  F(DashboardWidgets, dashboardWidgets, defaultDashboardWidgets())                 \
  F(bool, onlyStatisticsProxy, false)                                              \
  F(bool, autoLaunch, false)                                                       \
  F(bool, silentLaunch, false)                                                     \
  F(bool, autoRun, false)                                                          \
  F(bool, openLogs, false)                                                         \
  F(bool, closeConnections, true)                                                  \
  F(std::string, testUrl, kDefaultTestUrl)                                         \
  F(bool, isAnimateToPage, true)                                                   \
  F(bool, autoCheckUpdate, true)                                                   \
  F(bool, showLabel, false)                                                        \
  F(bool, disclaimerAccepted, false)                                               \
  F(bool, crashlyticsTip, false)                                                   \
  F(bool, crashlytics, false)                                                      \
  F(bool, minimizeOnExit, true)                                                    \
  F(bool, hidden, false)                                                           \
  F(bool, developerMode, false)                                                    \
  F(enums::RecoveryStrategy, recoveryStrategy, enums::RecoveryStrategy::compatible) \
  F(bool, showTrayTitle, true)
  ZUP_RECORD(AppSettingProps, ZUP_FIELDS)
#undef ZUP_FIELDS

  static AppSettingProps fromJson(const Json& json);
  // Never fails: the defaults for none or any error while reading.
  static AppSettingProps safeFromJson(const Json* json);
  Json toJson() const;
};

StringList defaultBypassDomain();

class NetworkProps {
#define ZUP_FIELDS(F)                                                 \
  F(bool, systemProxy, true)                                          \
  F(StringList, bypassDomain, defaultBypassDomain())                  \
  F(enums::RouteMode, routeMode, enums::RouteMode::config)            \
  F(bool, autoSetSystemDns, true)                                     \
  F(bool, appendSystemDns, false)
  ZUP_RECORD(NetworkProps, ZUP_FIELDS)
#undef ZUP_FIELDS

  // None gives the defaults; a malformed member raises.
  static NetworkProps fromJson(const Json* json);
  Json toJson() const;
};

class AccessControl {
#define ZUP_FIELDS(F)                                                                 \
  F(bool, enable, false)                                                              \
  F(enums::AccessControlMode, mode, enums::AccessControlMode::rejectSelected)         \
  F(StringList, acceptList)                                                           \
  F(StringList, rejectList)                                                           \
  F(enums::AccessSortType, sort, enums::AccessSortType::none)                         \
  F(bool, isFilterSystemApp, true)                                                    \
  F(bool, isFilterNonInternetApp, true)
  ZUP_RECORD(AccessControl, ZUP_FIELDS)
#undef ZUP_FIELDS

  static AccessControl fromJson(const Json* json);
  Json toJson() const;
};

class VpnProps {
#define ZUP_FIELDS(F)                 \
  F(bool, enable, true)               \
  F(bool, systemProxy, true)          \
  F(bool, ipv6, true)                 \
  F(bool, allowBypass, true)          \
  F(bool, dnsHijacking, false)        \
  F(AccessControl, accessControl)
  ZUP_RECORD(VpnProps, ZUP_FIELDS)
#undef ZUP_FIELDS

  static VpnProps fromJson(const Json* json);
  Json toJson() const;
};

class TextScale {
#define ZUP_FIELDS(F)          \
  F(bool, enable, false)       \
  F(double, scale, 1.0)
  ZUP_RECORD(TextScale, ZUP_FIELDS)
#undef ZUP_FIELDS

  static TextScale fromJson(const Json* json);
  Json toJson() const;
};

using ColorList = std::vector<std::int64_t>;

// The seven preset colours, 32-bit ARGB.
ColorList defaultPrimaryColors();
inline constexpr std::int64_t kDefaultPrimaryColor = 0xFFD8C0C3;

class ThemeProps {
#define ZUP_FIELDS(F)                                                           \
  F(std::optional<std::int64_t>, primaryColor)                                  \
  F(ColorList, primaryColors, defaultPrimaryColors())                           \
  F(enums::ThemeMode, themeMode, enums::ThemeMode::dark)                        \
  F(enums::SchemeVariant, schemeVariant, enums::SchemeVariant::content)         \
  F(bool, pureBlack, false)                                                     \
  F(TextScale, textScale)
  ZUP_RECORD(ThemeProps, ZUP_FIELDS)
#undef ZUP_FIELDS

  // Passing `.primaryColor = std::optional<std::int64_t>()` to copyWith resets the colour,
  // so the scheme follows the system's accent.

  // A copy whose text scale is changed by the given fields.
  [[nodiscard]] ThemeProps copyWithTextScale(TextScale::Changes changes) const;

  static ThemeProps fromJson(const Json& json);
  // Never fails: `defaultThemeProps()` for none or any error while reading.
  static ThemeProps safeFromJson(const Json* json);
  Json toJson() const;
};

// The theme of a new installation, built once: the reader's defaults with the primary
// colour 0xFFD8C0C3.
const ThemeProps& defaultThemeProps();

class ProxiesStyle {
#define ZUP_FIELDS(F)                                                          \
  F(enums::ProxiesType, type, enums::ProxiesType::tab)                         \
  F(enums::ProxiesSortType, sortType, enums::ProxiesSortType::none)            \
  F(enums::ProxiesLayout, layout, enums::ProxiesLayout::standard)              \
  F(enums::ProxiesIconStyle, iconStyle, enums::ProxiesIconStyle::standard)     \
  F(enums::ProxyCardType, cardType, enums::ProxyCardType::expand)
  ZUP_RECORD(ProxiesStyle, ZUP_FIELDS)
#undef ZUP_FIELDS

  static ProxiesStyle fromJson(const Json* json);
  Json toJson() const;
};

struct WindowSize {
  double width;
  double height;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

class WindowProps {
#define ZUP_FIELDS(F)                   \
  F(double, width, 0)                   \
  F(double, height, 0)                  \
  F(std::optional<double>, top)         \
  F(std::optional<double>, left)
  ZUP_RECORD(WindowProps, ZUP_FIELDS)
#undef ZUP_FIELDS

  static WindowProps fromJson(const Json* json);
  Json toJson() const;
  // The stored size, or 680 x 580 when width or height is not above 0.
  WindowSize size() const;
};

// A WebDAV backup account. The password never enters the settings JSON: the writer leaves
// it out and the preferences store keeps it protected; a "password" in stored JSON (from
// an earlier version) is still read. The text form masks it.
class DAV {
#define ZUP_FIELDS(F)                         \
  F(std::string, uri)                         \
  F(std::string, user)                        \
  F(SecretText, password)                     \
  F(std::string, fileName, "backup.zip")
  ZUP_RECORD(DAV, ZUP_FIELDS)
#undef ZUP_FIELDS

  static DAV fromJson(const Json& json);
  Json toJson() const;
};

using KeyboardModifiers = std::set<enums::KeyboardModifier>;

class HotKeyAction {
#define ZUP_FIELDS(F)                                        \
  F(enums::HotAction, action, enums::HotAction::start)       \
  F(std::optional<std::int64_t>, key)                        \
  F(KeyboardModifiers, modifiers)
  ZUP_RECORD(HotKeyAction, ZUP_FIELDS)
#undef ZUP_FIELDS

  // "action" is required; "modifiers" missing gives the empty set.
  static HotKeyAction fromJson(const Json& json);
  Json toJson() const;
};

class Config {
#define ZUP_FIELDS(F)                                         \
  F(AppSettingProps, appSetting)                              \
  F(std::vector<Profile>, profiles)                           \
  F(std::vector<HotKeyAction>, hotKeyActions)                 \
  F(std::optional<std::string>, currentProfileId)             \
  F(bool, overrideDns, false)                                 \
  F(std::optional<DAV>, dav)                                  \
  F(NetworkProps, networkProps)                               \
  F(VpnProps, vpnProps)                                       \
  F(ThemeProps, themeProps, defaultThemeProps())              \
  F(ProxiesStyle, proxiesStyle)                               \
  F(WindowProps, windowProps)                                 \
  F(OrvexConfig, patchOrvexConfig)                            \
  F(std::vector<Script>, scripts)                             \
  F(std::vector<Rule>, rules)
  ZUP_RECORD(Config, ZUP_FIELDS)
#undef ZUP_FIELDS

  // The reader of stored settings: folds the two legacy layouts (a top-level
  // "accessControl" with "isAccessControl", and "scriptProps"), then reads each field.
  // Raises common::JsonReadError for a malformed section that has no safe reader.
  static Config compatibleFromJson(const Json& json);
  // Every key in declaration order, fields without value as null; no DAV password.
  Json toJson() const;

  // The profile whose id is `currentProfileId`, or none.
  const Profile* currentProfile() const;
};

// A copy with the engine's IPv6, its DNS section's IPv6 and the VPN's IPv6 switched on.
Config applyIpv6EnabledMigration(const Config& config);

}  // namespace zup::models

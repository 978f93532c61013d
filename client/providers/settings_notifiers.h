// The fourteen settings notifiers: one section of GlobalState.config each, built from it
// and mirrored back into it before any listener runs. Saving is left to the listeners of
// the derived settings record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/models/config.h"
#include "client/models/engine_settings.h"
#include "client/models/profile.h"
#include "client/providers/store.h"

namespace zup::providers {

// Replaces GlobalState.config by a copy with the changes (the other sections kept).
void mirrorConfig(state::GlobalState& global, models::Config::Changes changes);
const models::Config& configOf(state::GlobalState& global);

#define ZUP_SETTINGS_NOTIFIER_BODY(Type, section)                           \
 protected:                                                                 \
  Type build() override { return configOf(global()).section(); }          \
  void onUpdate(const Type& next) override { mirrorConfig(global(), {.section = next}); }

// Settings whose screens change them with a function of the current value.
template <class T>
class UpdateStateNotifier : public Notifier<T> {
 public:
  void updateState(const std::function<T(const T&)>& fn) { this->setValue(fn(this->state())); }
};

class AppSetting : public UpdateStateNotifier<models::AppSettingProps> {
  ZUP_SETTINGS_NOTIFIER_BODY(models::AppSettingProps, appSetting)
};
class WindowSetting : public UpdateStateNotifier<models::WindowProps> {
  ZUP_SETTINGS_NOTIFIER_BODY(models::WindowProps, windowProps)
};
class VpnSetting : public Notifier<models::VpnProps> {
  ZUP_SETTINGS_NOTIFIER_BODY(models::VpnProps, vpnProps)
};
class NetworkSetting : public UpdateStateNotifier<models::NetworkProps> {
  ZUP_SETTINGS_NOTIFIER_BODY(models::NetworkProps, networkProps)
};
class ThemeSetting : public UpdateStateNotifier<models::ThemeProps> {
  ZUP_SETTINGS_NOTIFIER_BODY(models::ThemeProps, themeProps)
};
class ProxiesStyleSetting : public UpdateStateNotifier<models::ProxiesStyle> {
  ZUP_SETTINGS_NOTIFIER_BODY(models::ProxiesStyle, proxiesStyle)
};

using ProfileList = std::vector<models::Profile>;

class Profiles : public Notifier<ProfileList> {
 public:
  // Replaces the profile with the same id in place or appends it, with a label no other
  // profile carries.
  void setProfile(const models::Profile& profile);
  // Always a new list, so the settings are saved again even when no profile had the id.
  void deleteProfileById(const std::string& id);
  ZUP_SETTINGS_NOTIFIER_BODY(ProfileList, profiles)
};

// The label a profile gets among the others: the given one (none stays none) unless
// another profile carries it (or the id, for none); then counted up until free.
std::optional<std::string> uniqueProfileLabel(const ProfileList& profiles, const std::optional<std::string>& label,
                                              const std::string& id);

class CurrentProfileId : public Notifier<std::optional<std::string>> {
  ZUP_SETTINGS_NOTIFIER_BODY(std::optional<std::string>, currentProfileId)
};
class AppDAVSetting : public Notifier<std::optional<models::DAV>> {
  ZUP_SETTINGS_NOTIFIER_BODY(std::optional<models::DAV>, dav)
};
class OverrideDns : public Notifier<bool> {
  ZUP_SETTINGS_NOTIFIER_BODY(bool, overrideDns)
};
class HotKeyActions : public Notifier<std::vector<models::HotKeyAction>> {
  ZUP_SETTINGS_NOTIFIER_BODY(std::vector<models::HotKeyAction>, hotKeyActions)
};

class Scripts : public Notifier<std::vector<models::Script>> {
 public:
  void setScript(const models::Script& script);
  void del(const std::string& id);
  // Whether a script carries exactly this label (case-sensitive).
  bool isExits(const std::string& label) const;
  ZUP_SETTINGS_NOTIFIER_BODY(std::vector<models::Script>, scripts)
};

class Rules : public Notifier<std::vector<models::Rule>> {
  ZUP_SETTINGS_NOTIFIER_BODY(std::vector<models::Rule>, rules)
};

class PatchOrvexConfig : public Notifier<models::OrvexConfig> {
 public:
  // An absent result changes nothing.
  void updateState(const std::function<std::optional<models::OrvexConfig>(const models::OrvexConfig&)>& fn);
  ZUP_SETTINGS_NOTIFIER_BODY(models::OrvexConfig, patchOrvexConfig)
};

inline const NotifierProvider<AppSetting> appSettingProvider{"appSettingProvider"};
inline const NotifierProvider<WindowSetting> windowSettingProvider{"windowSettingProvider"};
inline const NotifierProvider<VpnSetting> vpnSettingProvider{"vpnSettingProvider"};
inline const NotifierProvider<NetworkSetting> networkSettingProvider{"networkSettingProvider"};
inline const NotifierProvider<ThemeSetting> themeSettingProvider{"themeSettingProvider"};
inline const NotifierProvider<ProxiesStyleSetting> proxiesStyleSettingProvider{"proxiesStyleSettingProvider"};
inline const NotifierProvider<Profiles> profilesProvider{"profilesProvider"};
inline const NotifierProvider<CurrentProfileId> currentProfileIdProvider{"currentProfileIdProvider"};
inline const NotifierProvider<AppDAVSetting> appDAVSettingProvider{"appDAVSettingProvider"};
inline const NotifierProvider<OverrideDns> overrideDnsProvider{"overrideDnsProvider"};
inline const NotifierProvider<HotKeyActions> hotKeyActionsProvider{"hotKeyActionsProvider"};
inline const NotifierProvider<Scripts> scriptsProvider{"scriptsProvider"};
inline const NotifierProvider<Rules> rulesProvider{"rulesProvider"};
inline const NotifierProvider<PatchOrvexConfig> patchOrvexConfigProvider{"patchOrvexConfigProvider"};

}  // namespace zup::providers

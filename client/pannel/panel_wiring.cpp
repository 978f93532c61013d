/*
 * Connects the global state to panel access: a chosen origin is written into `panelBaseUrl`, and
 * session-expiry hooks are moved onto an AuthResponseHandler.
 */
#include "client/pannel/panel_wiring.h"

namespace zup::pannel {

PanelSettings panelSettingsFor(state::GlobalState& state, const http::HttpOverrides& overrides) {
  PanelSettings settings;
  settings.overrides = &overrides;
  // The settings refer to `state` and `overrides` without owning them, so both must outlive every
  // use of the settings.
  settings.recordOrigin = [&state](const std::string& origin) { state.panelBaseUrl = origin; };
  return settings;
}

void configurePanelAccess(state::GlobalState& state, const http::HttpOverrides& overrides) {
  PanelContext::configureProcess(panelSettingsFor(state, overrides));
}

void PanelSessionExpiry::setHooks(state::SessionExpiryHooks hooks) {
  AuthResponseHandler& h = handler_ != nullptr ? *handler_ : AuthResponseHandler::instance();
  h.stopProxyHook = std::move(hooks.stopProxy);
  h.clearTokensHook = std::move(hooks.removeTokens);
  h.signOutHook = std::move(hooks.logout);
  h.noticeHook = std::move(hooks.notify);
}

}  // namespace zup::pannel

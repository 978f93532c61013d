// Panel access on the shell's global state: the process's panel context records the
// chosen origin as the global state's panel origin, and the session-expiry handler the
// global state wires at start-up is the process's AuthResponseHandler.
#pragma once

#include "client/http/http_overrides.h"
#include "client/pannel/auth_response_handler.h"
#include "client/pannel/http_service.h"
#include "client/state/global_state.h"
#include "client/state/seams.h"

namespace zup::pannel {

// Panel settings of the build over the overrides, recording into `state`.
PanelSettings panelSettingsFor(state::GlobalState& state, const http::HttpOverrides& overrides);

// Configures the process's panel context with panelSettingsFor (before any panel call).
void configurePanelAccess(state::GlobalState& state, const http::HttpOverrides& overrides);

// The global state's seam onto a handler (the process's when none is given).
class PanelSessionExpiry : public state::SessionExpiryHandler {
 public:
  explicit PanelSessionExpiry(AuthResponseHandler* handler = nullptr) : handler_(handler) {}
  void setHooks(state::SessionExpiryHooks hooks) override;

 private:
  AuthResponseHandler* handler_;
};

}  // namespace zup::pannel

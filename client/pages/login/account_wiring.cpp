/*
 * Builds the process's two account notifiers once and points the forms' environment at them, at
 * the shared preferences and at the global state's sign-in. installProcessAccount fills a
 * function-local static that processAccount copies out later. The closures capture the global
 * state by reference, so it must outlive the environment's use.
 */
#include "client/pages/login/account_wiring.h"

#include <utility>

#include "client/pages/login/account_view_models.h"
#include "client/pannel/http_service.h"
#include "client/prefs/preferences.h"
#include "client/state/global_state.h"

namespace zup::login {
namespace account_wiring_detail {

ProcessAccount& installed() {
  static ProcessAccount account;
  return account;
}

}  // namespace account_wiring_detail

ProcessAccount installProcessAccount(state::GlobalState& state,
                                     std::function<pannel::AccountController*()> controller) {
  ProcessAccount& account = account_wiring_detail::installed();
  // A second call returns the first account and ignores its own arguments, so the environment
  // keeps its first wiring.
  if (account.userInfo != nullptr) return account;
  prefs::Preferences* preferences = &prefs::Preferences::instance();
  // Calling an empty std::function throws; this one answers null instead, which readers have to
  // expect.
  if (!controller) controller = [] { return static_cast<pannel::AccountController*>(nullptr); };
  // Both live as long as the process, as the screens that read them do.
  account.userInfo = new pannel::UserInfoNotifier(pannel::UserService(pannel::HttpService()), preferences);
  // The controller is copied here because the environment takes it by move further down.
  account.subscription = new pannel::UserSubscribeNotifier(
      pannel::UserService(pannel::HttpService()),
      pannel::UserSubscribeOptions{.preferences = preferences,
                                   .controller = controller,
                                   .panelOrigin = [&state] { return state.panelBaseUrl; },
                                   .clock = nullptr});
  AccountEnvironment& env = processAccountEnvironment();
  env.panel = pannel::PanelContext::process();
  env.preferences = preferences;
  env.userInfo = account.userInfo;
  env.subscription = account.subscription;
  env.controller = std::move(controller);
  env.login = [&state](const std::string& token) { state.login(token); };
  registerAccountTypes();
  return account;
}

ProcessAccount processAccount() { return account_wiring_detail::installed(); }

}  // namespace zup::login

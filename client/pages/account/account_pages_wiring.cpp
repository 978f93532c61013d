/*
 * Fills the process-wide environment of the account pages and picks the profiles that sign-out
 * deletes. installAccountPages copies the pointers held by the sign-in environment and adds
 * callbacks that read the global state when called, so the account must be installed first.
 * programAccountPagesEnvironment does that filling lazily.
 */
#include "client/pages/account/account_pages_wiring.h"

#include <QUrl>

#include "client/common/detached.h"
#include "client/controller/app_controller.h"
#include "client/pages/account/account_pages_env.h"
#include "client/pages/login/account_view_models.h"
#include "client/state/global_state.h"

namespace zup::accountpages {
namespace account_wiring_detail {

QCoro::Task<void> DeleteSubscriptionProfiles(state::GlobalState* state,
                                             std::function<controller::AppController*()> controller) {
  // hasConfig() is tested before config() is read on the next line; without a controller or a
  // configuration nothing is deleted.
  if (controller() == nullptr || !state->hasConfig()) co_return;
  // The ids are gathered before the first deletion, so the loop doesn't depend on a profile list
  // that may change while a deletion is awaited.
  const std::vector<std::string> ids = subscriptionProfileIds(state->config().profiles(), state->panelBaseUrl, {});
  for (const auto& id : ids) {
    // The controller may go while a deletion waits, so it is asked again for each profile.
    controller::AppController* current = controller();
    if (current == nullptr) co_return;
    co_await current->deleteProfile(id);
  }
}

}  // namespace account_wiring_detail

std::vector<std::string> subscriptionProfileIds(const std::vector<models::Profile>& profiles,
                                                const std::string& panelBaseUrl,
                                                const std::function<std::string()>& panelOrigin) {
  // The controller's subscription-only selection, with an added profile that matches none.
  const models::Profile none({.id = std::string(), .url = models::UrlText(std::string())});
  std::vector<std::string> ids;
  for (const auto& p : controller::AppController::profilesToReplace(none, profiles, enums::ReplaceScope::subscriptionOnly,
                                                                    panelBaseUrl, panelOrigin)) {
    ids.push_back(p.id());
  }
  return ids;
}

void installAccountPages(state::GlobalState& state, std::function<controller::AppController*()> controller) {
  // An empty function is replaced by a lookup made at each call, so a controller set later is
  // still found. The cast gives null when there is none or it has another type, which
  // DeleteSubscriptionProfiles checks.
  if (!controller) {
    controller = [&state] { return dynamic_cast<controller::AppController*>(state.appController); };
  }
  AccountPagesEnvironment& env = processAccountPagesEnvironment();
  const login::AccountEnvironment& account = login::processAccountEnvironment();
  env.panel = account.panel;
  env.preferences = account.preferences;
  env.userInfo = account.userInfo;
  env.subscription = account.subscription;
  env.loginState = &state.loginState();
  // The callbacks hold `state` by reference, so it must outlive their use; the token is read
  // afresh at each call.
  env.accessToken = [&state] { return state.accessToken(); };
  env.logout = [&state] { state.logout(); };
  env.openUrl = [&state](const std::string& url) {
    auto run = common::runDetached(state.openUrl(url), "openUrl");
    (void)run;
  };
  // `controller` is captured by copy because the parameter is gone by the time sign-out calls
  // this.
  env.deleteSubscriptionProfiles = [&state, controller] {
    return account_wiring_detail::DeleteSubscriptionProfiles(&state, controller);
  };
}

AccountPagesEnvironment* programAccountPagesEnvironment() {
  AccountPagesEnvironment& env = processAccountPagesEnvironment();
  // An environment that already has user info or a login state is left as it is. Before the
  // account is installed nothing is filled, and a later call tries again.
  if (env.userInfo == nullptr && env.loginState == nullptr && login::processAccountEnvironment().userInfo != nullptr) {
    installAccountPages(state::GlobalState::instance());
  }
  return &env;
}

}  // namespace zup::accountpages

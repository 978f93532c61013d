/*
 * Fills the order environment with closures over the global state, the account's notifiers, and
 * the purchase segment and order list made here. installProcessOrders does this once and keeps the
 * pair in a function-local static that the other functions read. The closures hold the global
 * state by reference, so it must outlive them, and they ask it for the token, sign-in and panel
 * address at each call, not at start-up.
 */
#include "client/pages/purchase/order_wiring.h"

#include <utility>

#include "client/common/detached.h"
#include "client/pannel/http_service.h"
#include "client/prefs/preferences.h"
#include "client/state/global_state.h"
#include "client/theme/texts.h"

namespace zup::purchase {
namespace order_wiring_detail {

ProcessOrders& installed() {
  static ProcessOrders orders;
  return orders;
}

QVariantList textArgs(const std::vector<std::string>& args) {
  QVariantList out;
  for (const auto& a : args) out.push_back(QString::fromStdString(a));
  return out;
}

}  // namespace order_wiring_detail

ProcessOrders installProcessOrders(state::GlobalState& state, pannel::UserInfoNotifier* userInfo,
                                   pannel::UserSubscribeNotifier* subscription,
                                   std::function<pannel::AccountController*()> controller) {
  ProcessOrders& orders = order_wiring_detail::installed();
  // The segment marks a finished installation; a later call changes nothing.
  if (orders.segment != nullptr) return orders;
  pannel::OrderEnvironment& env = pannel::processOrderEnvironment();
  env.panel = pannel::PanelContext::process();
  env.authHandler = &pannel::AuthResponseHandler::instance();
  env.preferences = &prefs::Preferences::instance();
  env.accessToken = [&state] { return state.accessToken(); };
  env.loggedIn = [&state] { return state.isLoggedIn(); };
  env.panelOrigin = [&state] { return state.panelBaseUrl; };
  env.notify = [&state](const std::string& key, const std::vector<std::string>& args) {
    state.showNotifier(theme::lookupText(QString::fromStdString(key), order_wiring_detail::textArgs(args)).toStdString());
  };
  env.notifyText = [&state](const std::string& text) { state.showNotifier(text); };
  env.openUrl = [&state](const std::string& url) { common::runDetached(state.openUrl(url), "payment page"); };
  env.userInfo = userInfo;
  env.subscription = subscription;
  // An empty controller leaves the environment's own one in place.
  if (controller) env.controller = std::move(controller);
  // Both live as long as the process, as the screens that read them do.
  orders.segment = new pannel::PurchaseSegmentNotifier(env.preferences);
  orders.segment->build();
  // Set before the next line because the order list is constructed from this environment.
  env.segment = orders.segment;
  orders.orders = new pannel::OrdersProvider(env);
  return orders;
}

pannel::OrdersProvider* processOrdersProvider() { return order_wiring_detail::installed().orders; }

// The list is looked up when the step runs, not when it is made, so the step may be created before
// installProcessOrders; run that early, it does nothing.
std::function<void()> clearOrdersStep() {
  return [] {
    if (auto* orders = order_wiring_detail::installed().orders) orders->clear();
  };
}

}  // namespace zup::purchase

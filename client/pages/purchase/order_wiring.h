// The order screens' environment in the program: the process's panel context, the global
// state's sign-in, notices and URL opening, the account's notifiers, the purchase segment
// and the order list, which the session's end drops.
#pragma once

#include <functional>

#include "client/pannel/order/order_environment.h"
#include "client/pannel/order/purchase_flows.h"
#include "client/pannel/order/purchase_segment.h"

namespace zup::state {
class GlobalState;
}

namespace zup::purchase {

struct ProcessOrders {
  pannel::PurchaseSegmentNotifier* segment = nullptr;
  pannel::OrdersProvider* orders = nullptr;
};

// Once at start-up, after installProcessAccount: fills processOrderEnvironment(). The
// returned step belongs in the controller's clearUserSession steps.
ProcessOrders installProcessOrders(state::GlobalState& state, pannel::UserInfoNotifier* userInfo,
                                   pannel::UserSubscribeNotifier* subscription,
                                   std::function<pannel::AccountController*()> controller);
std::function<void()> clearOrdersStep();
// The order list installProcessOrders made, else none.
pannel::OrdersProvider* processOrdersProvider();

}  // namespace zup::purchase

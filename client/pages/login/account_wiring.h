// The process's account for the shell: the user information and subscription notifiers
// over the process's panel context, preferences and session-expiry handler, the forms'
// environment with the sign-in onto the global state, and the forms' QML types.
#pragma once

#include <functional>

#include "client/pannel/account/account_services.h"

namespace zup::state {
class GlobalState;
}

namespace zup::login {

struct ProcessAccount {
  pannel::UserInfoNotifier* userInfo = nullptr;
  pannel::UserSubscribeNotifier* subscription = nullptr;
};

// Once at start-up, after configurePanelAccess and before any form is shown: fills
// processAccountEnvironment() and registers Zup.Account. `controller` gives the
// controller's profile operations (none until the controller exists).
ProcessAccount installProcessAccount(state::GlobalState& state,
                                     std::function<pannel::AccountController*()> controller);

// The notifiers installProcessAccount made (null before).
ProcessAccount processAccount();

}  // namespace zup::login

// The account pages in the running program: the process's environment over the global
// state, the account notifiers the sign-in forms use and the application controller, and
// the sign-out's deletion of the downloaded subscription profiles.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/models/profile.h"

namespace zup::controller {
class AppController;
}
namespace zup::state {
class GlobalState;
}

namespace zup::accountpages {

struct AccountPagesEnvironment;

// The ids of the profiles downloaded from the panel's subscription (the panel host and a
// path ending "/api/v1/client/subscribe"), in list order; imported and local profiles are
// never among them.
std::vector<std::string> subscriptionProfileIds(const std::vector<models::Profile>& profiles,
                                                const std::string& panelBaseUrl,
                                                const std::function<std::string()>& panelOrigin);

// Fills the process's environment; `controller` gives the application controller (the
// global state's when none).
void installAccountPages(state::GlobalState& state, std::function<controller::AppController*()> controller = {});

// The environment the pages made from QML use: the process's, filled by installAccountPages
// on first use when the shell has installed the account but not the pages.
AccountPagesEnvironment* programAccountPagesEnvironment();

}  // namespace zup::accountpages

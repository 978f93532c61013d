// The pages of the main navigation, in order, and where each is shown.
#pragma once

#include "client/models/app_state.h"

namespace zup::providers {

struct Navigation {
  // Dashboard, proxies (shown in no mode without proxies), purchase, the referral page while
  // signed in, user information, tools. Each item names its icon ligature and the QML
  // component of its page; the shell creates a page once per label, so it keeps its state.
  static models::NavigationItems getItems(bool hasProxies, bool signedIn);
};

}  // namespace zup::providers

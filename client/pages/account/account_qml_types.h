// The view models of the account pages as QML types of Zup.Account (the sign-in forms'
// view models are registered under the same module by registerAccountTypes).
#pragma once

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "client/pages/account/account_page_model.h"
#include "client/pages/account/invite_page_model.h"

namespace zup::accountpages {

struct AccountPageModelForeign {
  Q_GADGET
  QML_FOREIGN(zup::accountpages::AccountPageModel)
  QML_NAMED_ELEMENT(AccountPageModel)
};
struct InvitePageModelForeign {
  Q_GADGET
  QML_FOREIGN(zup::accountpages::InvitePageModel)
  QML_NAMED_ELEMENT(InvitePageModel)
};

}  // namespace zup::accountpages

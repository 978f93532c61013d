// What the account, referral and FAQ pages need from the rest of the client, gathered in
// one environment: the account notifiers, the sign-in state, the global state's sign-out and
// URL opening, the controller's profile deletion, the top-up order call, the share sheet,
// the folders a QR code is saved to, the clock and the build's outside addresses. The
// program's environment is filled from the process-wide objects; tests build their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/common/values.h"
#include "client/pages/account/share_sheet.h"
#include "client/pannel/account/account_services.h"
#include "client/pannel/auth_response_handler.h"
#include "client/pannel/http_service.h"

namespace zup::prefs {
class Preferences;
}
namespace zup::state {
class LoginState;
}

namespace zup::accountpages {

// The build's outside addresses (CMake cache settings of the same names).
struct AccountLinks {
  std::string officialWebsite;  // ZUP_OFFICIAL_WEBSITE_URL
  std::string userGroup;        // ZUP_USER_GROUP_URL
  std::string clientDownload;   // ZUP_CLIENT_DOWNLOAD_URL
  std::string inviteWebOrigin;  // ZUP_INVITE_WEB_ORIGIN: the web front-end, not the panel
  std::string downloadLink;     // ZUP_INVITE_DOWNLOAD_URL
  std::string downloadLinkAlt;  // ZUP_INVITE_DOWNLOAD_ALT_URL

  static AccountLinks build();
};

// The top-up's order call (the orders' `createOrder`): the decoded answer of
// POST /api/v1/user/order/save with all five keys.
class DepositOrders {
 public:
  virtual ~DepositOrders() = default;
  virtual QCoro::Task<common::Json> createOrder(std::string token, std::int64_t planId, std::string period,
                                                std::optional<std::string> couponCode,
                                                std::optional<std::int64_t> depositAmount, bool deferBalance) = 0;
};

// The call on the panel itself, inside callAuthAware.
class PanelDepositOrders : public DepositOrders {
 public:
  explicit PanelDepositOrders(pannel::HttpService http, pannel::AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), handler_(handler) {}
  QCoro::Task<common::Json> createOrder(std::string token, std::int64_t planId, std::string period,
                                        std::optional<std::string> couponCode,
                                        std::optional<std::int64_t> depositAmount, bool deferBalance) override;

 private:
  pannel::HttpService http_;
  pannel::AuthResponseHandler* handler_;
};

struct AccountPagesEnvironment {
  std::shared_ptr<pannel::PanelContext> panel;     // the process's context when none
  pannel::AuthResponseHandler* authHandler = nullptr;  // the process's when none
  prefs::Preferences* preferences = nullptr;
  pannel::UserInfoNotifier* userInfo = nullptr;
  pannel::UserSubscribeNotifier* subscription = nullptr;
  state::LoginState* loginState = nullptr;  // signed out while none
  std::function<std::optional<std::string>()> accessToken;
  // The global state's sign-out: forgets the token, removes the account's keys, signs out.
  std::function<void()> logout;
  // Deletes the downloaded subscription profiles (never the user's own).
  std::function<QCoro::Task<void>()> deleteSubscriptionProfiles;
  std::function<void(const std::string&)> openUrl;  // http and https only, not awaited
  std::shared_ptr<DepositOrders> orders;            // PanelDepositOrders when none
  std::shared_ptr<ShareSheet> share = std::make_shared<LinuxShareSheet>();
  std::function<std::optional<std::string>()> userProfile;  // the USERPROFILE variable
  std::function<std::string()> documentsFolder;             // the user's documents folder
  std::function<std::string()> temporaryFolder;
  std::function<void(const std::string&)> debugLog;  // the log at debug level when none
  common::Clock* clock = nullptr;                    // the process clock when none
  AccountLinks links = AccountLinks::build();

  pannel::HttpService newHttpService() const;
  pannel::AuthResponseHandler* handler() const;
  common::Clock& clockRef() const;
  bool signedIn() const;
  std::optional<std::string> token() const;
  DepositOrders& depositOrders();
  void debug(const std::string& line) const;
  std::optional<std::string> userProfileValue() const;
  std::string documents() const;
  std::string temporary() const;
};

// The program's environment; missing pieces are taken from the process-wide objects when
// a page first asks for it (installAccountPages fills it on purpose).
AccountPagesEnvironment& processAccountPagesEnvironment();

// The message of a key with its arguments (the English table until the tables land).
std::string accountText(const std::string& key, const std::vector<std::string>& args = {});

}  // namespace zup::accountpages

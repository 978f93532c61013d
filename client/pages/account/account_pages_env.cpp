/*
 * Gives each optional piece of the pages' environment its fallback. An accessor uses what the
 * environment holds and otherwise turns to a process-wide object, a Qt lookup or a plain negative
 * such as signed out or no token. Most accessors decide again on every call, so a piece filled in
 * later takes effect, while the top-up order call is built once and kept. The outside addresses
 * are macros with defaults, which a build definition replaces.
 */
#include "client/pages/account/account_pages_env.h"

#include <QDir>
#include <QStandardPaths>
#include <QVariantList>

#include "client/common/common_print.h"
#include "client/pannel/order/order_service.h"
#include "client/state/global_state.h"
#include "client/theme/texts.h"

#ifndef ZUP_OFFICIAL_WEBSITE_URL
#define ZUP_OFFICIAL_WEBSITE_URL "https://zup.example"
#endif
#ifndef ZUP_USER_GROUP_URL
#define ZUP_USER_GROUP_URL "https://t.me/zup_users"
#endif
#ifndef ZUP_CLIENT_DOWNLOAD_URL
#define ZUP_CLIENT_DOWNLOAD_URL "https://zup.example/download"
#endif
#ifndef ZUP_INVITE_WEB_ORIGIN
#define ZUP_INVITE_WEB_ORIGIN "https://my.zup.example"
#endif
#ifndef ZUP_INVITE_DOWNLOAD_URL
#define ZUP_INVITE_DOWNLOAD_URL "https://zup.example/download"
#endif
#ifndef ZUP_INVITE_DOWNLOAD_ALT_URL
#define ZUP_INVITE_DOWNLOAD_ALT_URL "https://mirror.zup.example/download"
#endif

namespace zup::accountpages {

AccountLinks AccountLinks::build() {
  return AccountLinks{.officialWebsite = ZUP_OFFICIAL_WEBSITE_URL,
                      .userGroup = ZUP_USER_GROUP_URL,
                      .clientDownload = ZUP_CLIENT_DOWNLOAD_URL,
                      .inviteWebOrigin = ZUP_INVITE_WEB_ORIGIN,
                      .downloadLink = ZUP_INVITE_DOWNLOAD_URL,
                      .downloadLinkAlt = ZUP_INVITE_DOWNLOAD_ALT_URL};
}

QCoro::Task<common::Json> PanelDepositOrders::createOrder(std::string token, std::int64_t planId, std::string period,
                                                          std::optional<std::string> couponCode,
                                                          std::optional<std::int64_t> depositAmount,
                                                          bool deferBalance) {
  // The orders' own call: five keys, inside callAuthAware.
  pannel::OrderService orders(http_, handler_);
  // The service is a local of this coroutine, so the call is awaited here: the suspended frame
  // keeps the service alive until the answer arrives. Handing back the inner task without awaiting
  // it would destroy the service first.
  co_return co_await orders.createOrder(std::move(token), planId, std::move(period), std::move(couponCode),
                                        depositAmount, deferBalance);
}

pannel::HttpService AccountPagesEnvironment::newHttpService() const {
  return panel ? pannel::HttpService(panel) : pannel::HttpService();
}

pannel::AuthResponseHandler* AccountPagesEnvironment::handler() const {
  return authHandler != nullptr ? authHandler : &pannel::AuthResponseHandler::instance();
}

common::Clock& AccountPagesEnvironment::clockRef() const {
  return clock != nullptr ? *clock : common::processClock();
}

bool AccountPagesEnvironment::signedIn() const { return loginState != nullptr && loginState->loggedIn(); }

std::optional<std::string> AccountPagesEnvironment::token() const {
  return accessToken ? accessToken() : std::nullopt;
}

DepositOrders& AccountPagesEnvironment::depositOrders() {
  // Built on first use and kept in orders, so panel and authHandler must be set before the first
  // top-up; a later change to either does not reach the stored object.
  if (!orders) orders = std::make_shared<PanelDepositOrders>(newHttpService(), authHandler);
  return *orders;
}

void AccountPagesEnvironment::debug(const std::string& line) const {
  if (debugLog) {
    debugLog(line);
  } else {
    common::commonPrint().log(line, enums::LogLevel::debug);
  }
}

std::optional<std::string> AccountPagesEnvironment::userProfileValue() const {
  if (userProfile) return userProfile();
  // Unset and empty stay apart: an unset variable gives nullopt, one set to nothing gives an empty
  // string.
  if (!qEnvironmentVariableIsSet("USERPROFILE")) return std::nullopt;
  return qEnvironmentVariable("USERPROFILE").toStdString();
}

std::string AccountPagesEnvironment::documents() const {
  if (documentsFolder) return documentsFolder();
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
}

std::string AccountPagesEnvironment::temporary() const {
  if (temporaryFolder) return temporaryFolder();
  return QDir::tempPath().toStdString();
}

AccountPagesEnvironment& processAccountPagesEnvironment() {
  // Built on the first call and the same object afterwards, so pages may keep its address and see
  // what is filled in later.
  static AccountPagesEnvironment env;
  return env;
}

std::string accountText(const std::string& key, const std::vector<std::string>& args) {
  QVariantList list;
  for (const auto& a : args) list.push_back(QString::fromStdString(a));
  return theme::lookupText(QString::fromStdString(key), list).toStdString();
}

}  // namespace zup::accountpages

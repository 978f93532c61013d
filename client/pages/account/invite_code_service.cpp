/*
 * Sends the two invitation requests through callAuthAware and builds the registration link. Each
 * request is handed over as a callable, so the helper starts the call itself.
 */
#include "client/pages/account/invite_code_service.h"

#include "client/pannel/call_auth_aware.h"

namespace zup::accountpages {

QCoro::Task<common::Json> InviteCodeService::fetchInviteCodes(std::string authorization) {
  pannel::HttpService http = http_;
  pannel::PanelHeaders headers{{"Authorization", authorization}};
  // The lambda is a coroutine and reads its captures from the closure, so `request` is a local
  // that lives in this frame until the co_await below ends.
  auto request = [http, headers]() mutable -> QCoro::Task<common::Json> {
    co_return co_await http.getRequest("/api/v1/user/invite/fetch", headers);
  };
  co_return co_await pannel::callAuthAware(request, handler_);
}

QCoro::Task<bool> InviteCodeService::generateInviteCode(std::string authorization) {
  pannel::HttpService http = http_;
  pannel::PanelHeaders headers{{"Authorization", authorization}};
  auto request = [http, headers]() mutable -> QCoro::Task<common::Json> {
    co_return co_await http.getRequest("/api/v1/user/invite/save", headers);
  };
  // Awaited only so that a failure is thrown to the caller; `true` is the sole value returned.
  common::Json answer = co_await pannel::callAuthAware(request, handler_);
  (void)answer;
  co_return true;
}

std::string getInviteLink(const std::string& webOrigin, const std::string& code) {
  return webOrigin + "/#/register?code=" + code;
}

}  // namespace zup::accountpages

// The panel's invitation calls. Both send only the "Authorization" header and run inside
// callAuthAware, so a 401 or 403 also starts the session-expiry sequence.
#pragma once

#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/values.h"
#include "client/pannel/auth_response_handler.h"
#include "client/pannel/http_service.h"

namespace zup::accountpages {

class InviteCodeService {
 public:
  explicit InviteCodeService(pannel::HttpService http, pannel::AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), handler_(handler) {}

  // The whole decoded answer of GET /api/v1/user/invite/fetch.
  QCoro::Task<common::Json> fetchInviteCodes(std::string authorization);
  // GET /api/v1/user/invite/save; true once the panel answered 200 (the answer is not read).
  QCoro::Task<bool> generateInviteCode(std::string authorization);

 private:
  pannel::HttpService http_;
  pannel::AuthResponseHandler* handler_;
};

// The web front-end's origin, "/#/register?code=" and the code as it is (not encoded: the
// front-end reads the fragment itself).
std::string getInviteLink(const std::string& webOrigin, const std::string& code);

}  // namespace zup::accountpages

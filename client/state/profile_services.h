// The services the profile operations need, as the running client provides them: the
// download through the HTTP overrides (with the global state's user agent), the core's
// validation of downloaded bytes and the home-directory layout.
#pragma once

#include <memory>
#include <string>

#include "client/common/app_path.h"
#include "client/controller/core_controller.h"
#include "client/http/request.h"
#include "client/profile/profile_files.h"

namespace zup::state {

class ClientProfileServices : public profile::ProfileServices {
 public:
  // None of them is owned; all must outlive the services.
  ClientProfileServices(http::Request& request, controller::CoreController& core, const common::AppPath& paths)
      : request_(request), core_(core), paths_(paths) {}

  QCoro::Task<profile::FileResponse> getFileResponseForUrl(std::string url) override;
  QCoro::Task<std::string> validateConfigFormBytes(std::string bytes) override;
  QCoro::Task<std::string> getProfilePath(std::string id) override;

 private:
  http::Request& request_;
  controller::CoreController& core_;
  const common::AppPath& paths_;
};

}  // namespace zup::state

/*
 * Connects the profile operations to the running client by forwarding each request to the HTTP,
 * core or path object given at construction. Arguments are moved along, the result is awaited and
 * returned unchanged, and an exception from the awaited call reaches the caller.
 */
#include "client/state/profile_services.h"

namespace zup::state {

QCoro::Task<profile::FileResponse> ClientProfileServices::getFileResponseForUrl(std::string url) {
  auto download = request_.getFileResponseForUrl(std::move(url));
  profile::FileResponse response = co_await std::move(download);
  co_return response;
}

QCoro::Task<std::string> ClientProfileServices::validateConfigFormBytes(std::string bytes) {
  auto validation = core_.validateConfigFormBytes(std::move(bytes));
  std::string refusal = co_await std::move(validation);
  co_return refusal;
}

QCoro::Task<std::string> ClientProfileServices::getProfilePath(std::string id) {
  auto path = paths_.getProfilePath(std::move(id));
  std::string out = co_await std::move(path);
  co_return out;
}

}  // namespace zup::state

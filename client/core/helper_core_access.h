// The core service's way to the helper service: the system object's check and the
// helper requests.
#pragma once

#include "client/core/core_service.h"
#include "client/helper_client/helper_request.h"
#include "client/helper_client/helper_service.h"

namespace zup::core {

// Forwards each request of the core service to one of two helper client objects and hands the
// awaited result back unchanged. Both pointers are borrowed and must not be null, and the objects
// have to outlive this one and the tasks it has returned.
class HelperCoreAccess : public CoreHelper {
 public:
  HelperCoreAccess(helper_client::System* system, helper_client::HelperRequest* request)
      : system_(system), request_(request) {}

  QCoro::Task<bool> checkIsAdmin() override {
    auto check = system_->checkIsAdmin();
    co_return co_await std::move(check);
  }
  QCoro::Task<bool> startCoreByHelper(std::string port) override {
    auto start = request_->startCoreByHelper(std::move(port));
    co_return co_await std::move(start);
  }
  QCoro::Task<bool> stopCoreByHelper() override {
    auto stop = request_->stopCoreByHelper();
    co_return co_await std::move(stop);
  }

 private:
  helper_client::System* system_;
  helper_client::HelperRequest* request_;
};

}  // namespace zup::core

// The helper service as the client manages it: whether it is installed, running and the
// right one; its registration with administrator rights when the user turns TUN on; and
// the platform operations of the system object.
#pragma once

#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/enum/enum_traits.h"
#include "client/helper_client/elevation.h"
#include "client/helper_client/helper_request.h"
#include "client/helper_client/service_control.h"

namespace zup::enums {

// none: not installed; presence: installed but not running or not answering with the
// expected digest; running: running and answering with it.
enum class WindowsHelperServiceStatus { none, presence, running };
ZUP_ENUM_TRAITS(WindowsHelperServiceStatus, {"none"}, {"presence"}, {"running"});

// none: nothing to do; success: registered and running; error: registration failed.
enum class AuthorizeCode { none, success, error };
ZUP_ENUM_TRAITS(AuthorizeCode, {"none"}, {"success"}, {"error"});

}  // namespace zup::enums

namespace zup::helper_client {

inline constexpr const char* kHelperServiceName = "VantixHelperService";

struct HelperServiceOptions {
  ServiceControl* serviceControl = nullptr;  // required
  Elevation* elevation = nullptr;            // required
  HelperRequest* request = nullptr;          // required
  // The helper's executable (helperPath) that registration installs.
  std::string helperPath;
  // The service manager's program that the elevated registration runs: on Linux the
  // project's service host.
  std::string serviceManagerProgram;
  common::Milliseconds settle{300};
  common::Clock* clock = nullptr;
};

// The argument list of the elevated registration for the current status: for presence
// the old service is stopped and deleted first; then the service is created with
// automatic start for the helper's path and started. Each item is one argument.
std::vector<std::string> registrationArguments(enums::WindowsHelperServiceStatus status,
                                               const std::string& helperPath);

class HelperService {
 public:
  explicit HelperService(HelperServiceOptions options) : options_(std::move(options)) {}

  QCoro::Task<enums::WindowsHelperServiceStatus> checkService();
  // True when the service is registered and runs afterwards.
  QCoro::Task<bool> registerService();

  HelperRequest& request() { return *options_.request; }

 private:
  HelperServiceOptions options_;
};

class System {
 public:
  // `service` may be null where there is no helper service: nothing is ever admin.
  explicit System(HelperService* service) : service_(service) {}

  // The helper service runs and answers with the expected digest.
  QCoro::Task<bool> checkIsAdmin();
  QCoro::Task<enums::AuthorizeCode> authorizeCore();
  // The operating system's major version number.
  static int version();

 private:
  HelperService* service_;
};

}  // namespace zup::helper_client

/*
 * Decides whether the helper service is usable and registers it when it is not. checkService
 * combines the service manager's report with a ping; registerService acts on that status, runs the
 * elevated command and checks again. System builds on both: checkIsAdmin asks for the running
 * status, and authorizeCore registers only if that is not met.
 */
#include "client/helper_client/helper_service.h"

#include <QOperatingSystemVersion>
#include <QSysInfo>

#include "client/common/async.h"

namespace zup::helper_client {

using enums::WindowsHelperServiceStatus;

std::vector<std::string> registrationArguments(WindowsHelperServiceStatus status, const std::string& helperPath) {
  std::vector<std::string> args;
  if (status == WindowsHelperServiceStatus::presence) args.push_back("--replace");
  args.insert(args.end(), {"create", kHelperServiceName, "--bin-path", helperPath, "--start-type", "auto", "--start"});
  return args;
}

QCoro::Task<WindowsHelperServiceStatus> HelperService::checkService() {
  ServiceQuery query = co_await options_.serviceControl->query(kHelperServiceName);
  if (query.exitCode != 0) co_return WindowsHelperServiceStatus::none;
  // The word alone is not enough: a helper that runs but answers with another digest falls through
  // to presence, and registrationArguments then puts --replace first.
  if (query.output.find("RUNNING") != std::string::npos) {
    bool answers = co_await options_.request->pingHelper();
    if (answers) co_return WindowsHelperServiceStatus::running;
  }
  co_return WindowsHelperServiceStatus::presence;
}

QCoro::Task<bool> HelperService::registerService() {
  WindowsHelperServiceStatus status = co_await checkService();
  if (status == WindowsHelperServiceStatus::running) co_return true;
  std::vector<std::string> args = registrationArguments(status, options_.helperPath);
  bool launched = co_await options_.elevation->runas(options_.serviceManagerProgram, std::move(args));
  // The elevated command runs on its own; give it a moment before looking.
  common::Clock& clock = options_.clock != nullptr ? *options_.clock : common::processClock();
  common::Completer<bool> settled;
  auto timer = clock.startTimer(options_.settle, [settled]() mutable { settled.complete(true); });
  co_await settled.future();
  WindowsHelperServiceStatus last = WindowsHelperServiceStatus::none;
  // Up to three checks, ended by the first that gives running; no pause is added between them.
  for (int i = 0; i < 3 && last != WindowsHelperServiceStatus::running; ++i) last = co_await checkService();
  // A launch reported as failed gives false even if the last check finds the service running.
  co_return launched && last == WindowsHelperServiceStatus::running;
}

QCoro::Task<bool> System::checkIsAdmin() {
  if (service_ == nullptr) co_return false;
  WindowsHelperServiceStatus status = co_await service_->checkService();
  co_return status == WindowsHelperServiceStatus::running;
}

QCoro::Task<enums::AuthorizeCode> System::authorizeCore() {
  bool admin = co_await checkIsAdmin();
  if (admin) co_return enums::AuthorizeCode::none;
  // checkIsAdmin gives false for a null service too, so this test must come before the pointer is
  // used.
  if (service_ == nullptr) co_return enums::AuthorizeCode::error;
  bool registered = co_await service_->registerService();
  co_return registered ? enums::AuthorizeCode::success : enums::AuthorizeCode::error;
}

int System::version() {
  int major = QOperatingSystemVersion::current().majorVersion();
  if (major > 0) return major;
  // Linux has no product version of its own: the kernel's major number stands in.
  return QSysInfo::kernelVersion().section('.', 0, 0).toInt();
}

}  // namespace zup::helper_client

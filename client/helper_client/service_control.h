// The service-control layer: what the client asks of the system's service manager. On
// Windows that is the program "sc"; on Linux the project's own service host, which
// starts a service with its status file (one "name value" line per field of the
// service status, then "ProcessId") in a folder of its own.
#pragma once

#include <string>

#include <qcoro/qcorotask.h>

namespace zup::helper_client {

// What "sc query <name>" gives: its exit code and its standard output.
struct ServiceQuery {
  int exitCode = 0;
  std::string output;
};

inline constexpr int kServiceDoesNotExist = 1060;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual QCoro::Task<ServiceQuery> query(std::string name) = 0;
};

// Linux: reads "<statusDir>/<name>.status" as the service host leaves it. No file gives
// exit code 1060; otherwise the output names the state as sc does ("RUNNING" only when
// the report says running and its process still exists).
class HostServiceControl : public ServiceControl {
 public:
  static constexpr const char* kDefaultStatusDir = "/run/zup-services";
  explicit HostServiceControl(std::string statusDir = kDefaultStatusDir) : statusDir_(std::move(statusDir)) {}
  QCoro::Task<ServiceQuery> query(std::string name) override;

 private:
  std::string statusDir_;
};

// The state names of the service status values 1 to 7.
std::string serviceStateName(unsigned state);

}  // namespace zup::helper_client

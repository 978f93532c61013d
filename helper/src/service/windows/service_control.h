#pragma once
// The service control manager as the helper meets it: a dispatcher that keeps the
// main thread, a control handler, status reports, and the process exit that Stop
// calls. The values are the Windows ones. The Linux side (service_control_linux.cpp)
// serves a service started by the project's own service-control layer, which marks
// the process through its environment; tests put a fake in its place.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace zup::helper {

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceAcceptStop = 1;

inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlParamChange = 6;
inline constexpr uint32_t kServiceControlPreshutdown = 15;

inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;

// SERVICE_STATUS, field for field.
struct ServiceStatus {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

using ServiceMainFunction = void (*)(uint32_t argc, char16_t** argv);
using HandlerFunctionEx = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data, void* context);
using ServiceStatusHandle = std::uintptr_t;

// SERVICE_TABLE_ENTRYW; a table ends with an entry whose name and entry are null.
struct ServiceTableEntry {
  const char16_t* lpServiceName;
  ServiceMainFunction lpServiceProc;
};

class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  // StartServiceCtrlDispatcherW: calls the entry of the started service on a thread of
  // its own and runs its control handler on the calling thread until the service ends.
  virtual engine::Result<void> StartServiceCtrlDispatcher(const ServiceTableEntry* table) = 0;
  // RegisterServiceCtrlHandlerExW.
  virtual engine::Result<ServiceStatusHandle> RegisterServiceCtrlHandlerEx(const char16_t* name,
                                                                          HandlerFunctionEx handler,
                                                                          void* context) = 0;
  // SetServiceStatus.
  virtual engine::Result<void> SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
  // ExitProcess: ends the process at once, without clean-up. A fake records the code
  // and returns.
  virtual void ExitProcess(uint32_t code) = 0;
};

// An error of the service interface: the system's message, then " (os error N)".
engine::Error ServiceError(uint32_t code);

// Linux: the environment marker. The project's service-control layer starts the
// service with kServiceNameVariable set to the service's name, and with
// kServiceStatusVariable naming the file where each status report is written (a line
// "name value" per field of ServiceStatus, then "ProcessId"), replaced atomically.
// SIGTERM is the Stop control.
inline constexpr const char* kServiceNameVariable = "ZUP_SERVICE_NAME";
inline constexpr const char* kServiceStatusVariable = "ZUP_SERVICE_STATUS_FILE";

ServiceControlManager& SystemServiceControlManager();

// Text conversions for the service interface's UTF-16 strings.
std::u16string Utf16FromUtf8(std::string_view s);
std::string Utf8FromUtf16(std::u16string_view s);

}  // namespace zup::helper

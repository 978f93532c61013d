#pragma once
// The helper as a service: the program entry hands the dispatcher table to the
// service control manager, the service entry runs the hub, and the control handler
// ends the process on Stop.

#include <cstdint>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "helper/src/service/hub/server.h"
#include "helper/src/service/windows/service_control.h"

namespace zup::helper {

inline constexpr std::string_view kServiceName = "VantixHelperService";

struct ServiceSettings {
  ServiceControlManager* scm = nullptr;  // the system's when null
  HubOptions hub;                        // the shipped program: the built-in digest, port 47890
};

// Set once before start_dispatcher; the service entry has no other way in.
void ConfigureService(ServiceSettings settings);

// The service name as a NUL-terminated UTF-16 string; each call owns its buffer.
std::u16string service_name_wide();

// The program entry: the process exit code, 1 when the dispatcher call fails (after
// one line "Error: ..." on standard error), 0 when it returns.
int start_dispatcher();

// The service entry (ServiceMain). The start arguments are ignored.
void run_service_runtime(uint32_t argc, char16_t** argv);

// Registers the control handler, binds the listener, and only then reports the
// running status; serves until the process ends. A failed bind is reported as a
// stopped service with the error and ends the process with exit code 1.
engine::Result<void> serve_hub();

// HandlerEx: Stop ends the process with exit code 0, Interrogate answers NO_ERROR,
// every other control ERROR_CALL_NOT_IMPLEMENTED.
uint32_t handle_service_control(uint32_t control, uint32_t event_type, void* event_data, void* context);

// The port the serving hub listens on; 0 while none serves.
uint16_t ServingPort();
// Ends the serving hub so that the service entry returns. Only tests call it: the
// service itself ends with its process.
void EndServingForTests();

}  // namespace zup::helper

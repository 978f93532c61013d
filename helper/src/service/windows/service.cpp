/*
 * Runs the hub as a Windows service. start_dispatcher passes the service entry to the control
 * manager; the entry calls serve_hub, which registers the handler, listens, reports running and
 * serves. The settings, the serving hub and the end request sit in one Globals under one mutex,
 * and ConfigureService has to come first because the later steps read what it stored.
 */
#include "helper/src/service/windows/service.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace zup::helper {
namespace {

struct Globals {
  std::mutex mu;
  ServiceSettings settings;
  HubServer* serving = nullptr;
  bool end_requested = false;
};

Globals& G() {
  static auto* g = new Globals();
  return *g;
}

// Takes the mutex itself, so it must not be called with the mutex held. The reference is used
// after the lock is gone, so a configured manager must outlive the service calls.
ServiceControlManager& Scm() {
  std::lock_guard lock(G().mu);
  return G().settings.scm ? *G().settings.scm : SystemServiceControlManager();
}

constexpr ServiceStatus kRunningStatus{kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptStop, 0, 0, 0, 0};

}  // namespace

void ConfigureService(ServiceSettings settings) {
  std::lock_guard lock(G().mu);
  G().settings = std::move(settings);
  G().end_requested = false;
}

std::u16string service_name_wide() { return Utf16FromUtf8(kServiceName); }

int start_dispatcher() {
  // The table only points at this buffer, so it has to live until the dispatcher returns.
  const std::u16string name = service_name_wide();
  const ServiceTableEntry table[] = {
      {name.c_str(), run_service_runtime},
      {nullptr, nullptr},
  };
  auto r = Scm().StartServiceCtrlDispatcher(table);
  if (!r) {
    std::fprintf(stderr, "Error: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}

void run_service_runtime(uint32_t argc, char16_t** argv) {
  std::vector<std::string> args;
  for (uint32_t i = 0; i < argc && argv; ++i) args.push_back(Utf8FromUtf16(argv[i] ? argv[i] : u""));
  (void)serve_hub();
}

engine::Result<void> serve_hub() {
  auto& scm = Scm();
  auto handle = scm.RegisterServiceCtrlHandlerEx(service_name_wide().c_str(), handle_service_control, nullptr);
  if (!handle) return handle.error();

  HubOptions options;
  {
    std::lock_guard lock(G().mu);
    options = G().settings.hub;
  }
  // Running is reported only once the listener is up, so a client that sees the
  // service running can reach it; a service that cannot listen says so and ends.
  auto server = HubServer::Listen(std::move(options));
  if (!server) {
    // An error without a code is reported as EINVAL, so that the stopped status does not carry 0
    // as its specific error.
    const auto code = server.error().Code();
    ServiceStatus stopped{kServiceWin32OwnProcess, kServiceStopped, 0, kErrorServiceSpecificError,
                          static_cast<uint32_t>(code ? code.value() : EINVAL), 0, 0};
    (void)scm.SetServiceStatus(*handle, stopped);
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    scm.ExitProcess(1);
    return server.error();
  }
  {
    std::lock_guard lock(G().mu);
    G().serving = server->get();
    // An end request may come before serving is set. Flag and pointer change under the same mutex,
    // so either this check sees the request or EndServingForTests sees the hub.
    if (G().end_requested) (*server)->Shutdown();
  }
  auto reported = scm.SetServiceStatus(*handle, kRunningStatus);
  if (reported) (*server)->Serve();
  std::lock_guard lock(G().mu);
  // Cleared before server is destroyed on return, so ServingPort cannot reach a dead hub.
  G().serving = nullptr;
  return reported;
}

uint32_t handle_service_control(uint32_t control, uint32_t, void*, void*) {
  switch (control) {
    case kServiceControlStop:
      // Neither a stop-pending nor a stopped report: the process ends here, and a core
      // that the helper started keeps running.
      Scm().ExitProcess(0);
      return kNoError;
    case kServiceControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

uint16_t ServingPort() {
  std::lock_guard lock(G().mu);
  return G().serving ? G().serving->Port() : 0;
}

void EndServingForTests() {
  std::lock_guard lock(G().mu);
  G().end_requested = true;
  // Called under the mutex, so serve_hub cannot destroy the hub meanwhile.
  if (G().serving) G().serving->Shutdown();
}

}  // namespace zup::helper

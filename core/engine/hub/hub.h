#pragma once
// The two-stage apply: the control server is re-created from the configuration first,
// outside the executor's lock, then the executor applies the rest.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/config/config.h"

namespace engine::hub {

// What the control server is (re-)created from.
struct ControllerRecord {
  std::string ExternalUI;  // resolved against the home directory; empty when not set
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  int RoutingMark = 0;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

ControllerRecord ControllerOf(const config::Config& cfg);

// The control server's re-creation; installed by the server package, none until then.
using RouteRecreate = std::function<void(const ControllerRecord&)>;
void SetRouteRecreate(RouteRecreate fn);
// Re-creates the control server from the configuration (a no-op without a server).
void applyRoute(const config::Config& cfg);

// applyRoute, then the executor's apply with force.
awaitable<void> ApplyConfig(std::shared_ptr<const config::Config> cfg);

}  // namespace engine::hub

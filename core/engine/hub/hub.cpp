/*
 * Carries a parsed configuration to the control server and then to the executor. ControllerOf
 * flattens the controller, TLS and log-level settings into one record, which applyRoute hands to
 * the callback stored by SetRouteRecreate. That callback is the only state kept here; it is
 * guarded by one mutex and has to be installed before ApplyConfig for a server to be re-created.
 */
#include "core/engine/hub/hub.h"

#include <mutex>

#include "core/engine/constant/path/path.h"
#include "core/engine/hub/executor/executor.h"

namespace engine::hub {

namespace hub_detail {
// This mutex and the callback slot are allocated once and never deleted, so code still running
// during static destruction can use them.
std::mutex& mu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
RouteRecreate& recreate() {
  static auto* fn = new RouteRecreate();
  return *fn;
}
}  // namespace hub_detail

ControllerRecord ControllerOf(const config::Config& cfg) {
  const auto& c = cfg.Controller;
  ControllerRecord r;
  if (!c.ExternalUI.empty()) r.ExternalUI = constant::Path().Resolve(c.ExternalUI);
  r.ExternalUIURL = c.ExternalUIURL;
  r.ExternalUIName = c.ExternalUIName;
  r.Addr = c.ExternalController;
  r.TLSAddr = c.ExternalControllerTLS;
  r.UnixAddr = c.ExternalControllerUnix;
  r.PipeAddr = c.ExternalControllerPipe;
  r.RoutingMark = c.ExternalControllerRoutingMark;
  r.Secret = c.Secret;
  r.Certificate = cfg.TLS.Certificate;
  r.PrivateKey = cfg.TLS.PrivateKey;
  r.ClientAuthType = cfg.TLS.ClientAuthType;
  r.ClientAuthCert = cfg.TLS.ClientAuthCert;
  r.EchKey = cfg.TLS.EchKey;
  r.DohServer = c.ExternalDohServer;
  r.IsDebug = cfg.General.LogLevel == log::LogLevel::kDebug;
  r.AllowOrigins = c.Cors.AllowOrigins;
  r.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  return r;
}

void SetRouteRecreate(RouteRecreate fn) {
  std::lock_guard lock(hub_detail::mu());
  hub_detail::recreate() = std::move(fn);
}

void applyRoute(const config::Config& cfg) {
  RouteRecreate fn;
  {
    std::lock_guard lock(hub_detail::mu());
    // Copied under the lock and called after its release, so a callback that itself calls
    // SetRouteRecreate does not deadlock.
    fn = hub_detail::recreate();
  }
  if (fn) fn(ControllerOf(cfg));
}

awaitable<void> ApplyConfig(std::shared_ptr<const config::Config> cfg) {
  applyRoute(*cfg);
  co_await executor::ApplyConfig(cfg, true);
}

}  // namespace engine::hub

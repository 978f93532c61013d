#pragma once
// The listener manager: the legacy port listeners (`port`, `socks-port`, `redir-port`,
// `tproxy-port`, `mixed-port`), the legacy servers (`ss-config`, `vmess-config`,
// `tuic-server`), the TUN adapter, the fixed-target tunnels and the named listeners. Each
// operation keeps what did not change, closes what changed or vanished and starts what is
// new, so connections on an unchanged listener survive an apply. Failures are logged, not
// returned.
//
// One async lock per kind (eleven); no operation holds two, so they cannot deadlock among
// themselves. All operations run on the engine loop.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/config/tun.h"
#include "core/engine/listener/config/tunnel.h"

namespace engine::listener::manager {

using constant::InboundListener;
using constant::TunnelPtr;

// The legacy ports really bound and the running legacy servers' settings, credentials
// emptied.
struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  // {"port":..,"socks-port":..,"redir-port":..,"tproxy-port":..,"mixed-port":..,"ss-config":..,"vmess-config":..}
  void WriteJSON(common::structure::JSONWriter& w) const;
};

// Read at the start of each port re-creation.
void SetAllowLan(bool allow);
void SetBindAddress(std::string host);
bool AllowLan();
std::string BindAddress();

// allow-LAN off: "127.0.0.1:%d"; on with host "*": ":%d"; else "%s:%d".
std::string genAddr(std::string_view host, int port, bool allowLan);
// True when the text does not split into host and port, or the port is empty or "0".
bool portIsZero(std::string_view addr);

awaitable<void> ReCreateHTTP(int port, TunnelPtr tunnel);
awaitable<void> ReCreateSocks(int port, TunnelPtr tunnel);
awaitable<void> ReCreateRedir(int port, TunnelPtr tunnel);
awaitable<void> ReCreateTProxy(int port, TunnelPtr tunnel);
awaitable<void> ReCreateMixed(int port, TunnelPtr tunnel);
// The URL text of `ss-config` / `vmess-config`; empty (or no URL) switches the server off.
awaitable<void> ReCreateShadowSocks(std::string url, TunnelPtr tunnel);
awaitable<void> ReCreateVmess(std::string url, TunnelPtr tunnel);
awaitable<void> ReCreateTuic(config::TuicServer settings, TunnelPtr tunnel);
awaitable<void> ReCreateTun(config::Tun settings, TunnelPtr tunnel);
awaitable<void> PatchTunnel(std::vector<config::Tunnel> tunnels, TunnelPtr tunnel);
// The map from the configuration's `listeners` (built, not listening). With `dropOld`, named
// listeners that are not in the map are closed.
awaitable<void> PatchInboundListeners(std::map<std::string, std::shared_ptr<InboundListener>> listeners,
                                      TunnelPtr tunnel, bool dropOld);

awaitable<Ports> GetPorts();
// The running TUN's own settings, else the settings of the last ReCreateTun.
awaitable<config::Tun> GetTunConf();
// The running TUIC server's settings, else an all-zero record.
awaitable<config::TuicServer> GetTuicConf();
// The settings of the last ReCreateTun and ReCreateTuic (the base of the REST patch).
awaitable<config::Tun> LastTunConf();
awaitable<config::TuicServer> LastTuicConf();

// Closes the legacy listeners and servers and the TUN; named listeners and tunnels stay.
awaitable<void> StopListener();
// Closes the TUN only (the engine's shutdown).
awaitable<void> Cleanup();

// ParseSSURL / ParseVmessURL: the URL's host with port, user name and password.
struct URLParts {
  std::string host;
  std::string user;
  std::string password;
};
Result<URLParts> ParseServerURL(std::string_view text);

// The names of the running named listeners and the running tunnels (one network each), for
// the status and tests.
awaitable<std::vector<std::string>> NamedListeners();
awaitable<std::vector<config::Tunnel>> RunningTunnels();

// One `listeners` entry as a listener that is built but not listening: "missing type" when
// `type` is no text, "unsupport proxy type: %s" for an unknown one; decoding errors as the
// decoder gives them.
Result<std::shared_ptr<InboundListener>> ParseListener(const common::structure::Map& entry);

}  // namespace engine::listener::manager

#pragma once
// Our VMess and VLESS servers as the child process of the server benchmarks: every stream
// straight to its destination IP, until the process is stopped.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/servers_trojan/trojan_child.h"
#include "core/engine/listener/reality/reality.h"
#include "core/engine/listener/vless/vless.h"
#include "core/engine/listener/vmess/vmess.h"

namespace zup::bench {

struct VmessChildPorts {
  uint16_t vmess = 0;       // VMess over TCP (0: none)
  uint16_t vmessWs = 0;     // VMess over WebSocket on "/vm" (0: none)
  uint16_t vlessTLS = 0;    // VLESS over TLS, the user without flow (0: none)
  uint16_t vlessReality = 0;  // VLESS with Vision over REALITY (0: none)
  // Read only when vlessReality is nonzero.
  std::string realityKey, realityDest, realityShortID;
};

// cert and key are file paths, read only when the TLS listener is asked for. The function returns
// only after a listener failed to open.
inline int ServeVmessVless(const VmessChildPorts& p, const std::string& cert, const std::string& key,
                           const std::string& id) {
  namespace lc = engine::listener::config;
  int rc = 0;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    auto tunnel = std::make_shared<DirectTunnel>();
    // Holds a reference to each opened listener for as long as the coroutine runs.
    std::vector<std::shared_ptr<lc::MultiAddrListener>> servers;
    // A false result tells the caller to co_return, which ends the loop with rc already set to 1.
    auto keep = [&](auto l, const char* what) {
      if (!l) {
        std::fprintf(stderr, "our %s server: %s\n", what, l.error().Message().c_str());
        rc = 1;
        return false;
      }
      servers.push_back(*l);
      return true;
    };
    if (p.vmess || p.vmessWs) {
      // The two VMess listeners reuse this one config. The plain listener has to be created first,
      // because WsPath is set afterwards and would otherwise apply to it as well.
      lc::VmessServer s;
      s.Enable = true;
      s.Users = {{"bench", id, 0}};
      if (p.vmess) {
        s.Listen = "127.0.0.1:" + std::to_string(p.vmess);
        if (!keep(engine::listener::vmess::New({}, tunnel, {}, s), "vmess")) co_return;
      }
      if (p.vmessWs) {
        s.Listen = "127.0.0.1:" + std::to_string(p.vmessWs);
        s.WsPath = "/vm";
        if (!keep(engine::listener::vmess::New({}, tunnel, {}, s), "vmess ws")) co_return;
      }
    }
    if (p.vlessTLS) {
      lc::VlessServer s;
      s.Enable = true;
      s.Listen = "127.0.0.1:" + std::to_string(p.vlessTLS);
      s.Users = {{"bench", id, ""}};
      s.Certificate = ReadWholeFile(cert);
      s.PrivateKey = ReadWholeFile(key);
      if (!keep(engine::listener::vless::New({}, tunnel, {}, s), "vless")) co_return;
    }
    if (p.vlessReality) {
      engine::listener::reality::Install();
      lc::VlessServer s;
      s.Enable = true;
      s.Listen = "127.0.0.1:" + std::to_string(p.vlessReality);
      s.Users = {{"bench", id, "xtls-rprx-vision"}};
      s.RealityConfig.Dest = p.realityDest;
      s.RealityConfig.PrivateKey = p.realityKey;
      s.RealityConfig.ShortID = {p.realityShortID};
      s.RealityConfig.ServerNames = {"localhost"};
      if (!keep(engine::listener::vless::New({}, tunnel, {}, s), "vless reality")) co_return;
    }
    // Finishing the coroutine would release servers and end the process, so it keeps sleeping
    // until the process is stopped.
    for (;;) co_await engine::SleepFor(std::chrono::hours(1));
  });
  return rc;
}

}  // namespace zup::bench

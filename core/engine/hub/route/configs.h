#pragma once
// The bodies of PATCH and PUT /configs and the two record patches, for the handlers and
// their tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/component/process/process.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/config/tun.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::hub::route {

namespace route_cs = common::structure;
namespace route_lc = listener::config;

struct ConfigSchema {
  std::optional<int64_t> Port, SocksPort, RedirPort, TProxyPort, MixedPort;
  std::optional<common::structure::Map> Tun, TuicServer;
  std::optional<std::string> ShadowSocksConfig, VmessConfig;
  std::optional<bool> AllowLan;
  std::optional<std::vector<Prefix>> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  std::optional<std::string> BindAddress;
  std::optional<tunnel::TunnelMode> Mode;
  std::optional<log::LogLevel> LogLevel;
  std::optional<bool> IPv6, Sniffing, TcpConcurrent;
  std::optional<component::process::FindProcessMode> FindProcessMode;
  std::optional<std::string> InterfaceName;
};
// Fails on a body that is not one JSON object (null is an empty patch), a member of another
// type, an unknown mode, level or process mode, a malformed prefix, or a bad sub-record.
Result<ConfigSchema> DecodeConfigSchema(std::string_view body);

struct ConfigUpdateBody {
  std::string Path;
  std::string Payload;
};
Result<ConfigUpdateBody> DecodeConfigUpdateBody(std::string_view body);

// A copy of def with `enable` (false when the patch leaves it out) and every changeable key
// of the patch replaced; def itself when there is no patch.
Result<listener::config::Tun> pointerOrDefaultTun(const common::structure::Map* schema, listener::config::Tun def);
Result<listener::config::TuicServer> pointerOrDefaultTuicServer(const common::structure::Map* schema,
                                                                listener::config::TuicServer def);

}  // namespace engine::hub::route

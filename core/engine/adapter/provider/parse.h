#pragma once
// ParseProxyProvider: one entry of the configuration's "proxy-providers" section to a file,
// HTTP or inline provider, with its health check and proxies parser.
//
//   auto p = ParseProxyProvider("sub", entry, tunnel);   // entry: {type: http, url: ...}
//   if (!p) return Wrap(p.error(), "parse proxy provider %s error", name);

#include <string>

#include "core/engine/adapter/provider/proxy_provider.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter::provider {

// HTTP providers download within this time, body included.
inline constexpr Duration kProviderHTTPTimeout = std::chrono::seconds(20);

// The decoder's errors unchanged; "health-check.interval must not be negative: %d" (and
// timeout); the expected-status, path-safety and parser errors; "unsupport vehicle type: %s".
Result<ProxyProviderPtr> ParseProxyProvider(const std::string& name, const common::structure::Value& entry,
                                            constant::TunnelPtr tunnel);

}  // namespace engine::adapter::provider
